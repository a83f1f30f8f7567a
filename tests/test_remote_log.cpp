// The remote log: the serving side (GET /getlog streams the process's debug
// output; closed, stalled and quiet watchers) and the watching client
// (relay, retry rules, the credentials of its URL, its flat functions),
// across processes as well.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "DebugCatcher.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "NETLog.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBHTTPCommand.h"
#include "REZevu/ZBTime.h"
#include "TestNet.h"
#include "VEDirServer.h"
#include "Wait.h"
#include "ZBNETLOG.h"
#include "ZBNETServer.h"

namespace {

std::string LoopbackUrl(unsigned short port, const char* path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string ListenOK(unsigned short port) {
  return "VEDIRServer(IPv4:" + std::to_string(port) + ")---->Listen OK.";
}

// The watching end of a stream over a plain socket: the response head and
// the de-chunked body read so far.
class StreamReader {
 public:
  explicit StreamReader(int fd) : m_fd(fd) {}

  // Reads until the head has come; false on timeout or a bad head.
  bool ReadHead(int timeoutMs = 5000) {
    while (m_head.GetStatus() == 0) {
      if (!Fill(timeoutMs)) return false;
      int r = m_head.ParseResponse(m_raw.data(), static_cast<int>(m_raw.size()));
      if (r < 0) return false;
      if (r > 0) {
        m_headText = m_raw.substr(0, static_cast<size_t>(r));
        m_raw.erase(0, static_cast<size_t>(r));
      }
    }
    Decode();
    return true;
  }
  // Reads until the body holds needle.
  bool ReadUntil(const std::string& needle, int timeoutMs = 5000) {
    while (m_body.find(needle) == std::string::npos) {
      if (!Fill(timeoutMs)) return false;
      Decode();
    }
    return true;
  }

  const std::string& Head() const { return m_headText; }
  const std::string& Body() const { return m_body; }

 private:
  bool Fill(int timeoutMs) {
    if (!LoopbackServer::WaitReadable(m_fd, timeoutMs)) return false;
    char buf[65536];
    long n = SockRecv(m_fd, buf, sizeof(buf));
    if (n <= 0) return false;
    m_raw.append(buf, static_cast<size_t>(n));
    return true;
  }
  void Decode() {
    CZBString out;
    int r = m_head.ParseContent(m_raw.data(), static_cast<int>(m_raw.size()), &out);
    if (r > 0) m_raw.erase(0, static_cast<size_t>(r));
    m_body.append(out.GetData(), out.GetLength());
  }

  int m_fd;
  CZBHTTPCommand m_head;
  std::string m_raw;
  std::string m_headText;
  std::string m_body;
};

class RemoteLog : public ::testing::Test {
 protected:
  void TearDown() override { ZBNETSStop(); }

  // Starts the diagnostic server on loopback; with a test clock running,
  // clock moves it past the first listen delay.
  void StartServer(CZBTestClock* clock = nullptr) {
    port = FreePort();
    ASSERT_EQ(ZBNETSStart(LoopbackUrl(port).c_str()), ZB_OK);
    if (clock) clock->Advance(10);
    ASSERT_TRUE(catcher.WaitFor(ListenOK(port)));
  }

  // A raw watcher: connects, asks for the log and reads the head.
  void Watch(ScopedFd& fd, std::unique_ptr<StreamReader>& reader, int rcvbuf = 0) {
    fd.Reset(static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)));
    if (rcvbuf) LoopbackServer::SetBuffers(fd.Get(), rcvbuf, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET /getlog HTTP/1.1\r\nHost: x\r\n\r\n"));
    reader = std::make_unique<StreamReader>(fd.Get());
    ASSERT_TRUE(reader->ReadHead());
    ASSERT_TRUE(catcher.WaitFor("): Started"));
  }

  DebugCatcher catcher;
  unsigned short port = 0;
};

TEST_F(RemoteLog, CurlSeesTheLinesWrittenAfterItConnected) {
  SKIP_WITHOUT_PROGRAM("curl");
  {
    ChildProcess probe;
    if (!probe.Start({"curl", "--version"}) || probe.Wait(5000) != 0) GTEST_SKIP() << "no curl";
  }
  StartServer();
  ZBPrintf("written-before-the-watcher\n");
  ChildProcess curl;
  ASSERT_TRUE(curl.Start({"curl", "-s", "-N", "-i", LoopbackUrl(port, "/getlog")}));
  ASSERT_TRUE(catcher.WaitFor("): Started"));
  EXPECT_TRUE(catcher.WaitFor("Removed. Reason = Move to LOG session"));
  // The session has moved from the server's sessions to its streams.
  EXPECT_TRUE(WaitUntil([] { return CZBNetServer::GetLogCount() == 1; }));
  EXPECT_EQ(CZBNetServer::GetSessionCount(), 0);

  ZBPrintf("written-after-the-watcher\n");
  ASSERT_TRUE(curl.WaitOutput("written-after-the-watcher", 5000));
  const std::string& out = curl.Output();
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("\r\nContent-Type: text/application\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(out.find("written-before-the-watcher"), std::string::npos);

  // Closing the watcher ends the stream; later text goes nowhere.
  curl.Kill();
  ASSERT_TRUE(catcher.WaitFor("): Stopped"));
  EXPECT_EQ(CZBNetServer::GetLogCount(), 0);
  ZBPrintf("written-after-the-watcher-left\n");
}

TEST_F(RemoteLog, ManyWritersAndAReentrantStreamKeepEachThreadsOrder) {
  StartServer();
  ScopedFd fd;
  std::unique_ptr<StreamReader> reader;
  Watch(fd, reader);

  // Another debug stream that writes debug output from inside its callback.
  struct Echo {
    static int Out(void*, void*, int type, const char* text, int* length) {
      if (type == ZB_DBG_TYPE_TEXT && text && length && std::string(text, *length).find("echo-me") == 0)
        ZBPrintf("echoed\n");
      return 0;
    }
  };
  ASSERT_EQ(ZBDBGAttachStream(nullptr, &Echo::Out), ZB_OK);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        ZBPrintf("T%d %d\n", t, i);
        if (i % 50 == 0) ZBPrintf("echo-me\n");
      }
    });
  }
  for (std::thread& w : writers) w.join();
  ZBDBGDetachStream(nullptr, &Echo::Out);
  ZBPrintf("all-written\n");
  ASSERT_TRUE(reader->ReadUntil("all-written\n"));

  std::map<int, int> next;
  int echoed = 0;
  std::istringstream lines(reader->Body());
  for (std::string line; std::getline(lines, line);) {
    int t, i;
    if (line == "echoed") ++echoed;
    if (std::sscanf(line.c_str(), "T%d %d", &t, &i) != 2) continue;
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_EQ(echoed, kThreads * (kLines / 50));
}

TEST_F(RemoteLog, WatcherThatStopsReadingIsCut) {
  CZBTestClock clock;
  StartServer(&clock);
  ScopedFd fd;
  std::unique_ptr<StreamReader> reader;
  Watch(fd, reader, 4096);

  // The watcher reads no more. Fill every buffer on the way, then let 60 s
  // pass without a byte moving; more text each round, since a round may
  // still find room.
  const std::string line(4000, 'x');
  bool cut = false;
  for (int round = 0; round < 10 && !cut; ++round) {
    for (int i = 0; i < 1024; ++i) ZBPrintf("%s\n", line.c_str());
    clock.Advance(ZB_NETLOG_STALL_MS + 1000);
    cut = catcher.WaitFor("): Stopped", 1500);
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(CZBNetServer::GetLogCount(), 0);
}

TEST_F(RemoteLog, QuietWatcherIsNotCut) {
  CZBTestClock clock;
  StartServer(&clock);
  ScopedFd fd;
  std::unique_ptr<StreamReader> reader;
  Watch(fd, reader);
  ASSERT_TRUE(reader->ReadUntil("): Started\n"));
  // The stream is counted just after it says it started.
  ASSERT_TRUE(WaitUntil([] { return CZBNetServer::GetLogCount() == 1; }));

  clock.Advance(10 * ZB_NETLOG_STALL_MS);
  ZBPrintf("after-a-long-silence\n");
  EXPECT_TRUE(reader->ReadUntil("after-a-long-silence\n"));
  EXPECT_EQ(CZBNetServer::GetLogCount(), 1);
  EXPECT_FALSE(catcher.Contains("): Stopped"));
}

TEST_F(RemoteLog, WatchersBeyondTheLimitAreAnswered503) {
  StartServer();
  std::vector<ScopedFd> fds(ZB_NETS_LOG_WATCHERS);
  std::vector<std::unique_ptr<StreamReader>> readers(ZB_NETS_LOG_WATCHERS);
  for (size_t i = 0; i < fds.size(); ++i) Watch(fds[i], readers[i]);
  ASSERT_TRUE(WaitUntil([] { return CZBNetServer::GetLogCount() == ZB_NETS_LOG_WATCHERS; }));
  auto ask = [&] {
    ScopedFd fd(LoopbackServer::ConnectTo(port));
    EXPECT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET /getlog HTTP/1.1\r\nHost: x\r\n\r\n"));
    return ReadResponse(fd.Get()).status;
  };
  EXPECT_EQ(ask(), 503);
  EXPECT_EQ(CZBNetServer::GetLogCount(), ZB_NETS_LOG_WATCHERS);
  // A watcher that goes makes room for the next.
  readers.back().reset();
  fds.back().Reset();
  ASSERT_TRUE(WaitUntil([] { return CZBNetServer::GetLogCount() == ZB_NETS_LOG_WATCHERS - 1; }));
  Watch(fds.back(), readers.back());
  EXPECT_TRUE(WaitUntil([] { return CZBNetServer::GetLogCount() == ZB_NETS_LOG_WATCHERS; }));
}

TEST(RemoteLogClient, FlatFunctionRules) {
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(ZBNETLOGCreate(&handle, "not a url"), ZB_E_INVALID_ARG);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ZBNETLOGCreate(&handle, nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBNETLOGCreate(nullptr, "http://127.0.0.1:1/getlog"), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBNETLOGCreate(&handle, "http://:secret@127.0.0.1:1/getlog"), ZB_E_INVALID_ARG);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ZBNETLOGDelete(nullptr), ZB_E_NULL_HANDLE);
  EXPECT_EQ(ZBNETLOGStart(nullptr), ZB_E_NULL_HANDLE);
  EXPECT_EQ(ZBNETLOGStop(nullptr), ZB_E_NULL_HANDLE);
  EXPECT_EQ(ZBUmspUtilSetUmspType(7), 0);

  // A server that accepts but never answers.
  LoopbackServer target;
  const std::string url = LoopbackUrl(target.Port(), "/getlog");
  ASSERT_EQ(ZBNETLOGCreate(&handle, url.c_str()), ZB_OK);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ZBNETLOGStop(handle), ZB_OK);  // never started: still startable
  EXPECT_EQ(ZBNETLOGStart(handle), ZB_OK);
  EXPECT_EQ(ZBNETLOGStart(handle), ZB_E_STATE);
  EXPECT_EQ(ZBNETLOGStop(handle), ZB_OK);
  EXPECT_EQ(ZBNETLOGStart(handle), ZB_E_STATE);  // a client starts once
  EXPECT_EQ(ZBNETLOGDelete(handle), ZB_OK);

  // Delete stops a running client.
  ASSERT_EQ(ZBNETLOGCreate(&handle, url.c_str()), ZB_OK);
  ASSERT_EQ(ZBNETLOGStart(handle), ZB_OK);
  int fd = target.Accept();
  EXPECT_GE(fd, 0);
  ScopedFd conn(fd);
  EXPECT_EQ(ZBNETLOGDelete(handle), ZB_OK);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(conn.Get()));
}

// A fake server on the other end: what the client asks for, and when it
// gives up and comes back.
class RemoteLogClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartClient(""); }
  void TearDown() override { ZBNETLOGDelete(m_handle); }

  // (Re)starts the client towards the fake server; user is "" or "name:secret@".
  void StartClient(const std::string& user) {
    ZBNETLOGDelete(m_handle);
    m_handle = nullptr;
    const std::string url = "http://" + user + "127.0.0.1:" + std::to_string(server.Port()) + "/getlog";
    ASSERT_EQ(ZBNETLOGCreate(&m_handle, url.c_str()), ZB_OK);
    ASSERT_EQ(ZBNETLOGStart(m_handle), ZB_OK);
  }

  // Takes the client's next connection and checks its request: the
  // Authorization line is authorization, or absent when that is empty.
  void AcceptRequest(ScopedFd& fd, const std::string& authorization = "") {
    fd.Reset(server.Accept());
    ASSERT_TRUE(fd.IsValid());
    std::string requ = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    EXPECT_EQ(requ.rfind("GET /getlog HTTP/1.1\r\n", 0), 0u) << requ;
    EXPECT_NE(requ.find("\r\nAccept: text/application\r\n"), std::string::npos);
    EXPECT_NE(requ.find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos);
    if (authorization.empty()) {
      EXPECT_EQ(requ.find("Authorization"), std::string::npos) << requ;
    } else {
      EXPECT_NE(requ.find("\r\nAuthorization: " + authorization + "\r\n"), std::string::npos) << requ;
    }
  }
  // The client must not be back before 30 s, and must be after them.
  void ExpectRetryAfter30s() {
    EXPECT_EQ(server.Accept(300), -1);
    clock.Advance(29000);
    EXPECT_EQ(server.Accept(300), -1);
    clock.Advance(1000);
    ScopedFd again;
    AcceptRequest(again);
  }

  CZBTestClock clock;
  DebugCatcher catcher;
  LoopbackServer server;
  void* m_handle = nullptr;
};

TEST_F(RemoteLogClientTest, GivesUpOnAnythingButAStreamAndRetries) {
  struct Row {
    const char* name;
    const char* answer;  // null: say nothing
  };
  const Row rows[] = {
      {"not chunked", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"refused", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"closing", "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n"},
      {"unauthorized",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"},
      {"silent", nullptr},
  };
  ScopedFd fd;
  AcceptRequest(fd);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.answer) {
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.answer));
    } else {
      // No head within 10 s.
      clock.Advance(9990);
      EXPECT_FALSE(LoopbackServer::WaitPeerClosed(fd.Get(), 300));
      clock.Advance(10);
    }
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    EXPECT_EQ(server.Accept(300), -1);
    clock.Advance(30000);
    AcceptRequest(fd);
  }
  // A refusal is said, so a watcher learns why nothing comes.
  EXPECT_TRUE(catcher.Contains("Refused, status 404."));
  EXPECT_TRUE(catcher.Contains("Refused, status 401."));
}

TEST_F(RemoteLogClientTest, SendsTheCredentialsOfItsUrl) {
  ScopedFd open;
  AcceptRequest(open);  // no user information: no Authorization line
  StartClient("u:p%40ss@");
  ScopedFd fd;
  AcceptRequest(fd, "Basic dTpwQHNz");  // "u:p@ss"
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"));
  const std::string said = "ZBNETLOGClient(http://127.0.0.1:" + std::to_string(server.Port()) +
                           "/getlog)---->Refused, status 401.";
  EXPECT_TRUE(catcher.WaitFor(said));
  EXPECT_EQ(catcher.Text().find("p%40ss"), std::string::npos);
  // Every new attempt carries them again.
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  EXPECT_EQ(server.Accept(300), -1);
  clock.Advance(30000);
  AcceptRequest(fd, "Basic dTpwQHNz");
}

TEST_F(RemoteLogClientTest, RelaysAQuietStreamUntilItEnds) {
  ScopedFd fd;
  AcceptRequest(fd);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(),
                                      "HTTP/1.1 200 OK\r\nContent-Type: text/application\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n"));
  ASSERT_TRUE(catcher.WaitFor("first\n"));
  // After the head, silence is normal.
  clock.Advance(120000);
  EXPECT_FALSE(LoopbackServer::WaitPeerClosed(fd.Get(), 300));
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "6\r\nrelay-\r\n"));
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "7\r\nmarker\n\r\n"));
  EXPECT_TRUE(catcher.WaitFor("relay-marker\n"));
  // The last chunk ends the stream.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "0\r\n\r\n"));
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  ExpectRetryAfter30s();
}

#ifdef _WIN32
const char kWatchedPort[] = "DEDOVIZER_WATCHED_PORT";

// The watched process of the next test, Windows's stand-in for its fork:
// this program run again with only this test enabled. Starts the server
// with credentials on the port in kWatchedPort, says "listening", writes a
// line once a watcher is streaming, and ends when its input closes.
TEST(RemoteLogProcesses, DISABLED_WatchedProcess) {
  const char* text = std::getenv(kWatchedPort);
  ASSERT_NE(text, nullptr) << "runs only as the watched process of the next test";
  const unsigned short port = static_cast<unsigned short>(std::atoi(text));
  DebugCatcher seen;
  ASSERT_EQ(ZBNETSStart(("http://diag:s3cret@127.0.0.1:" + std::to_string(port) + "/").c_str()), ZB_OK);
  EXPECT_TRUE(seen.WaitFor(ListenOK(port)));
  std::printf("listening\n");
  std::fflush(stdout);
  if (seen.WaitFor("): Started", 10000)) ZBPrintf("line-of-the-watched-process\n");
  while (std::fgetc(stdin) != EOF) {
  }
  ZBNETSStop();
}
#else
// The serving side of the next test, in a forked child: starts the server
// with credentials, reports "listening" on up, writes a line once a watcher
// is streaming, and ends when down closes.
[[noreturn]] void ServeInChild(unsigned short port, int up, int down) {
  int code = 0;
  {
    DebugCatcher seen;
    if (ZBNETSStart(("http://diag:s3cret@127.0.0.1:" + std::to_string(port) + "/").c_str()) != ZB_OK) {
      code = 2;
    } else if (!seen.WaitFor(ListenOK(port))) {
      code = 3;
    } else {
      (void)!::write(up, "L", 1);
      if (seen.WaitFor("): Started", 10000))
        ZBPrintf("line-of-the-watched-process\n");
      else
        code = 4;
      char b;
      (void)!::read(down, &b, 1);
    }
    ZBNETSStop();
  }
  ::_exit(code);
}
#endif

TEST(RemoteLogProcesses, ClientWithCredentialsRelaysAnotherProcesssLog) {
  // The watcher stays here and the watched process is another, so relayed
  // lines cannot loop back.
  DebugCatcher catcher;
  const unsigned short port = FreePort();
#ifdef _WIN32
  // Windows has no fork: the watched process is this program started again.
  char self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof(self)), 0u);
  SetEnvVar(kWatchedPort, std::to_string(port).c_str());
  ChildProcess watched;
  const bool started = watched.Start(
      {self, "--gtest_filter=RemoteLogProcesses.DISABLED_WatchedProcess", "--gtest_also_run_disabled_tests"});
  UnsetEnvVar(kWatchedPort);
  ASSERT_TRUE(started);
  ASSERT_TRUE(watched.WaitOutput("listening", 30000)) << watched.Output();
#else
  // A fork of this process, taken while no other thread runs.
  int up[2], down[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ServeInChild(port, up[1], down[0]);
  }
  ::close(up[1]);
  ::close(down[0]);
  ScopedFd fromChild(up[0]);
  ScopedFd toChild(down[1]);

  char c = 0;
  ASSERT_TRUE(LoopbackServer::WaitReadable(fromChild.Get(), 10000));
  ASSERT_EQ(::read(fromChild.Get(), &c, 1), 1);
#endif
  void* handle = nullptr;
  const std::string url = "http://diag:s3cret@127.0.0.1:" + std::to_string(port) + "/getlog";
  ASSERT_EQ(ZBNETLOGCreate(&handle, url.c_str()), ZB_OK);
  ASSERT_EQ(ZBNETLOGStart(handle), ZB_OK);
  EXPECT_TRUE(catcher.WaitFor("line-of-the-watched-process\n", 10000));
  EXPECT_TRUE(catcher.Contains("): Started\n"));  // the child's own line, relayed
  EXPECT_EQ(ZBNETLOGDelete(handle), ZB_OK);

#ifdef _WIN32
  watched.CloseInput();
  EXPECT_EQ(watched.Wait(20000), 0) << watched.Output();
#else
  // Closing the pipe tells the child to stop; its pidfd turns readable
  // when it has exited.
  ScopedFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  toChild.Reset();
  if (!exited.IsValid() || !LoopbackServer::WaitReadable(exited.Get(), 10000)) ::kill(pid, SIGKILL);
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

}  // namespace
