// The HTTP server end to end on loopback: listeners, server sessions, their
// answers and timers, with curl and raw sockets as clients.
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "DEDovIzerSSL.h"
#include "DebugCatcher.h"
#include "FrameBuilder.h"
#include "HTTPManager.h"
#include "HTTPSessionS.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"
#include "LoopbackServer.h"
#include "TempDir.h"
#include "TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a condition with a deadline (the condition is another thread's
// progress that offers nothing to block on).
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping. A false return means the time ran out, and callers have to check it where the rest
  // of the test depends on it.
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The probe takes a port of its own and gives it up on return. Nothing holds the number between
// this call and the start of the listener that uses it.
unsigned short FreePort(int family = ZB_AF_INET) {
  LoopbackServer probe(family);
  return probe.Port();
}

// Descriptors open in this process: a server test ends where it started.
int OpenDescriptors() {
  // Each entry of the directory is one descriptor; names with a leading dot are skipped. The
  // stream that reads the directory appears in it as well and is taken off at the end. If the
  // directory cannot be opened the result is -1.
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count - 1;  // the directory's own
}

// A host callback that a test sets while the server runs. Set and taken
// under a lock: what the test prepared before setting it is what the worker
// sees, also when the request comes from another process (curl).
template <typename... Args>
class Callback {
 public:
  template <typename F>
  Callback& operator=(F f) {
    // Replacing the function does not wait for a call in progress: the old one may still run in a
    // worker after this returns, so what it captured by reference must live on until then.
    std::lock_guard<std::mutex> lock(m_lock);
    m_f = std::move(f);
    return *this;
  }
  int operator()(Args... args, int fallback) {
    // The function is copied under the lock and called outside it. A handler may therefore run
    // long, or run in several workers at once, without blocking a test that sets the next one.
    // Without a function the caller's fallback is the result.
    std::function<int(Args...)> f;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      f = m_f;
    }
    return f ? f(args...) : fallback;
  }

 private:
  std::mutex m_lock;
  std::function<int(Args...)> m_f;
};

// The suite runs with the default single worker, and again with more
// (DEDOVIZER_TEST_WORKERS=4), since sessions then run on several threads.
unsigned int TestWorkers() {
  // An unset variable gives one worker. A text that is not a number becomes 0 through atoi and is
  // passed on as it is.
  const char* text = std::getenv("DEDOVIZER_TEST_WORKERS");
  return text ? static_cast<unsigned int>(std::atoi(text)) : 1;
}

class TestServer : public IZBNETHTTPServer {
 public:
  TestServer() : IZBNETHTTPServer(TestWorkers()) {}
  // The server must end here, while this class is still whole: its threads call the overrides
  // below and use the callbacks and counters, which are destroyed right after this body.
  ~TestServer() override { Delete(); }

  Callback<IZBNETHTTPSession*> onRequest;
  Callback<IZBNETHTTPSession*, IZBHTTPSocket*> onWebs;
  Callback<IZBNETHTTPSession*, IZBHTTPSocket*> onRtsp;
  std::atomic<int> handled{0};  // OnHTTPRequest calls that returned
  std::atomic<int> websCalls{0};
  std::atomic<int> cycles{0};                         // manager cycles
  std::atomic<unsigned int> offered{0};               // the wait the manager offered in its last cycle
  std::atomic<unsigned int> lowestOffered{UINT_MAX};  // the lowest since the test reset it
  std::atomic<unsigned int> hostWait{0};              // when set, the wait the host asks for

  int OnHTTPRequest(IZBNETHTTPSession* s) override {
    // The count goes up only after the handler has returned. A test that sees the new value may
    // therefore read plain variables the handler wrote. With no handler set the request is
    // answered as unsupported.
    int r = onRequest(s, ZB_E_UNSUPPORTED);
    ++handled;
    return r;
  }
  int OnWEBSRequest(IZBNETHTTPSession* s, IZBHTTPSocket* socket) override {
    // Counted on entry, before the handler runs, so it tells that the host was asked and not that
    // the handler has finished.
    ++websCalls;
    return onWebs(s, socket, ZB_E_UNSUPPORTED);
  }
  int OnRTSPRequest(IZBNETHTTPSession* s, IZBHTTPSocket* socket) override {
    return onRtsp(s, socket, ZB_E_UNSUPPORTED);
  }
  int OnPolling(unsigned int& wait) override {
    // Records the wait as the manager offered it, before hostWait may replace it. The cycle
    // counter goes up last, so a test that sees a new count also sees the values of that cycle.
    offered = wait;
    if (wait < lowestOffered.load()) lowestOffered = wait;
    if (unsigned int w = hostWait.load()) wait = w;
    ++cycles;
    return 0;
  }

  INETHTTPManager* Manager() { return GetManager(); }
};

// This is the exact text the server writes when a listener is open. The tests wait for it, so a
// change of wording in the server makes them time out.
std::string ListenLine(unsigned short port, int family = ZB_AF_INET) {
  return std::string("INETHTTPServer(") + (family == ZB_AF_INET6 ? "IPv6" : "IPv4") + ":" +
         std::to_string(port) + ")---->Listen OK.";
}

// A server with one plain listener that is open.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(ZB_AF_INET); }

  // Called by SetUp for the plain tests and by the clock tests themselves, which choose the family
  // and may start more than once. A fatal failure in here leaves only this function when a test
  // body calls it.
  void Start(int family, bool ssl = false) {
    m_family = family;
    m_port = FreePort(family);
    ASSERT_EQ(m_server.Create(4, 0, 0), 0);
    ASSERT_EQ(m_server.HTTPStart(m_port, family, ssl, 0), 0);
    // Waits until the listener is reported open, so the first Connect of a test does not meet a
    // closed port.
    ASSERT_TRUE(m_debug.WaitFor(ListenLine(m_port, family)));
  }

  int Connect() { return LoopbackServer::ConnectTo(m_port, m_family); }
  std::string Url(const std::string& path) const {
    return "http://" + std::string(m_family == ZB_AF_INET6 ? "[::1]" : "127.0.0.1") + ":" +
           std::to_string(m_port) + path;
  }
  // After Delete the manager is gone, and the count is then 0 instead of a call through a null
  // pointer.
  size_t Sessions() { return m_server.Manager() ? m_server.Manager()->GetSessionCount() : 0; }
  // The descriptors once the worker runs (it makes its own at the first
  // session): one request served and gone first.
  int WarmBaseline() {
    // The 404 ends the connection, so the one request leaves no session behind. It also counts in
    // m_server.handled, which tests that call this must add to their own number. The handler stays
    // set until the test replaces it.
    m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(404); };
    {
      ScopedFd fd(Connect());
      LoopbackServer::SendAll(fd.Get(), "GET /warm HTTP/1.1\r\nHost: t\r\n\r\n");
      LoopbackServer::WaitPeerClosed(fd.Get());
    }
    // The client sees the end before the server has let go of its side, so the count of
    // descriptors waits until the session itself is gone.
    WaitUntil([&] { return Sessions() == 0; });
    return OpenDescriptors();
  }

  // Keeps the sessions the handler saw, one reference each.
  void Keep(IZBNETHTTPSession* s) {
    // To be called inside a handler, while the library still holds the session. The lock is needed
    // because handlers may run on several workers.
    std::lock_guard<std::mutex> lock(m_keptLock);
    s->AddRef();
    m_kept.push_back(s);
  }
  void TearDown() override {
    // The server ends first and without the lock, since a handler still in Keep may need it to
    // finish. After that no handler can add to the list, and the references go back. Clearing the
    // list lets a test call this itself before the fixture does.
    m_server.Delete();
    std::lock_guard<std::mutex> lock(m_keptLock);
    for (IZBNETHTTPSession* s : m_kept) s->Release();
    m_kept.clear();
  }

  // Declared before the server, so it is there before the server writes its first line and is
  // destroyed after the server.
  DebugCatcher m_debug;
  TestServer m_server;
  unsigned short m_port = 0;
  int m_family = ZB_AF_INET;
  std::mutex m_keptLock;
  std::vector<IZBNETHTTPSession*> m_kept;
};

// The flag stays false when the peer closes inside the head or inside the body, so a short answer
// cannot pass for an empty one.
struct Response {
  std::string head;
  std::string body;
  bool complete = false;
};

// Reads one response with a Content-Length body (or no body).
Response ReadResponse(int fd) {
  Response r;
  r.head = LoopbackServer::RecvUntil(fd, "\r\n\r\n");
  // RecvUntil hands back what it has when the connection ends early. Only a text that really ends
  // with the blank line counts as a head.
  if (r.head.size() < 4 || r.head.compare(r.head.size() - 4, 4, "\r\n\r\n") != 0) return r;
  // The name with its colon and space is 16 characters, and stoul stops at the CR. Without the
  // line the length is taken as 0, so chunked answers and push streams have to be read in another
  // way.
  size_t at = r.head.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(r.head.substr(at + 16));
  r.body = LoopbackServer::RecvCount(fd, length);
  r.complete = r.body.size() == length;
  return r;
}

// Each line in extra must end with its own CRLF, because the final CRLF added here has to be the
// blank line that closes the head.
std::string Get(const std::string& path, bool keepAlive, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: " + (keepAlive ? "keep-alive" : "close") +
         "\r\n" + extra + "\r\n";
}

std::string Pattern(size_t n) {
  // Positions 0, 1 and 2 give a, h and o. The i / 13 term shifts the sequence, so it repeats after
  // 169 bytes and not after 26, and neighbouring blocks of 4096 bytes differ at each position. A
  // block sent twice or in the wrong order is thus noticed.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// ---- Server object and listeners ----

TEST(HTTPServerObject, CreateStartStopDelete) {
  // Walks the object through its life: before Create, starting and stopping are state errors, and
  // a second Create is refused while the first is in force. After Delete the same object can be
  // created again.
  DebugCatcher debug;
  TestServer server;
  unsigned short port = FreePort();
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_STATE);
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET), ZB_E_STATE);

  ASSERT_EQ(server.Create(3, 0, 0), 0);
  EXPECT_EQ(server.Create(3, 0, 0), ZB_E_STATE);
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), 0);
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_EXISTS);
  // A listener is known by port and family together: the same port with the other family is a new
  // one, while the same pair is refused as existing.
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET6, false, 0), 0);
  EXPECT_EQ(server.HTTPStart(0, ZB_AF_INET, false, 0), 0);  // takes a slot, never opens
  // Create gave three slots, and IPv4, IPv6 and port 0 have taken them. The fourth start fails for
  // lack of room although its port is new.
  EXPECT_EQ(server.HTTPStart(port + 1, ZB_AF_INET, false, 0), ZB_E_NO_ROOM);
  EXPECT_EQ(server.HTTPStop(port + 1, ZB_AF_INET), ZB_E_NOT_FOUND);
  ASSERT_TRUE(debug.WaitFor(ListenLine(port)));
  ASSERT_TRUE(debug.WaitFor(ListenLine(port, ZB_AF_INET6)));
  ScopedFd c4(LoopbackServer::ConnectTo(port, ZB_AF_INET));
  ScopedFd c6(LoopbackServer::ConnectTo(port, ZB_AF_INET6));
  EXPECT_TRUE(c4.IsValid());
  EXPECT_TRUE(c6.IsValid());

  // A stop frees the slot at once: a second stop no longer finds the listener, and the start after
  // it succeeds although all three slots were in use before.
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET6), 0);
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET6), ZB_E_NOT_FOUND);
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET6, false, 0), 0);  // a stopped port starts again

  EXPECT_EQ(server.Delete(), 0);
  EXPECT_EQ(server.GetManager(), nullptr);
  // Once Delete has returned the port refuses connections. A second Delete is accepted and does
  // nothing more.
  EXPECT_FALSE(ScopedFd(LoopbackServer::ConnectTo(port, ZB_AF_INET)).IsValid());
  EXPECT_EQ(server.Delete(), 0);
  EXPECT_EQ(server.Create(0, 0, 0), 0);  // again, without listener slots
  // With no slots at all a start reports no room, while a stop is a state error and not a listener
  // that was not found.
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_NO_ROOM);
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET), ZB_E_STATE);
}

TEST(HTTPServerObject, StartOnATakenPortFailsAndLeavesNoListener) {
  DebugCatcher debug;
  auto taken = std::make_unique<LoopbackServer>();  // the port is in use
  const unsigned short port = taken->Port();
  TestServer server;
  ASSERT_EQ(server.Create(1, 0, 0), 0);
  // The failure comes back from the call itself, and its line is already in the log by then, so
  // the check needs no waiting.
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_FAILED);
  EXPECT_TRUE(debug.Contains("INETHTTPServer(IPv4:" + std::to_string(port) + ")---->Listen Fail."));
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET), ZB_E_NOT_FOUND);  // the slot is free again
  taken.reset();
  // Create gave a single slot. Had the failed start kept it, this one would report no room instead
  // of success.
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_OK);
  EXPECT_TRUE(debug.Contains(ListenLine(port)));
}

TEST(HTTPServerObject, ConnectionsAndStartsEndALongManagerWait) {
  // The host stretches every manager wait to a minute: a listener started
  // meanwhile and each new connection must end the wait themselves.
  DebugCatcher debug;
  TestServer server;
  // Set before Create, so the very first wait of the manager is already a long one.
  server.hostWait = 60000;
  server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  ASSERT_EQ(server.Create(1, 0, 0), 0);
  // The cycle is counted inside OnPolling, after which the manager uses the stretched wait. From
  // here on only a wake-up can bring it round within the time limits of this test.
  ASSERT_TRUE(WaitUntil([&] { return server.cycles.load() > 0; }));  // now in a long wait
  unsigned short port = FreePort();
  ASSERT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), 0);
  ASSERT_TRUE(debug.WaitFor(ListenLine(port)));
  // With five connections the bound below is 11 cycles. A manager that polled instead of waiting
  // would pass it quickly.
  const int before = server.cycles.load();
  const int kConnections = 5;
  for (int i = 0; i < kConnections; ++i) {
    ScopedFd fd(LoopbackServer::ConnectTo(port));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", false)));
    ASSERT_TRUE(ReadResponse(fd.Get()).complete) << i;
  }
  // About one cycle per connection: none spent polling or spinning. The
  // cycle that opened the listener may count too: it writes the listen line
  // before it reaches the host.
  EXPECT_LE(server.cycles.load() - before, 2 * kConnections + 1);
}

// ---- Requests and status answers ----

TEST_F(ServerTest, CurlReusesTheConnectionAndIdsGrow) {
  // Each answer is a line such as "7 /a": the session's id and the path it received. Equal ids on
  // two lines therefore mean that one session served both.
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    std::string text = std::to_string(s->GetID()) + " " + s->GetCommandRecv()->GetURI() + "\n";
    s->GetCommandSend()->GetContent().AppendSTR(text.c_str());
    return s->HTTPDone(200);
  };
  ChildProcess curl;
  // Two addresses in one call let curl keep the connection. The verbose text is needed for the
  // line that says so.
  ASSERT_TRUE(curl.Start({"curl", "-sv", Url("/a"), Url("/b")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  const std::string& out = curl.Output();
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  size_t a = out.find(" /a\n"), b = out.find(" /b\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // Steps back from the match to the start of its line, and stoi reads up to the space. When the
  // line is the first of the output rfind finds nothing, and adding 1 to npos wraps to 0, the
  // right start.
  int idA = std::stoi(out.substr(out.rfind('\n', a) + 1));
  int idB = std::stoi(out.substr(out.rfind('\n', b) + 1));
  EXPECT_EQ(idA, idB);

  ChildProcess again;
  ASSERT_TRUE(again.Start({"curl", "-s", Url("/c")}));
  ASSERT_EQ(again.Wait(20000), 0);
  // A new connection gets the next id, exactly one higher, so ids are given per connection and not
  // per request.
  EXPECT_EQ(again.Output(), std::to_string(idA + 1) + " /c\n");
}

// The rows show that the status can overrule the client: 404 and 302 close although keep-alive was
// asked for, while 301 and 200 keep the connection.
TEST_F(ServerTest, EndOfAnswerKeepsOrClosesByStatus) {
  struct Row {
    bool keepAlive;
    int status;
    const char* connection;
    bool stays;
  } rows[] = {
      // A closing answer ends the sending side after its last byte, so the
      // client sees the end at once whatever the status.
      {true, 404, "close", false}, {false, 200, "close", false},    {true, 301, "keep-alive", true},
      {true, 302, "close", false}, {true, 200, "keep-alive", true}, {false, 500, "close", false},
  };
  std::atomic<int> status{0};
  m_server.onRequest = [&](IZBNETHTTPSession* s) { return s->HTTPDone(status.load()); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    status = row.status;
    // Each row takes a new connection, since the row before may have ended its own.
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", row.keepAlive)));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    // rfind with position 0 matches only at the start of the text, so this reads as "begins with".
    EXPECT_EQ(r.head.rfind("HTTP/1.1 " + std::to_string(row.status) + " ", 0), 0u) << r.head;
    EXPECT_NE(r.head.find(std::string("\r\nConnection: ") + row.connection + "\r\n"), std::string::npos)
        << r.head;
    EXPECT_NE(r.head.find("\r\nPragma: no-cache\r\nCache-Control: no-store\r\n"), std::string::npos);
    if (row.stays) {
      // A second answer on the same descriptor is the proof that the connection was really kept;
      // the head line alone only promises it.
      status = 200;
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/again", true)));
      EXPECT_TRUE(ReadResponse(fd.Get()).complete);
    } else {
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    }
  }
}

// The host appends plain text and the session decides about compression by the request. The length
// in the head must then be the compressed size, or the client would wait for bytes that do not
// come.
TEST_F(ServerTest, StatusBodyIsGzippedWhenAccepted) {
  const std::string text = Pattern(20000);
  std::atomic<bool> withBody{true};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    if (withBody) s->GetCommandSend()->GetContent().AppendDAT(text.data(), text.size());
    return s->HTTPDone(200);
  };
  TempDir dir;
  ChildProcess curl;
  ASSERT_TRUE(
      curl.Start({"curl", "-s", "--compressed", "-D", dir.File("head"), "-o", dir.File("body"), Url("/z")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  std::string head, body;
  ASSERT_TRUE(ReadBytes(dir.File("head"), &head));
  ASSERT_TRUE(ReadBytes(dir.File("body"), &body));
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
  size_t at = head.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stoul(head.substr(at + 16)), text.size());
  EXPECT_EQ(body, text);

  // Without Accept-Encoding the body goes as it is; an empty body is not
  // marked as compressed.
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/plain", true)));
  Response plain = ReadResponse(fd.Get());
  EXPECT_EQ(plain.body, text);
  EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos);
  // The same connection asks again, now with gzip accepted but nothing to send. The answer must
  // still state a length of 0, or a kept connection would leave the client waiting for the end.
  withBody = false;
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/empty", true, "Accept-Encoding: gzip\r\n")));
  Response empty = ReadResponse(fd.Get());
  ASSERT_TRUE(empty.complete);
  EXPECT_EQ(empty.head.find("Content-Encoding"), std::string::npos) << empty.head;
  EXPECT_NE(empty.head.find("Content-Length: 0\r\n"), std::string::npos) << empty.head;
}

// ---- Pipelined requests and bad input ----

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TempDir dir;
  const std::string page = Pattern(8192);  // whole blocks: no empty final read
  ASSERT_TRUE(WriteBytes(dir.File("page"), page));
  FrameBuilder frames(25.0f, 1000, 3000);
  PacketPtr frame = frames.I();
  const std::string payload(reinterpret_cast<const char*>(frame->FrameGetData()), frame->FrameGetLength());
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    IZBNETHTTPCommand* recv = s->GetCommandRecv();
    std::string uri = recv->GetURI();
    if (uri == "/page") return s->HTTPDone(dir.File("page").c_str(), nullptr);
    if (uri == "/packet") return s->HTTPDone(frame.get(), "image/jpeg");
    std::string body = uri;
    if (uri == "/chunked") {
      // Reads the chunked body inside the handler. size is the room on the way in and the bytes
      // received on the way out, and IsChunked turns false once the last chunk is done. The
      // deadline keeps a broken body from holding the worker for ever.
      char buffer[64];
      auto end = Clock::now() + std::chrono::seconds(5);
      while (recv->IsChunked() && Clock::now() < end) {
        int size = sizeof(buffer);
        if (s->HTTPRecvData(buffer, size, 0) < 0) break;
        body.append(buffer, size);
      }
      // Reading the body has left the request state, so the handler sets it again before it
      // answers.
      s->SetState(HTTPS_REQUEST);
    } else {
      body.append(recv->GetContent().GetData(), recv->GetContent().GetLength());
    }
    s->GetCommandSend()->GetContent().AppendDAT(body.data(), body.size());
    return s->HTTPDone(200);
  };
  const std::string batch = Get("/first", true) +
                            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                            "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
                            Get("/page", true) + Get("/packet", true) + Get("/last", true);
  // One entry for each request in the batch, in the same order. The echo entries join path and
  // body, so a byte that slipped into the wrong request would show here.
  const std::string expected[] = {"/first", "/echohello", "/chunkedabcde", page, payload, "/last"};
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), batch));  // one send()
  for (const std::string& body : expected) {
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body) << r.body.substr(0, 40);
  }
  // Still a single session: none of the six answers ended the connection.
  EXPECT_EQ(Sessions(), 1u);
}

// The files are called 1 and 2 after their number of 4096-byte blocks. When a file ends exactly on
// a block, the end is not seen from a short read, and the following request must still be served.
TEST_F(ServerTest, PageOfWholeBlocksKeepsTheNextRequest) {
  TempDir dir;
  for (int blocks : {1, 2}) ASSERT_TRUE(WriteBytes(dir.File(std::to_string(blocks)), Pattern(4096 * blocks)));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string uri = s->GetCommandRecv()->GetURI();
    // A path that ends in c asks for the chunked form. The letter is taken off again, so "/2c"
    // names the file 2.
    if (uri.back() == 'c') {
      s->GetCommandSend()->SetChunked(true);
      uri.pop_back();
    }
    return s->HTTPDone((dir.Path() + uri).c_str(), "application/octet-stream");
  };
  // Each request goes out only after the whole answer before it has come in.
  ScopedFd fd(Connect());
  for (const char* uri : {"/2", "/1", "/2c", "/2"}) {
    SCOPED_TRACE(uri);
    const std::string page = Pattern(4096 * (uri[1] - '0'));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get(uri, true)));
    // For a path of two characters index 2 is the terminating zero, so the test for c stays inside
    // the string.
    if (uri[2] != 'c') {
      Response r = ReadResponse(fd.Get());
      ASSERT_TRUE(r.complete) << r.head;
      EXPECT_EQ(r.body, page);
      continue;
    }
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    std::string wire;
    // Each block goes out as one chunk; 1000 is 4096 in hexadecimal. "/2c" thus gives two chunks
    // and the closing "0", and the plain request after it shows that the connection goes on.
    for (size_t at = 0; at < page.size(); at += 4096) wire += "1000\r\n" + page.substr(at, 4096) + "\r\n";
    wire += "0\r\n\r\n";
    EXPECT_TRUE(LoopbackServer::RecvCount(fd.Get(), wire.size()) == wire);
  }
}

TEST_F(ServerTest, BadRequestHeadsEndTheConnectionWithoutAnswer) {
  std::atomic<int> requests{0};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    ++requests;
    return s->HTTPDone(200);
  };
  // The second row is cut to measure: its first line and the name "X-Big: " are 23 characters, so
  // 16384 - 23 letters make 16384 bytes in all, with no end of the head among them. The last row
  // repeats Host.
  const std::string rows[] = {
      "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",  // no room
      "GET / HTTP/1.1\r\nX-Big: " + std::string(16384 - 23, 'a'),  // fills the buffer exactly
      "GARBAGE\r\n\r\n",                                           // unparsable
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
  };
  for (const std::string& request : rows) {
    SCOPED_TRACE(request.substr(0, 30));
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), request));
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    // An empty result means that the connection ended without a single byte of an answer.
    EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 1), "");
  }
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(ServerTest, RequestWithoutProtocolGets400AndTheClose) {
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    // The parser lets no such request through; strip one to take the path.
    s->GetCommandSend()->GetContent().AppendSTR("stale");
    // Takes the protocol away and calls the session's own request step directly, as the manager
    // would. The body appended just before must not go out with the 400, and the keep-alive of the
    // request must not hold.
    s->GetCommandRecv()->SetProtocol(nullptr);
    return static_cast<IHTTPSessionS*>(s)->OnHTTPRequest();
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
  Response r = ReadResponse(fd.Get());
  ASSERT_TRUE(r.complete) << r.head;
  EXPECT_EQ(r.head.rfind("HTTP/1.1 400 ", 0), 0u) << r.head;
  EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

TEST_F(ServerTest, ClientResetMidAnswerEndsOnlyItsSession) {
  TempDir dir;
  // Four megabytes against a client that reads 1000 bytes: the answer is still under way when the
  // reset arrives, so the failure hits the sending state.
  const std::string big = Pattern(4 << 20);
  ASSERT_TRUE(WriteBytes(dir.File("page"), big));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string uri = s->GetCommandRecv()->GetURI();
    if (uri == "/page") return s->HTTPDone(dir.File("page").c_str(), nullptr);
    s->GetCommandSend()->GetContent().AppendDAT(big.data(), uri == "/status" ? big.size() : 2);
    return s->HTTPDone(200);
  };
  for (const char* uri : {"/status", "/page"}) {
    SCOPED_TRACE(uri);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get(uri, true)));
    EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 1000).size(), 1000u);
    // Release hands the descriptor over, so CloseReset alone closes it and fd does not close the
    // same number again.
    LoopbackServer::CloseReset(fd.Release());
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  }
  ScopedFd fd(Connect());
  // A later client gets its answer, which shows that the reset ended its own session and not the
  // worker.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/small", true)));
  EXPECT_EQ(ReadResponse(fd.Get()).body, big.substr(0, 2));
}

// The clients leave in three ways, by i % 3: without a byte, in the middle of a head, and after a
// full answer. Each way has to give the server's descriptor back.
TEST_F(ServerTest, ThousandConnectionsLeaveNoDescriptorBehind) {
  m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  {
    ScopedFd warm(Connect());  // the worker's own descriptors exist from here on
    ASSERT_TRUE(LoopbackServer::SendAll(warm.Get(), Get("/", true)));
    ASSERT_TRUE(ReadResponse(warm.Get()).complete);
  }
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  const int before = LoopbackServer::FdCount();
  for (int i = 0; i < 1000; ++i) {
    ScopedFd fd(Connect());
    ASSERT_TRUE(fd.IsValid()) << i;
    if (i % 3 == 1) {
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET / HT"));  // half a head
    }
    if (i % 3 == 2) {  // a whole request; also keeps the accept queue short
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", false)));
      ASSERT_TRUE(ReadResponse(fd.Get()).complete) << i;
    }
  }
  // This connection stands behind the others in the accept queue, so once it has its answer the
  // earlier ones have been accepted as well, and the count below does not start too soon.
  ScopedFd last(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(last.Get(), Get("/", true)));
  EXPECT_TRUE(ReadResponse(last.Get()).complete);
  last.Reset();
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0 && LoopbackServer::FdCount() == before; }, 10000))
      << Sessions() << " sessions, " << LoopbackServer::FdCount() << " descriptors, " << before << " before";
}

TEST_F(ServerTest, ConnectionPendingWithoutDescriptorsIsRetriedNotSpun) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's object checks need descriptors of their own, so with the
  // limit lowered they fail in library code the test does not control. The
  // normal and ThreadSanitizer builds run this case.
  GTEST_SKIP() << "needs a descriptor limit the sanitizer build cannot live with";
#endif
  m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  {
    // Also makes the sanitizer's first checks of the session types, which
    // need a descriptor, before the limit.
    ScopedFd warm(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(warm.Get(), Get("/", true)));
    ASSERT_TRUE(ReadResponse(warm.Get()).complete);
  }
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  // Made before the limit is lowered, since a socket needs a descriptor too. The later connect
  // needs no new one.
  ScopedFd fd(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(fd.IsValid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Puts the old limit back on each way out of the test, also when a fatal assertion returns
  // early. Otherwise the tests that follow would run without descriptors.
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};
  // dup returns the lowest free number, so all numbers below it are in use. With that number as
  // the limit, say 12, only 0 to 11 are allowed and the next descriptor cannot be made.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The connection waits in the backlog while accept fails: the manager
  // pauses between attempts (its wait is not 0 cycle after cycle).
  ASSERT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_TRUE(WaitUntil([&] { return m_server.cycles.load() > 0; }));
  const int cycles = m_server.cycles.load() + 1;  // the cycle that meets the connection first
  ASSERT_TRUE(WaitUntil([&] { return m_server.cycles.load() > cycles; }));
  // Measured only from here, after the cycle that met the connection. Over 20 cycles the lowest
  // offered wait must stay at 10 or more; a manager that tried again at once would offer 0.
  m_server.lowestOffered = UINT_MAX;
  const int from = m_server.cycles.load();
  ASSERT_TRUE(WaitUntil([&] { return m_server.cycles.load() >= from + 20; }));
  EXPECT_GE(m_server.lowestOffered.load(), 10u);
  // With descriptors available again the waiting connection is accepted and served. It was held
  // back, not dropped.
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
  EXPECT_TRUE(ReadResponse(fd.Get()).complete);
}

// ---- Scheduling ----

TEST_F(ServerTest, AnswersFromAnotherThreadGoOutAtOnce) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("page"), Pattern(5000)));
  FrameBuilder frames(25.0f, 1000, 700);
  PacketPtr frame = frames.I();
  std::atomic<IZBNETHTTPSession*> waiting{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    // The session is kept because this thread goes on using it after the handler has returned. One
    // connection makes several requests, so the same session is kept several times, and TearDown
    // gives back one reference for each.
    Keep(s);
    waiting = s;
    return 0;  // answered later
  };
  struct Row {
    const char* name;
    std::function<int(IZBNETHTTPSession*)> answer;
    std::string body;
  } rows[] = {
      {"status",
       [](IZBNETHTTPSession* s) {
         s->GetCommandSend()->GetContent().AppendSTR("later");
         return s->HTTPDone(200);
       },
       "later"},
      {"page", [&](IZBNETHTTPSession* s) { return s->HTTPDone(dir.File("page").c_str(), nullptr); },
       Pattern(5000)},
      {"packet", [&](IZBNETHTTPSession* s) { return s->HTTPDone(frame.get(), nullptr); },
       std::string(reinterpret_cast<const char*>(frame->FrameGetData()), frame->FrameGetLength())},
  };
  // One kept connection; the session waits in state 16 without a timer, so
  // only the answer itself can have it called.
  ScopedFd fd(Connect());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared before each request, or the wait below could be satisfied by the pointer from the
    // row before.
    waiting = nullptr;
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
    ASSERT_TRUE(WaitUntil([&] { return waiting.load() && waiting.load()->GetState() == HTTPS_REQUEST; }));
    ASSERT_EQ(row.answer(waiting.load()), 0);
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body, row.body);
  }
  // A push stream fed and stopped from this thread.
  waiting = nullptr;
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() && waiting.load()->GetState() == HTTPS_REQUEST; }));
  IZBNETHTTPSession* s = waiting.load();
  ASSERT_EQ(s->HTTPPushStart("text/plain"), 0);
  CZBString data("pushed");
  ASSERT_EQ(s->HTTPPush(data), 0);
  ASSERT_FALSE(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n").empty());
  // The answer of a push stream is not complete at this point; the six bytes must arrive while the
  // stream is still open.
  EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 6), "pushed");
  EXPECT_EQ(s->HTTPPushStop(), 0);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

TEST_F(ServerTest, IdleConnectionsAreNotPolledPerRequest) {
  const int kIdle = 2000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Both ends of each connection are in this process, so 2000 connections take 4000 descriptors;
  // 256 more are for everything else. The limit is raised only when the hard limit allows it, and
  // otherwise the test is skipped.
  const rlim_t needed = 2 * kIdle + 256;
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < needed) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;

  std::atomic<IHTTPSessionS*> active{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    // The idle clients send nothing, so the first session to get here is the active one. It is
    // kept so that its counter can still be read at the end.
    if (!active.load()) {
      Keep(s);
      active = static_cast<IHTTPSessionS*>(s);
    }
    return s->HTTPDone(200);
  };
  std::vector<ScopedFd> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(Connect());
    ASSERT_TRUE(idle.back().IsValid()) << i;
    // Keeps the accept queue short of the backlog.
    if (i % 32 == 31) {
      // At i = 63 this waits for at least 32 sessions, so no more than 32 of the 64 connections
      // are then still in the queue.
      ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(Sessions()) > i - 32; }, 20000));
    }
  }
  INETHTTPManager* manager = m_server.Manager();
  // A session is called once when it is attached; idle ones not again.
  ASSERT_TRUE(WaitUntil(
      [&] { return static_cast<int>(Sessions()) == kIdle && manager->GetPollCount() >= kIdle; }, 20000));
  // Taken after each idle session has had its first call, so those calls do not count below.
  const unsigned long long before = manager->GetPollCount();

  ScopedFd fd(Connect());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
    ASSERT_TRUE(ReadResponse(fd.Get()).complete) << i;
  }
  ASSERT_NE(active.load(), nullptr);
  // What remains after the active session's own calls were calls to idle ones. Even one round over
  // the idle sessions would add 2000, far above the 100 allowed.
  const unsigned long long idlePolls = manager->GetPollCount() - before - active.load()->GetPollCount();
  EXPECT_LT(idlePolls, 100u) << "idle sessions were polled for the active connection's requests";
}

// ---- Pages and packets ----

TEST_F(ServerTest, PagesInBlocksAndMissingPages) {
  TempDir dir;
  const std::string css = Pattern(10000), big = Pattern(300001);
  ASSERT_TRUE(WriteBytes(dir.File("style.css"), css));
  ASSERT_TRUE(WriteBytes(dir.File("big.bin"), big));
  ASSERT_TRUE(WriteBytes(dir.File("empty.txt"), ""));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string path = dir.Path() + s->GetCommandRecv()->GetURI();
    return s->HTTPDone(path.c_str(), nullptr);
  };
  TempDir out;
  ChildProcess curl;
  ASSERT_TRUE(curl.Start(
      {"curl", "-sv", "-o", out.File("css"), Url("/style.css"), "-o", out.File("big"), Url("/big.bin")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  std::string got;
  ASSERT_TRUE(ReadBytes(out.File("css"), &got));
  EXPECT_EQ(got, css);
  ASSERT_TRUE(ReadBytes(out.File("big"), &got));
  EXPECT_EQ(got, big);
  EXPECT_NE(curl.Output().find("< Content-Type: text/css"), std::string::npos);
  EXPECT_NE(curl.Output().find("< Content-Length: 10000"), std::string::npos);
  EXPECT_NE(curl.Output().find("Re-using existing connection"), std::string::npos);

  // An empty file is answered like a missing one, with 404 and the close. Only the missing one is
  // logged as an open error, as the two checks after the loop show.
  for (const char* missing : {"/nothing.html", "/empty.txt"}) {
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get(missing, true)));
    Response r = ReadResponse(fd.Get());
    EXPECT_EQ(r.head.rfind("HTTP/1.1 404 ", 0), 0u) << r.head;
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }
  EXPECT_TRUE(m_debug.Contains("Open page error: " + dir.File("nothing.html")));
  EXPECT_FALSE(m_debug.Contains("Open page error: " + dir.File("empty.txt")));
}

TEST_F(ServerTest, PacketAnswerSendsThePayloadOnly) {
  FrameBuilder frames(25.0f, 1000, 5000);
  PacketPtr frame = frames.I();
  // A packet that was acquired but got no frame has nothing to send, which is one of the two error
  // cases below; the other is a null packet.
  PacketPtr empty = Adopt(CPacket::Acquire(64));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string uri = s->GetCommandRecv()->GetURI();
    if (uri == "/frame") return s->HTTPDone(frame.get(), "image/jpeg");
    if (uri == "/empty") return s->HTTPDone(empty.get(), "image/jpeg");
    return s->HTTPDone(static_cast<CPacket*>(nullptr), nullptr);
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/frame", true)));
  Response r = ReadResponse(fd.Get());
  ASSERT_TRUE(r.complete);
  EXPECT_NE(r.head.find("Content-Type: image/jpeg\r\n"), std::string::npos);
  EXPECT_EQ(r.body,
            std::string(reinterpret_cast<const char*>(frame->FrameGetData()), frame->FrameGetLength()));
  for (const char* uri : {"/empty", "/null"}) {  // keep-alive goes on after a packet answer
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get(uri, true)));
    r = ReadResponse(fd.Get());
    EXPECT_EQ(r.head.rfind("HTTP/1.1 500 ", 0), 0u) << uri << r.head;
    // The 500 ends the connection, so the next path needs a new one.
    if (std::string(uri) == "/empty") {
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
      fd.Reset(Connect());
    }
  }
}

// ---- Chunked request body ----

TEST_F(ServerTest, ChunkedUploadFromCurl) {
  const std::string data = Pattern(200000);
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("up"), data));
  std::string received;
  int tooSmall = 0;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    auto* session = static_cast<IHTTPSessionS*>(s);
    std::vector<char> buffer(1024);
    auto end = Clock::now() + std::chrono::seconds(10);
    while (s->GetCommandRecv()->IsChunked() && Clock::now() < end) {
      int size = static_cast<int>(buffer.size());
      int r = s->HTTPRecvData(buffer.data(), size, 0);
      // A chunk larger than the buffer is not lost or cut: the call stores the size it needs and
      // leaves the data in place. The buffer is enlarged and the same chunk is asked for again.
      if (r == ZB_E_NO_BUFFER) {
        ++tooSmall;
        EXPECT_GT(size, static_cast<int>(buffer.size()));
        buffer.resize(size);
        continue;
      }
      if (r < 0) break;
      if (size > 0) {
        received.append(buffer.data(), size);
      } else {
        // No data has come yet. Waiting on the socket for up to 100 ms keeps the loop from
        // spinning while curl is still sending.
        pollfd p{static_cast<int>(session->GetSocket()->GetSocket()), POLLIN, 0};
        poll(&p, 1, 100);
      }
    }
    // A read after the end of the body is no error. It returns 0 and sets the size to 0, whatever
    // room was offered.
    int size = 16;
    EXPECT_EQ(s->HTTPRecvData(buffer.data(), size, 0), 0);  // body done: nothing more
    EXPECT_EQ(size, 0);
    s->SetState(HTTPS_REQUEST);
    s->GetCommandSend()->GetContent().Append("%zu", received.size());
    return s->HTTPDone(200);
  };
  ChildProcess curl;
  ASSERT_TRUE(curl.Start({"curl", "-s", "-H", "Transfer-Encoding: chunked", "--data-binary",
                          "@" + dir.File("up"), Url("/upload")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  // received and tooSmall are plain variables written by the worker. Curl can finish before the
  // handler returns, so they are read only after the count has gone up.
  ASSERT_TRUE(WaitUntil([&] { return m_server.handled.load() == 1; }));  // its results are complete
  EXPECT_EQ(curl.Output(), std::to_string(data.size()));
  EXPECT_EQ(received, data);
  EXPECT_GT(tooSmall, 0);
}

TEST_F(ServerTest, MalformedChunkEndsTheBody) {
  // Starts at 1, which means that the handler has not finished. The loop stores either the first
  // result that is not 0 or, after five seconds, a 0 that fails the check.
  std::atomic<int> result{1};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    char buffer[64];
    int size = sizeof(buffer);
    auto end = Clock::now() + std::chrono::seconds(5);
    int r = 0;
    while (r == 0 && Clock::now() < end) {
      size = sizeof(buffer);
      r = s->HTTPRecvData(buffer, size, 0);
    }
    result = r;
    return 0;
  };
  ScopedFd fd(Connect());
  // "zz" stands where a hexadecimal chunk size must be. The head itself is valid, so the request
  // reaches the handler and the error appears only when the body is read.
  ASSERT_TRUE(LoopbackServer::SendAll(
      fd.Get(), "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return result != 1; }));
  EXPECT_EQ(result, ZB_E_BAD_DATA);
}

// ---- Push streams ----

TEST_F(ServerTest, MultipartPushWireFormAndCurl) {
  const std::string parts[] = {"0123456789", "second part", "third"};
  std::atomic<int> outside{1};
  // Runs twice, for the raw socket and for curl, and each run pushes the same three parts. The
  // stream is left open on purpose, so neither client may wait for its end.
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    CZBString empty;
    outside = s->HTTPPush(empty);  // not started yet
    EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
    for (const std::string& p : parts) {
      CZBString data;
      data.AppendDAT(p.data(), p.size());
      EXPECT_EQ(s->HTTPPush(data, "image/jpeg", "B"), 0);
      // Pushing must leave the caller's string as it was, so the same data can be pushed again.
      EXPECT_EQ(data.GetLength(), p.size());
    }
    return 0;
  };
  // Every boundary after the first part starts on a line of its own.
  std::string expected;
  // The separating CRLF belongs to the boundary and is not counted in the length: the first part
  // says 10 for its ten digits, and the CRLF follows them.
  for (const std::string& p : parts)
    expected += std::string(expected.empty() ? "" : "\r\n") +
                "--B\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(p.size()) +
                "\r\n\r\n" + p;

  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", false)));
  std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
  // The client asked for the close and the stream still says keep-alive. It gives no length,
  // because its size is not known when the head is built.
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: multipart/x-mixed-replace; boundary=B\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), expected.size()), expected);
  EXPECT_EQ(outside, ZB_E_STATE);

  ChildProcess curl;
  ASSERT_TRUE(curl.Start({"curl", "-s", "-N", Url("/push")}));
  // Waits for the text and not for curl to exit, since the stream does not end.
  EXPECT_TRUE(curl.WaitOutput(expected, 10000)) << curl.Output();
}

TEST_F(ServerTest, PushRefusesPastTheOutputLimit) {
  int accepted = 0;
  int refused = 0;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("application/octet-stream"), 0);
    // Pushing single bytes finds the limit to the byte. The second bound only stops the loop
    // should no refusal ever come.
    CZBString one("x");
    // The worker is inside this call, so nothing drains meanwhile.
    while ((refused = s->HTTPPush(one)) == 0 && accepted < 200000) ++accepted;
    return 0;
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(refused, ZB_E_NO_ROOM);
  // Appends go on up to and including exactly 131072 pending bytes.
  EXPECT_EQ(head.size() + accepted, 131073u);
  EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), accepted), std::string(accepted, 'x'));
}

TEST_F(ServerTest, PushBackPressureAgainstAClientThatDoesNotRead) {
  std::atomic<IZBNETHTTPSession*> session{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    Keep(s);
    EXPECT_EQ(s->HTTPPushStart("application/octet-stream"), 0);
    session = s;
    return 0;
  };
  ScopedFd fd(Connect());
  // A small receive buffer makes the client's side fill up early. The server's output then has to
  // pile up in the session until pushes are refused.
  LoopbackServer::SetBuffers(fd.Get(), 4096, 0);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  ASSERT_TRUE(WaitUntil([&] { return session.load() != nullptr; }));
  const std::string block = Pattern(16384);
  CZBString data;
  data.AppendDAT(block.data(), block.size());
  size_t accepted = 0;
  int r = 0;
  // Pushes from this thread while the worker sends, so some blocks drain on the way. Only accepted
  // blocks are counted; a refused one must leave no part of itself in the output.
  for (int i = 0; i < 100000 && r == 0; ++i) {
    r = session.load()->HTTPPush(data);
    if (r == 0) accepted += block.size();
  }
  ASSERT_EQ(r, ZB_E_NO_ROOM);
  // Nothing accepted was lost: the client gets all of it once it reads.
  std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
  std::string body = LoopbackServer::RecvCount(fd.Get(), accepted);
  ASSERT_EQ(body.size(), accepted);
  // Compares block by block, so a failure stops at the first damaged block instead of printing the
  // whole body.
  for (size_t at = 0; at < accepted; at += block.size()) ASSERT_EQ(body.compare(at, block.size(), block), 0);
}

TEST_F(ServerTest, PushStopSendsWhatWasPushedThenCloses) {
  // Both forms: the multipart one ends with its closing delimiter.
  struct Row {
    bool multipart;
    const char* body;
  } rows[] = {
      {false, "onetwothree"},
      {true,
       "--F\r\nContent-Length: 3\r\n\r\none\r\n--F\r\nContent-Length: 3\r\n\r\ntwo\r\n--F\r\nContent-Length: "
       "5\r\n\r\nthree\r\n--F--\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=F"), 0);
      for (const char* part : {"one", "two", "three"}) {
        CZBString data(part);
        EXPECT_EQ(row.multipart ? s->HTTPPush(data, nullptr, "F") : s->HTTPPush(data), 0);
      }
      // The stop takes effect at once for the host, so a second stop or a later push is a state
      // error, while what was pushed before it still goes out.
      EXPECT_EQ(s->HTTPPushStop(), 0);
      EXPECT_EQ(s->HTTPPushStop(), ZB_E_STATE);
      CZBString late("late");
      EXPECT_EQ(s->HTTPPush(late), ZB_E_STATE);
      return 0;
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
    // npos as the count reads until the peer closes, so bytes after the expected body would show
    // up in the comparison.
    std::string all = LoopbackServer::RecvCount(fd.Get(), std::string::npos);  // up to the close
    size_t body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << all;
    EXPECT_EQ(all.substr(body + 4), row.body);
  }
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

struct WirePacket {
  tag_HTTPPKTHDR head;
  std::string frame;
};

// Returns fewer packets when the stream ends early, so callers compare the size of the result
// before they look inside.
std::vector<WirePacket> ReadPackets(int fd, size_t count) {
  std::vector<WirePacket> out;
  for (size_t i = 0; i < count; ++i) {
    std::string h = LoopbackServer::RecvCount(fd, HTTPPKT_HEAD_SIZE);
    if (h.size() != HTTPPKT_HEAD_SIZE) break;
    WirePacket p;
    p.head.Decode(reinterpret_cast<const unsigned char*>(h.data()));
    // The length in the head counts the head itself, so only the rest remains to be read for the
    // frame.
    p.frame = LoopbackServer::RecvCount(fd, p.head.length - HTTPPKT_HEAD_SIZE);
    out.push_back(p);
  }
  return out;
}

TEST_F(ServerTest, PacketStreamLimitsAndWireForm) {
  struct Row {
    unsigned int maxPackets, maxBytes, payload;
    std::vector<int> results;  // of pushing four packets inside the handler
  };
  // A push returns the bytes queued so far, and each packet counts 48 beyond its payload: 100
  // gives 148, then 296. The byte limit is checked before adding, so with 1000 allowed 516 still
  // lets a second packet in, up to 1032, and the third is refused. A limit of 0 means none.
  const Row rows[] = {
      {2, 0, 100, {148, 296, ZB_E_NO_ROOM, ZB_E_NO_ROOM}},
      {0, 1000, 468, {516, 1032, ZB_E_NO_ROOM, ZB_E_NO_ROOM}},
      {0, 0, 10, {58, 116, 174, 232}},
  };
  FrameBuilder frames(25.0f, 1000, 100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    frames.SetPayload(row.payload);
    std::vector<IZBHTTPPacket*> packets;
    std::vector<PacketPtr> held;
    // Four packets are pushed inside the handler; the fifth is for the push from this thread after
    // the queue is empty.
    for (unsigned int i = 0; i < 5; ++i) {
      held.push_back(frames.I());
      IZBHTTPPacket* p = new IZBHTTPPacket();
      p->SetPacket(held.back().get());
      p->SetSN(100 + i);
      p->SetFlag(i);
      packets.push_back(p);
    }
    std::vector<int> results;
    std::atomic<IZBNETHTTPSession*> session{nullptr};
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      EXPECT_EQ(s->HTTPPushPKT(packets[0]), ZB_E_STATE);
      EXPECT_EQ(s->HTTPPushPKTStart("application/octet-stream", row.maxPackets, row.maxBytes), 0);
      for (int i = 0; i < 4; ++i) results.push_back(s->HTTPPushPKT(packets[i]));
      // A null packet adds nothing and returns the bytes now queued. That is 296 or 1032 in the
      // rows with refusals, and the last result, 232, in the row without a limit.
      EXPECT_EQ(s->HTTPPushPKT(nullptr), results[1] > 0 && results[2] < 0 ? results[1] : results.back());
      Keep(s);
      session = s;
      return 0;
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/pkt", true)));
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;  // the stream runs to the close
    EXPECT_EQ(results, row.results);
    size_t queued = 0;
    for (int r : results) queued += r > 0 ? 1 : 0;
    std::vector<WirePacket> got = ReadPackets(fd.Get(), queued);
    ASSERT_EQ(got.size(), queued);
    for (size_t i = 0; i < queued; ++i) {
      EXPECT_EQ(got[i].head.magic, HTTPPKT_MAGIC);
      EXPECT_EQ(got[i].head.length, 16 + held[i]->FrameGetSize());
      EXPECT_EQ(got[i].head.sn, 100 + i);
      EXPECT_EQ(got[i].head.flag, i);
      EXPECT_EQ(got[i].frame, std::string(reinterpret_cast<const char*>(held[i]->FrameGetBuffer()),
                                          held[i]->FrameGetSize()));
    }
    // From another thread once the queue has drained, then the stop.
    ASSERT_TRUE(WaitUntil([&] { return session.load()->HTTPPushPKT(nullptr) == 0; }));
    EXPECT_GT(session.load()->HTTPPushPKT(packets[4]), 0);
    got = ReadPackets(fd.Get(), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head.sn, 104u);
    EXPECT_EQ(session.load()->HTTPPushPKTStop(), 0);
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    // The session gives its packet references back when it closes, so the counts are checked only
    // after that state is seen.
    ASSERT_TRUE(WaitUntil([&] { return session.load()->GetState() == HTTPS_CLOSED; }));
    for (IZBHTTPPacket* p : packets) EXPECT_EQ(p->Release(), 0);  // the session gave its references back
  }
}

TEST_F(ServerTest, PacketStreamStopSendsWhatWasQueuedThenCloses) {
  FrameBuilder frames(25.0f, 1000, 100);
  std::vector<PacketPtr> held;
  std::vector<IZBHTTPPacket*> packets;
  for (unsigned int i = 0; i < 3; ++i) {
    held.push_back(frames.I());
    packets.push_back(new IZBHTTPPacket());
    packets.back()->SetPacket(held.back().get());
    packets.back()->SetSN(i);
  }
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    // Both limits are 0, so all three packets are queued before the worker can send any of them.
    EXPECT_EQ(s->HTTPPushPKTStart("application/octet-stream", 0, 0), 0);
    for (IZBHTTPPacket* p : packets) EXPECT_GT(s->HTTPPushPKT(p), 0);
    EXPECT_EQ(s->HTTPPushPKTStop(), 0);  // nothing has gone out yet
    // After the stop no further packet is taken, though the three queued ones still have to reach
    // the client, in order.
    EXPECT_EQ(s->HTTPPushPKT(packets[0]), ZB_E_STATE);
    return 0;
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/pkt", true)));
  ASSERT_FALSE(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n").empty());
  std::vector<WirePacket> got = ReadPackets(fd.Get(), 3);
  ASSERT_EQ(got.size(), 3u);
  for (unsigned int i = 0; i < 3; ++i) EXPECT_EQ(got[i].head.sn, i);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  // Once the session is gone the test holds the last reference to each packet, so Release must
  // return 0.
  for (IZBHTTPPacket* p : packets) EXPECT_EQ(p->Release(), 0);
}

// ---- Hostile and careless clients ----

// A chunked upload whose body the host never reads: the answer goes out,
// then the connection ends, whatever the chunks hold.
TEST_F(ServerTest, AnswerWithoutReadingAChunkedBodyGoesOutAndEnds) {
  const int baseline = WarmBaseline();
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    s->GetCommandSend()->GetContent().AppendSTR("ignored");
    return s->HTTPDone(200);
  };
  // A complete body, one with an invalid size, one that announces 1024 bytes (400 in hexadecimal)
  // and stops early, and none at all. The handler reads none of them.
  const char* bodies[] = {"5\r\nhello\r\n0\r\n\r\n", "zz\r\nnot a size\r\n", "400\r\nstops mid-chunk", ""};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(
        fd.Get(), std::string("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n") + body));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body, "ignored");
    // The client did not ask for the close. The server has to end the connection because unread
    // body bytes could not be told from a next request.
    EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }
  // Both counts must come back to the state before the loop, so a session that lingers or a socket
  // left open fails here.
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0 && OpenDescriptors() == baseline; }))
      << Sessions() << " sessions, " << OpenDescriptors() - baseline << " descriptors more";
}

TEST_F(ServerTest, ClientThatLeavesAnUnreadBodyFreesItsSession) {
  const int baseline = WarmBaseline();
  m_server.onRequest = [](IZBNETHTTPSession*) { return 0; };  // neither reads nor answers
  // Each client is closed at the end of its round with two bytes of its chunk unsent, so the
  // session learns of the end only by reading on although the host does not.
  for (int i = 0; i < 20; ++i) {
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(
        fd.Get(), "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
  }
  // Twenty requests here and the one made by WarmBaseline.
  EXPECT_TRUE(WaitUntil([&] { return m_server.handled.load() == 21; }));
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0 && OpenDescriptors() == baseline; }))
      << Sessions() << " sessions, " << OpenDescriptors() - baseline << " descriptors more";
}

TEST_F(ServerTest, HeadAnswersCarryTheHeadOnly) {
  // Each answer form, asked with HEAD and then with GET on one connection:
  // the same length both times, the body only for GET.
  TempDir dir;
  const std::string page = Pattern(5000);
  ASSERT_TRUE(WriteBytes(dir.File("page"), page));
  FrameBuilder frames(25.0f, 1000, 300);
  PacketPtr packet = frames.I();
  const std::string payload(reinterpret_cast<const char*>(packet->FrameGetData()), packet->FrameGetLength());
  struct Row {
    const char* form;
    std::string body;
  } rows[] = {{"status", "status body"}, {"page", page}, {"packet", payload}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      std::string form = row.form;
      if (form == "page") return s->HTTPDone(dir.File("page").c_str(), "text/plain");
      if (form == "packet") return s->HTTPDone(packet.get(), "application/octet-stream");
      s->GetCommandSend()->GetContent().AppendSTR(row.body.c_str());
      return s->HTTPDone(200);
    };
    ScopedFd fd(Connect());
    // HEAD and GET go out together. Had a body followed the first head, the read for the GET would
    // start with those bytes and not with a status line.
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/x", true)));
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(row.body.size()) + "\r\n"), std::string::npos)
        << head;
    Response get = ReadResponse(fd.Get());  // the next bytes are the GET's answer
    ASSERT_TRUE(get.complete) << get.head;
    EXPECT_EQ(get.head.rfind("HTTP/1.1 200 ", 0), 0u) << get.head;
    EXPECT_EQ(get.body, row.body);
  }
  // A stream asked with HEAD: its head, then the end.
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
    CZBString data("part");
    // A HEAD answer has no stream to feed: the start succeeds and sends the head, but the push is
    // refused.
    EXPECT_EQ(s->HTTPPush(data, "text/plain", "B"), ZB_E_STATE);
    return 0;
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "HEAD /push HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string all = LoopbackServer::RecvCount(fd.Get(), std::string::npos);
  // The blank line must be the very end of what came, so nothing follows the head before the
  // close.
  EXPECT_EQ(all.find("\r\n\r\n") + 4, all.size()) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
}

TEST_F(ServerTest, EmptyClosingAnswersEndForAStrictClient) {
  // Answers without a body on a request that asked for the close: each says
  // its length, so curl is done at the last byte and not at its time-out.
  std::atomic<int> status{0};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    if (status.load() == 302) s->GetCommandSend()->SetLocation("/elsewhere");
    return s->HTTPDone(status.load());
  };
  for (int code : {200, 302, 401, 404}) {
    SCOPED_TRACE(code);
    status = code;
    ChildProcess curl;
    // The two-second limit makes curl fail with an error code if an answer leaves it waiting for
    // the end of the body.
    ASSERT_TRUE(
        curl.Start({"curl", "-s", "-i", "--max-time", "2", "-H", "Connection: close", Url("/empty")}));
    ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
    EXPECT_NE(curl.Output().find("Content-Length: 0\r\n"), std::string::npos) << curl.Output();
  }
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

TEST_F(ServerTest, MultipartPushParsesStrictly) {
  // A strict multipart reader finds every part and the closing delimiter.
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("multipart/mixed; boundary=frame"), 0);
    // Each part has two bytes, a word and two more bytes, which makes 7, 7 and 9. The letters
    // after the escapes are not hexadecimal digits, so each escape ends where it should.
    for (const char* part : {"\xff\xd8one\xff\xd9", "\xff\xd8two\xff\xd9", "\xff\xd8three\xff\xd9"}) {
      CZBString data(part);
      EXPECT_EQ(s->HTTPPush(data, "image/jpeg", "frame"), 0);
    }
    return s->HTTPPushStop();
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  std::string all = LoopbackServer::RecvCount(fd.Get(), std::string::npos);
  size_t body = all.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  TempDir dir;
  // The stream's own HTTP head is cut off and a message head with the same boundary is put in
  // front, because the Python parser reads a mail message and not an HTTP answer.
  ASSERT_TRUE(WriteBytes(dir.File("message"),
                         "Content-Type: multipart/mixed; boundary=frame\r\n\r\n" + all.substr(body + 4)));
  ChildProcess python;
  ASSERT_TRUE(python.Start(
      {"python3", "-c",
       "import email, email.policy, sys\n"
       "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)\n"
       "parts = m.get_payload()\n"
       "print(len(parts), len(m.defects), ','.join(str(len(p.get_payload(decode=True))) for p in parts))\n",
       dir.File("message")}));
  ASSERT_EQ(python.Wait(20000), 0) << python.Output();
  // Three parts, no defects, and the three lengths. A CRLF counted into a part would change a
  // length, and a missing closing delimiter would count as a defect.
  EXPECT_EQ(python.Output(), "3 0 7,7,9\n");
}

TEST_F(ServerTest, AbsoluteFormTargetIsServedByItsPath) {
  std::string uri;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    // Written by the worker and read by the test only after the whole answer has come, when the
    // assignment is over.
    uri = s->GetCommandRecv()->GetURI();
    return s->HTTPDone(200);
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET http://127.0.0.1:" + std::to_string(m_port) +
                                                    "/api/stats?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  Response r = ReadResponse(fd.Get());
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.head.rfind("HTTP/1.1 200 ", 0), 0u) << r.head;
  EXPECT_EQ(uri, "/api/stats?x=1");
}

// ---- Timers (test clock) ----

class ServerClockTest : public ServerTest {
 protected:
  // Starts nothing, so that each test can choose the address family or start a server for each of
  // its rows.
  void SetUp() override {}
  void Advance(uint64_t ms) {
    // The manager sleeps in real time and does not notice a jump of the test clock. Waking it
    // makes it look at its timers again.
    m_clock.Advance(ms);
    m_server.Manager()->Wake();
  }
  CZBTestClock m_clock;
};

TEST_F(ServerClockTest, SilentConnectionClosedAfterThirtySeconds) {
  Start(ZB_AF_INET);
  ScopedFd fd(Connect());
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 1; }));
  // One millisecond short of the 30 seconds, so the request that follows must still be served.
  Advance(29999);
  m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
  EXPECT_TRUE(ReadResponse(fd.Get()).complete);
  // Connected after the first jump, so its time runs from there and the next 30000 ms are its full
  // span.
  ScopedFd silent(Connect());
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 2; }));
  Advance(30000);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(silent.Get()));
}

TEST_F(ServerClockTest, LocalPeerKeepsTheConnectionTenMinutes) {
  Start(ZB_AF_INET);
  std::atomic<IZBNETHTTPSession*> session{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    // Kept only the first time, since both requests come on one session and one reference is
    // enough.
    if (!session.load()) Keep(s);
    session = s;
    return s->HTTPDone(200);
  };
  // A kept answer: the next request may come for 30 seconds, a local peer
  // or not. A closing 200 then waits ten minutes for the local client's
  // close, reading and dropping what it sends; its sending side is shut
  // at once.
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
  ASSERT_TRUE(ReadResponse(fd.Get()).complete);
  // The state shows that the answer is done and the session waits for a next request, so its new
  // time span has begun before the clock moves.
  ASSERT_TRUE(WaitUntil([&] { return session.load() && session.load()->GetState() == HTTPS_RECV; }));
  Advance(29999);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/second", false)));
  Response r = ReadResponse(fd.Get());
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  ASSERT_TRUE(WaitUntil([&] { return session.load()->GetState() == HTTPS_CLOSING; }));
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "ignored"));
  auto* polled = static_cast<IHTTPSessionS*>(session.load());
  const unsigned long long polls = polled->GetPollCount();
  Advance(599999);
  // The session must have been called with the clock at 599999 before the count is read. Without
  // this wait the count could be right only because nothing had looked at the clock yet.
  ASSERT_TRUE(WaitUntil([&] { return polled->GetPollCount() > polls; }));
  EXPECT_EQ(Sessions(), 1u);
  Advance(1);
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

TEST_F(ServerClockTest, AnswerTimersEndTheConnectionAtTheirSpan) {
  struct Row {
    int family;
    bool keepAlive;
    int status;
    unsigned int state;  // after the answer
    uint64_t span;
  } rows[] = {
      {ZB_AF_INET, true, 404, HTTPS_CLOSING, 50},      // closes shortly after any status but 200/302/401
      {ZB_AF_INET6, false, 200, HTTPS_CLOSING, 3000},  // ::1 is not a local peer
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // Each row gets a server of its own family. The TearDown at the end of the row deletes it, and
    // only then can Create be called again.
    Start(row.family);
    std::atomic<IHTTPSessionS*> session{nullptr};
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      Keep(s);
      session = static_cast<IHTTPSessionS*>(s);
      return s->HTTPDone(row.status);
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", row.keepAlive)));
    ASSERT_TRUE(ReadResponse(fd.Get()).complete);
    ASSERT_TRUE(WaitUntil([&] { return session.load() && session.load()->GetState() == row.state; }));
    // Moves the clock without waking the manager; the loop below does that and watches the
    // session's own call counter.
    m_clock.Advance(row.span - 1);
    // Two more polls: the first one surely ran to its end with the clock at
    // one millisecond short.
    for (int i = 0; i < 2; ++i) {
      unsigned long long polls = session.load()->GetPollCount();
      m_server.Manager()->Wake();
      ASSERT_TRUE(WaitUntil([&] { return session.load()->GetPollCount() > polls; }));
    }
    EXPECT_EQ(session.load()->GetState(), row.state);
    EXPECT_EQ(Sessions(), 1u);
    Advance(1);
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    TearDown();
  }
}

// This process's descriptor at the other end of the loopback connection fd
// (the server's), or -1.
int PeerFd(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int other = std::atoi(e->d_name);
    sockaddr_storage a{}, b{};
    socklen_t al = sizeof(a), bl = sizeof(b);
    // Files and pipes fail in getsockname and are passed over, as are fd itself and the dot
    // entries of the directory.
    if (other == fd || e->d_name[0] == '.' || getsockname(other, reinterpret_cast<sockaddr*>(&a), &al) != 0 ||
        getpeername(other, reinterpret_cast<sockaddr*>(&b), &bl) != 0)
      continue;
    // The structures were set to zero before the calls, so bytes that are not filled in compare
    // equal.
    if (al == peerLength && bl == localLength && std::memcmp(&a, &peer, al) == 0 &&
        std::memcmp(&b, &local, bl) == 0) {
      found = other;
      break;
    }
  }
  closedir(dir);
  return found;
}

TEST_F(ServerClockTest, HostThatNeitherReadsNorAnswersIsEndedAfterTheBodySpan) {
  Start(ZB_AF_INET);
  m_server.onRequest = [](IZBNETHTTPSession*) { return 0; };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(
      fd.Get(), "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
  ASSERT_TRUE(WaitUntil([&] { return m_server.handled.load() == 1; }));
  // The server's end is needed to ask how much it has not read yet; the client's end cannot tell.
  const int server = PeerFd(fd.Get());
  ASSERT_GE(server, 0);
  Advance(HTTPS_SPAN_BODY - 1);
  // Completes the five-byte chunk that began with "hel", one millisecond before the span would
  // have run out.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "lo\r\n"));  // progress restarts the span
  // Waits until the peer has acknowledged the bytes and the server has read them. Moving the clock
  // earlier would let the old span run out before the progress was noticed. The start value -1
  // keeps a failed ioctl from passing for 0.
  ASSERT_TRUE(WaitUntil([&] {
    int unacked = -1, unread = -1;
    ioctl(fd.Get(), SIOCOUTQ, &unacked);
    ioctl(server, FIONREAD, &unread);
    return unacked == 0 && unread == 0;
  }));
  Advance(HTTPS_SPAN_BODY - 1);
  // Nothing may arrive, neither data nor the close, with one millisecond left of the restarted
  // span. The next step takes that millisecond away.
  EXPECT_FALSE(LoopbackServer::WaitReadable(fd.Get(), 100));
  Advance(1);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

TEST_F(ServerClockTest, SlowHeadEndsAtItsDeadlineFromTheFirstByte) {
  Start(ZB_AF_INET);
  m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  ScopedFd fd(Connect());
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 1; }));
  const int server = PeerFd(fd.Get());
  ASSERT_GE(server, 0);
  // One byte a second: each is read, yet the head's 30 seconds run from
  // its first byte. A byte is read once the server has acknowledged it and
  // holds nothing unread.
  const std::string request = Get("/slow", true);
  // Thirty bytes are sent below, so the request must be longer than that, or the head would be
  // complete and answered.
  ASSERT_GT(request.size(), 31u);
  // Thirty rounds of 1000 ms add up to the 30000 ms of the deadline. If each byte restarted the
  // span, the connection would still be open after the loop.
  for (size_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), request.substr(i, 1)));
    ASSERT_TRUE(WaitUntil([&] {
      int unacked = -1, unread = -1;
      ioctl(fd.Get(), SIOCOUTQ, &unacked);
      ioctl(server, FIONREAD, &unread);
      return unacked == 0 && unread == 0;
    }));
    Advance(1000);
  }
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(m_server.handled.load(), 0);
}

// ---- Hand-overs ----

TEST_F(ServerTest, TakenOverSessionIsDrivenByTheHost) {
  std::atomic<IZBNETHTTPSession*> session{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    // The reference for this test is taken before the pointer is published. The result tells the
    // manager to let go of the session without ending it.
    s->AddRef();
    session = s;
    return ZB_E_TAKEN_OVER;
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/mine", true)));
  ASSERT_TRUE(WaitUntil([&] { return session.load() != nullptr; }));
  IZBNETHTTPSession* s = session.load();
  // The session leaves the manager's list but stays open, still in the request state, so the host
  // can answer from here.
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(s->GetState(), HTTPS_REQUEST);
  s->GetCommandSend()->GetContent().AppendSTR("host answer");
  ASSERT_EQ(s->HTTPDone(200), 0);
  // No manager calls this session any more, so the answer moves only when somebody calls
  // OnPolling. The thread does that until the sending state is over, while this thread reads the
  // other end.
  std::thread driver([s] {
    auto end = Clock::now() + std::chrono::seconds(5);
    while (s->GetState() == HTTPS_SEND && Clock::now() < end) {
      unsigned int wait = 5;
      s->OnPolling(nullptr, 0, wait);
    }
  });
  Response r = ReadResponse(fd.Get());
  driver.join();
  EXPECT_EQ(r.body, "host answer");
  EXPECT_EQ(s->Close(), 0);
  // Two references are left to the host: the one taken in the handler and the library's own, which
  // came with the hand-over. The second Release ends the session.
  EXPECT_EQ(s->Release(), 1);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

TEST_F(ServerTest, TunnelRequestsHandOverTheConnection) {
  std::mutex lock;
  std::vector<IZBHTTPSocket*> sockets;
  std::vector<std::string> bodies;
  m_server.onRtsp = [&](IZBNETHTTPSession* s, IZBHTTPSocket* socket) {
    std::lock_guard<std::mutex> guard(lock);
    // The session gives up its hold on the socket after this call, so the test needs a reference
    // of its own to go on sending.
    socket->AddRef();
    sockets.push_back(socket);
    bodies.emplace_back(s->GetCommandRecv()->GetContent().GetData(),
                        s->GetCommandRecv()->GetContent().GetLength());
    return 0;
  };
  m_server.onRequest = [](IZBNETHTTPSession*) {
    ADD_FAILURE() << "tunnel request reached OnHTTPRequest";
    return 0;
  };
  ScopedFd get(Connect());
  ScopedFd post(Connect());
  ASSERT_TRUE(
      LoopbackServer::SendAll(get.Get(), Get("/t", true, "Accept: application/x-rtsp-tunnelled\r\n")));
  // The announced length is 32767 but two bytes are sent. The hand-over must not wait for the
  // rest, because this request is one direction of a tunnel and not an upload.
  ASSERT_TRUE(LoopbackServer::SendAll(post.Get(),
                                      "POST /t HTTP/1.1\r\nHost: t\r\nContent-Type: "
                                      "application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\nAB"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return sockets.size() == 2;
  }));
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  {
    std::lock_guard<std::mutex> guard(lock);
    // The two requests may reach the host in either order, so both sockets send the same text and
    // each client can check it.
    for (IZBHTTPSocket* socket : sockets) {
      CZBString text("RTSP/1.0 200 OK\r\n\r\n");
      EXPECT_GT(socket->Send(text, 1000), 0);
    }
  }
  EXPECT_EQ(LoopbackServer::RecvUntil(get.Get(), "\r\n\r\n"), "RTSP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(LoopbackServer::RecvUntil(post.Get(), "\r\n\r\n"), "RTSP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(std::find(bodies.begin(), bodies.end(), "AB") != bodies.end() ||
              std::find(bodies.begin(), bodies.end(), "") != bodies.end());
  // The sessions are gone, so these were the last references. The release closes the connections,
  // which the client sees next.
  for (IZBHTTPSocket* socket : sockets) EXPECT_EQ(socket->Release(), 0);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(get.Get()));
}

TEST_F(ServerTest, WebSocketUpgradeGoesToTheHost) {
  struct Row {
    const char* version;
    int hostResult;
    bool hostCalled;
    const char* answer;  // start of the first answer
  } rows[] = {
      {"13", 0, true, "HTTP/1.1 101 Switching Protocols\r\n"},
      {"13", ZB_E_KEEP_HTTP, true, "HTTP/1.1 200 "},
      {"8", 0, false, "HTTP/1.1 400 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    std::atomic<IZBHTTPSocket*> kept{nullptr};
    // Reset for each row, since the check below wants exactly one call or none.
    m_server.websCalls = 0;
    m_server.onWebs = [&](IZBNETHTTPSession* s, IZBHTTPSocket* ws) {
      if (row.hostResult == ZB_E_KEEP_HTTP) {
        // The host declines the upgrade: it answers by plain HTTP and says so with its result, and
        // the session goes on as before.
        EXPECT_EQ(s->HTTPDone(200), 0);
        return row.hostResult;
      }
      // Takes a reference before the 101 goes out, as the socket has to outlive the session that
      // is given up after this call.
      ws->AddRef();
      EXPECT_GT(ws->Accept(200, "", nullptr, 1000), 0);
      kept = ws;
      return row.hostResult;
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(
        fd.Get(), Get("/chat", true,
                      std::string("Upgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") +
                          "Sec-WebSocket-Version: " + row.version + "\r\n")));
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    EXPECT_EQ(head.rfind(row.answer, 0), 0u) << head;
    EXPECT_EQ(m_server.websCalls.load(), row.hostCalled ? 1 : 0);
    if (row.hostCalled && row.hostResult != ZB_E_KEEP_HTTP) {
      // The 101 goes out inside the host's call; the session gives up the
      // connection when the call returns.
      ASSERT_TRUE(WaitUntil([&] { return kept.load() != nullptr && Sessions() == 0; }));
      // This value follows from the key sent above by the rule of the WebSocket handshake, so the
      // two strings have to be changed together.
      EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
      CZBString data("raw bytes");
      // The nine bytes go out as they are: at this level the socket adds no frame head, and the
      // client reads the bare text.
      EXPECT_EQ(kept.load()->Send(data, 1000), 9);
      EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 9), "raw bytes");
      EXPECT_EQ(kept.load()->Release(), 0);
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    } else if (row.hostResult == ZB_E_KEEP_HTTP) {
      m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/next", true)));  // still an HTTP session
      EXPECT_TRUE(ReadResponse(fd.Get()).complete);
    } else {
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
      // A request with a version the server does not take is answered by the session itself. The
      // host is not asked, and the log names the version it refused.
      EXPECT_TRUE(m_debug.Contains("Invalid WEBSocket Version( version = 8)"));
    }
  }
}

// One CA for the whole program: the process's TLS server context reads the
// certificate once, when the first HTTPS listener starts.
const TestCA& ServerCA() {
  // Both statics are set up once, at the first call, so the files are handed to the library before
  // the first TLS listener as long as a test calls this before it starts one.
  static TestCA ca;
  static bool set =
      ca.IsReady() && DEDOVIzerSetSSLFiles(ca.ServerCert().c_str(), ca.ServerKey().c_str()) == 0;
  (void)set;
  return ca;
}

TEST(HTTPSServer, CurlOverTLSWithKeepAlive) {
  const TestCA& ca = ServerCA();
  ASSERT_TRUE(ca.IsReady());
  DebugCatcher debug;
  TestServer server;
  std::atomic<bool> sawSSL{false};
  server.onRequest = [&](IZBNETHTTPSession* s) {
    // Read on the session inside the handler, so the host can tell a TLS request from a plain one.
    sawSSL = s->IsSSL();
    s->GetCommandSend()->GetContent().AppendSTR(s->GetCommandRecv()->GetURI());
    return s->HTTPDone(200);
  };
  unsigned short port = FreePort();
  ASSERT_EQ(server.Create(1, 0, 0), 0);
  ASSERT_EQ(server.HTTPStart(port, ZB_AF_INET, true, 0), 0);
  ASSERT_TRUE(debug.WaitFor(ListenLine(port)));
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  ChildProcess curl;
  // Curl is given the test's own authority, so the certificate is really checked. Two addresses in
  // one call test keep-alive over TLS as well.
  ASSERT_TRUE(curl.Start({"curl", "-sv", "--cacert", ca.CAFile(), base + "/one", base + "/two"}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  EXPECT_NE(curl.Output().find("/one"), std::string::npos);
  EXPECT_NE(curl.Output().find("/two"), std::string::npos);
  EXPECT_NE(curl.Output().find("Re-using existing connection"), std::string::npos);
  EXPECT_TRUE(sawSSL);
}

// A TLS client on a blocking loopback connection; it checks no certificate.
class TlsClient {
 public:
  explicit TlsClient(unsigned short port) : m_fd(LoopbackServer::ConnectTo(port)) {
    // Limits each blocking read to ten seconds, so a server that does not answer makes the
    // handshake or the request fail instead of hanging the test.
    timeval bound{10, 0};
    setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    m_ctx = SSL_CTX_new(TLS_client_method());
    // A failure leaves null pointers behind, which Handshake and Request test for and the two free
    // functions accept.
    m_ssl = m_ctx ? SSL_new(m_ctx) : nullptr;
    if (m_ssl) SSL_set_fd(m_ssl, m_fd.Get());
  }
  ~TlsClient() {
    // SSL_set_fd leaves the ownership of the descriptor with the caller, so freeing the connection
    // does not close it. The ScopedFd member does that after this body.
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  bool Handshake() { return m_ssl && SSL_connect(m_ssl) == 1; }
  // One kept-alive GET; true once an answer head and its empty body came.
  bool Request() {
    const std::string get = Get("/", true);
    if (!m_ssl || SSL_write(m_ssl, get.data(), static_cast<int>(get.size())) <= 0) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(m_ssl, &c, 1) == 1) head.push_back(c);
    // An answer that states a length of 0 ends with its head, so nothing is left to read and the
    // next request can follow.
    return head.rfind("HTTP/1.1 200 ", 0) == 0 && head.find("Content-Length: 0\r\n") != std::string::npos;
  }

 private:
  ScopedFd m_fd;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
};

// A server with a TLS listener of session limit 3.
class LimitedTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate files must be set before the listener starts, because the process's TLS
    // context reads them only once.
    ASSERT_TRUE(ServerCA().IsReady());
    m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
    ASSERT_EQ(m_server.Create(2, 0, 0), 0);
    // The last argument is the session limit of this listener. The other tests pass 0 there.
    ASSERT_EQ(m_server.HTTPStart(m_port, ZB_AF_INET, true, 3), 0);
  }
  size_t Sessions() { return m_server.GetManager()->GetSessionCount(); }

  DebugCatcher m_debug;
  TestServer m_server;
  unsigned short m_port = FreePort();
};

TEST_F(LimitedTLSTest, SessionLimitPausesAcceptingWhenEveryClientMadeARequest) {
  std::vector<std::unique_ptr<TlsClient>> clients;
  // Each client has made a request, so none of the four may be ended to make room. The limit is
  // tested before accepting, which is why a limit of 3 lets in a fourth.
  for (int i = 0; i < 4; ++i) {  // the limit and one more are accepted
    clients.push_back(std::make_unique<TlsClient>(m_port));
    ASSERT_TRUE(clients.back()->Handshake()) << i;
    ASSERT_TRUE(clients.back()->Request()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 4; }));

  // The TCP connection already stands, made by the kernel in the backlog; it is the TLS handshake
  // that needs the server to accept.
  TlsClient waiting(m_port);
  std::atomic<int> handshake{0};
  // The handshake blocks until the server accepts, so it has its own thread. Up to the join only
  // non-fatal checks are used: a return with the thread still running would end the whole program.
  std::thread client([&] { handshake = waiting.Handshake() ? 1 : -1; });
  int cycles = m_server.cycles.load();
  // Ten further cycles give the manager its chances to accept by mistake before the two checks
  // that it did not.
  EXPECT_TRUE(WaitUntil([&] { return m_server.cycles.load() >= cycles + 10; }));
  EXPECT_EQ(handshake.load(), 0);
  EXPECT_EQ(Sessions(), 4u);
  clients.front().reset();  // one session ends: accepting goes on
  client.join();
  EXPECT_EQ(handshake.load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 4; }));
}

TEST_F(LimitedTLSTest, SilentAndSlowClientsBeyondTheLimitDoNotKeepAGoodClientOut) {
  // Connections that have made no request: silent TCP (the handshake
  // waits), and a finished handshake with no request yet. At the limit they
  // make room, the handshaking ones first. The baseline is taken once the
  // worker runs (it makes its own descriptors with the first session).
  {
    // One full request makes the worker create its descriptors, and the block ends the client
    // before the baseline is taken.
    TlsClient warm(m_port);
    ASSERT_TRUE(warm.Handshake() && warm.Request());
  }
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  const int baseline = OpenDescriptors();
  std::vector<ScopedFd> silent;
  // Six silent connections are twice the limit, so the idle client and the good ones get in only
  // if silent ones are ended.
  for (int i = 0; i < 6; ++i) silent.emplace_back(LoopbackServer::ConnectTo(m_port));
  TlsClient idle(m_port);
  ASSERT_TRUE(idle.Handshake());
  // Each good client leaves before the next one comes, so each has to find room again for itself.
  for (int i = 0; i < 3; ++i) {
    TlsClient good(m_port);
    ASSERT_TRUE(good.Handshake()) << i;
    ASSERT_TRUE(good.Request()) << i;
  }
  EXPECT_TRUE(idle.Request());  // it was not evicted while handshaking ones were left
  // The silent ones that were accepted were ended to make room or by their
  // handshake budget; the rest wait in the backlog until they close.
  silent.clear();
  // After the silent clients have closed, only the idle session may remain. It has made its
  // request and is not ended to make room.
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 1; }, 10000));
  // Both ends of the idle client's connection are all that is left.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == baseline + 2; })) << OpenDescriptors() - baseline;
}

TEST_F(LimitedTLSTest, SilentTLSConnectionsDoNotStallAPlainListener) {
  // The handshake budget runs on the frozen test clock: were the handshake
  // run by the manager thread, it would never give up and nothing would be
  // accepted.
  CZBTestClock clock;
  const unsigned short plain = FreePort();
  // The second of the two slots. Without a limit of its own this listener must go on while the TLS
  // one is full of unfinished handshakes.
  ASSERT_EQ(m_server.HTTPStart(plain, ZB_AF_INET, false, 0), 0);
  std::vector<ScopedFd> silent;
  for (int i = 0; i < 3; ++i) silent.emplace_back(LoopbackServer::ConnectTo(m_port));
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 3; }));
  for (int i = 0; i < 5; ++i) {
    ScopedFd fd(LoopbackServer::ConnectTo(plain));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", false)));
    ASSERT_TRUE(ReadResponse(fd.Get()).complete) << i;
  }
  TlsClient good(m_port);  // at the limit: a silent one makes room
  ASSERT_TRUE(good.Handshake());
  ASSERT_TRUE(good.Request());
  // The rest end at the handshake budget.
  clock.Advance(HTTPS_SPAN_HANDSHAKE);
  m_server.GetManager()->Wake();
  for (ScopedFd& fd : silent) EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

TEST_F(LimitedTLSTest, ChunkedRequestToAHostThatDoesNotReadIsAnswered) {
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    s->GetCommandSend()->GetContent().AppendSTR("ignored");
    return s->HTTPDone(200);
  };
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("up"), Pattern(100000)));
  // Five uploads in turn against a limit of 3: a session left behind by each would use up the room
  // before the last one.
  for (int i = 0; i < 5; ++i) {  // more than the limit: none is left behind
    ChildProcess curl;
    ASSERT_TRUE(curl.Start({"curl", "-s", "--max-time", "10", "--cacert", ServerCA().CAFile(), "-H",
                            "Transfer-Encoding: chunked", "--data-binary", "@" + dir.File("up"),
                            "https://127.0.0.1:" + std::to_string(m_port) + "/ignore"}));
    ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
    EXPECT_EQ(curl.Output(), "ignored");
  }
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

// ---- Ending a server with sessions in every state ----

TEST_F(ServerTest, DeleteWithSessionsInEveryState) {
  CZBTestClock clock;  // keeps state 6 from ending by itself
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("page"), Pattern(4 << 20)));
  // Two megabytes of payload against clients that do not read, so the packet answer and the packet
  // stream are still sending when the server ends.
  FrameBuilder frames(25.0f, 1000, 2 << 20);
  PacketPtr big = frames.I();
  IZBHTTPPacket* queued = new IZBHTTPPacket();
  queued->SetPacket(big.get());
  const std::string body = Pattern(4 << 20);
  std::atomic<IZBNETHTTPSession*> takenOver{nullptr};

  m_server.onRequest = [&](IZBNETHTTPSession* s) -> int {
    std::string uri = s->GetCommandRecv()->GetURI();
    // All requests but one are kept. The exception leaves a session that only the library refers
    // to, so Delete has to end both sorts.
    if (uri != "/idle-lib") Keep(s);
    if (uri == "/hold" || uri == "/idle-lib") return 0;  // 16
    if (uri == "/chunked") return 0;                     // 11
    if (uri == "/status") {
      s->GetCommandSend()->GetContent().AppendDAT(body.data(), body.size());
      return s->HTTPDone(200);  // 3
    }
    if (uri == "/page") return s->HTTPDone(dir.File("page").c_str(), nullptr);  // 22
    if (uri == "/packet") return s->HTTPDone(big.get(), nullptr);               // 23
    if (uri == "/push") {
      s->HTTPPushStart("text/plain");
      CZBString data(body.substr(0, 100000).c_str());
      s->HTTPPush(data);
      return 0;  // 20
    }
    if (uri == "/stream") {
      s->HTTPPushPKTStart("application/octet-stream", 0, 0);
      // The same packet is queued four times. All the references the session takes must come back
      // when it closes, as the last check of the test shows.
      for (int i = 0; i < 4; ++i) s->HTTPPushPKT(queued);
      return 0;  // 21
    }
    if (uri == "/closing") {
      // Started and stopped with nothing pushed, so only the head goes out and the session waits
      // in its closing state, where the frozen clock holds it.
      s->HTTPPushStart("text/plain");
      return s->HTTPPushStop();  // 6
    }
    if (uri == "/mine") {
      takenOver = s;
      return ZB_E_TAKEN_OVER;
    }
    return s->HTTPDone(404);
  };
  struct Conn {
    const char* uri;
    unsigned int state;
  } conns[] = {
      {"/hold", HTTPS_REQUEST}, {"/idle-lib", HTTPS_REQUEST}, {"/chunked", HTTPS_RECV_BODY},
      {"/status", HTTPS_SEND},  {"/page", HTTPS_PAGE},        {"/packet", HTTPS_PACKET},
      {"/push", HTTPS_PUSH},    {"/stream", HTTPS_PUSH_PKT},  {"/closing", HTTPS_CLOSING},
      {"/mine", HTTPS_REQUEST}, {nullptr, HTTPS_RECV},
  };
  std::vector<ScopedFd> clients;
  for (const Conn& c : conns) {
    clients.emplace_back(Connect());
    // Small receive buffers and no reading keep the large answers from leaving, so their sessions
    // stay in the sending states.
    LoopbackServer::SetBuffers(clients.back().Get(), 4096, 0);
    // The client without a path sends nothing, so its session still waits for a request when the
    // server ends.
    if (!c.uri) continue;
    std::string request = std::string(c.uri) == "/chunked"
                              ? "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                              : Get(c.uri, true);
    ASSERT_TRUE(LoopbackServer::SendAll(clients.back().Get(), request));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m_keptLock);
    // Ten clients send a request and nine of those sessions are kept, since "/idle-lib" is not.
    // The silent client never reaches the handler.
    return m_kept.size() == 9;
  }));
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 10; }));  // all but the taken-over one

  // The numbers are noted before Delete, because they are compared with the open descriptors of
  // the process afterwards. The taken-over session is left out: its socket belongs to the host and
  // stays open.
  std::vector<unsigned long long> handles;
  {
    std::lock_guard<std::mutex> lock(m_keptLock);
    for (IZBNETHTTPSession* s : m_kept)
      if (s != takenOver.load()) handles.push_back(static_cast<IHTTPSessionS*>(s)->GetSocket()->GetSocket());
  }
  EXPECT_EQ(m_server.HTTPStop(m_port, ZB_AF_INET), 0);
  EXPECT_EQ(m_server.Delete(), 0);
  // Keeping a session must not keep its connection: Delete closes each descriptor although the
  // test still holds the references.
  for (unsigned long long handle : handles) EXPECT_FALSE(LoopbackServer::IsOpenFd(handle)) << handle;
  {
    std::lock_guard<std::mutex> lock(m_keptLock);
    for (IZBNETHTTPSession* s : m_kept)
      EXPECT_EQ(s->GetState(), s == takenOver.load() ? HTTPS_REQUEST : HTTPS_CLOSED);
  }
  // Connections without unread answer bytes see the close at once.
  for (size_t i : {0, 1, 2, 8, 10}) EXPECT_TRUE(LoopbackServer::WaitPeerClosed(clients[i].Get())) << i;
  // The host still holds sessions of the deleted server and ends them now.
  IZBNETHTTPSession* mine = takenOver.load();
  ASSERT_NE(mine, nullptr);
  // The taken-over session does not need the server any more: it accepts an answer and a close
  // after Delete.
  EXPECT_EQ(mine->HTTPDone(200), 0);
  mine->Close();
  // One reference remains after this, the one from Keep, and TearDown gives it back.
  EXPECT_EQ(mine->Release(), 1);  // the library's own reference, left to the host
  EXPECT_EQ(queued->Release(), 0);
}

}  // namespace
