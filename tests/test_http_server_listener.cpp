// The HTTP server object and its listeners on loopback: create, start,
// stop and delete, accepting (also without descriptors to spare), how the
// manager waits, idle sessions, and a server deleted with sessions in every
// state.
#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DebugCatcher.h"
#include "FrameBuilder.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "REZevu/ZBTime.h"
#include "TempDir.h"
#include "TestNet.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

// ---- Server object and listeners ----

// A listener on one local address takes connections there and nowhere
// else; HTTPStop knows it by port and family as any other.
TEST(HTTPServerObject, StartOnOneAddress) {
  DebugCatcher debug;
  TestServer server;
  unsigned short port = FreePort();
  EXPECT_EQ(server.HTTPStartOn("127.0.0.2", port, ZB_AF_INET, false, 0), ZB_E_STATE);
  ASSERT_EQ(server.Create(4, 0, 0), 0);
  for (const char* bad : {"localhost", "127.0.0.2:80", "1.2.3", "[::1"})
    EXPECT_EQ(server.HTTPStartOn(bad, port, ZB_AF_INET, false, 0), ZB_E_BAD_ADDRESS) << bad;
  ASSERT_EQ(server.HTTPStartOn("127.0.0.2", port, ZB_AF_INET6, false, 0), 0);  // the address's family
  EXPECT_EQ(server.HTTPStartOn("127.0.0.3", port, ZB_AF_INET, false, 0), ZB_E_EXISTS);
  ASSERT_TRUE(debug.WaitFor(ListenLine(port)));
  ScopedFd there(LoopbackServer::ConnectToAddress("127.0.0.2", port));
  EXPECT_TRUE(there.IsValid());
  ScopedFd elsewhere(LoopbackServer::ConnectToAddress("127.0.0.1", port));
  EXPECT_FALSE(elsewhere.IsValid());
  // An empty address is every address, as HTTPStart.
  ASSERT_EQ(server.HTTPStop(port, ZB_AF_INET), 0);
  ASSERT_EQ(server.HTTPStartOn("", port, ZB_AF_INET, false, 0), 0);
  ScopedFd any(LoopbackServer::ConnectToAddress("127.0.0.1", port));
  EXPECT_TRUE(any.IsValid());
  ASSERT_EQ(server.HTTPStop(port, ZB_AF_INET), 0);
  // IPv6 loopback, bracketed or not, where the machine has it.
  if (server.HTTPStartOn("[::1]", port, ZB_AF_INET, false, 0) == 0) {
    ScopedFd v6(LoopbackServer::ConnectToAddress("::1", port));
    EXPECT_TRUE(v6.IsValid());
    EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET6), 0);
  }
  EXPECT_EQ(server.Delete(), 0);
}

TEST(HTTPServerObject, CreateStartStopDelete) {
  DebugCatcher debug;
  TestServer server;
  unsigned short port = FreePort();
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_STATE);
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET), ZB_E_STATE);

  ASSERT_EQ(server.Create(3, 0, 0), 0);
  EXPECT_EQ(server.Create(3, 0, 0), ZB_E_STATE);
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), 0);
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_EXISTS);
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET6, false, 0), 0);
  EXPECT_EQ(server.HTTPStart(0, ZB_AF_INET, false, 0), 0);  // takes a slot, never opens
  EXPECT_EQ(server.HTTPStart(port + 1, ZB_AF_INET, false, 0), ZB_E_NO_ROOM);
  EXPECT_EQ(server.HTTPStop(port + 1, ZB_AF_INET), ZB_E_NOT_FOUND);
  ASSERT_TRUE(debug.WaitFor(ListenLine(port)));
  ASSERT_TRUE(debug.WaitFor(ListenLine(port, ZB_AF_INET6)));
  ScopedFd c4(LoopbackServer::ConnectTo(port, ZB_AF_INET));
  ScopedFd c6(LoopbackServer::ConnectTo(port, ZB_AF_INET6));
  EXPECT_TRUE(c4.IsValid());
  EXPECT_TRUE(c6.IsValid());

  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET6), 0);
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET6), ZB_E_NOT_FOUND);
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET6, false, 0), 0);  // a stopped port starts again

  EXPECT_EQ(server.Delete(), 0);
  EXPECT_EQ(server.GetManager(), nullptr);
  EXPECT_FALSE(ScopedFd(LoopbackServer::ConnectTo(port, ZB_AF_INET)).IsValid());
  EXPECT_EQ(server.Delete(), 0);
  EXPECT_EQ(server.Create(0, 0, 0), 0);  // again, without listener slots
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_NO_ROOM);
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET), ZB_E_STATE);
}

TEST(HTTPServerObject, StartOnATakenPortFailsAndLeavesNoListener) {
  DebugCatcher debug;
  auto taken = std::make_unique<LoopbackServer>();  // the port is in use
  const unsigned short port = taken->Port();
  TestServer server;
  ASSERT_EQ(server.Create(1, 0, 0), 0);
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_FAILED);
  EXPECT_TRUE(debug.Contains("INETHTTPServer(IPv4:" + std::to_string(port) + ")---->Listen Fail."));
  EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET), ZB_E_NOT_FOUND);  // the slot is free again
  taken.reset();
  EXPECT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_OK);
  EXPECT_TRUE(debug.Contains(ListenLine(port)));
}

TEST(HTTPServerObject, ConnectionsAndStartsEndALongManagerWait) {
  // The host stretches every manager wait to a minute: a listener started
  // meanwhile and each new connection must end the wait themselves.
  DebugCatcher debug;
  TestServer server;
  server.hostWait = 60000;
  server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  ASSERT_EQ(server.Create(1, 0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return server.cycles.load() > 0; }));  // now in a long wait
  unsigned short port = FreePort();
  ASSERT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), 0);
  ASSERT_TRUE(debug.WaitFor(ListenLine(port)));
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

#ifndef _WIN32
// The manager thread runs as batch work; the workers it starts at the first
// connection serve requests under the process's own policy, not the batch
// class the starting thread had.
TEST_F(ServerTest, WorkersStartedByTheManagerAreNotBatchWork) {
  std::atomic<int> policy{-1};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    int own = -1;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &own, &param) == 0) policy = own;
    return s->HTTPDone(200);
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", false)));
  ASSERT_TRUE(ReadResponse(fd.Get()).complete);
  EXPECT_EQ(policy.load(), SCHED_OTHER);
}
#endif

// ---- Accepting ----

TEST_F(ServerTest, ThousandConnectionsLeaveNoDescriptorBehind) {
  m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  const int before = m_baseline;  // the workers' own descriptors exist from here on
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
  ScopedFd last(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(last.Get(), Get("/", true)));
  EXPECT_TRUE(ReadResponse(last.Get()).complete);
  last.Reset();
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0 && LoopbackServer::FdCount() == before; }, 10000))
      << Sessions() << " sessions, " << LoopbackServer::FdCount() << " descriptors, " << before << " before";
}

TEST_F(ServerTest, ConnectionPendingWithoutDescriptorsIsRetriedNotSpun) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no per-process descriptor limit to lower, so accept cannot be made to run "
                  "out of descriptors";
#elif defined(__SANITIZE_ADDRESS__)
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
#ifndef _WIN32
  ScopedFd fd(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(fd.IsValid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    NoNewSockets none;  // until the connection is to be served
    ASSERT_TRUE(none.IsActive());
    // The connection waits in the backlog while accept fails: the manager
    // pauses between attempts (its wait is not 0 cycle after cycle).
    ASSERT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_server.cycles.load() > 0; }));
    const int cycles = m_server.cycles.load() + 1;  // the cycle that meets the connection first
    ASSERT_TRUE(WaitUntil([&] { return m_server.cycles.load() > cycles; }));
    m_server.lowestOffered = UINT_MAX;
    const int from = m_server.cycles.load();
    ASSERT_TRUE(WaitUntil([&] { return m_server.cycles.load() >= from + 20; }));
    EXPECT_GE(m_server.lowestOffered.load(), 10u);
  }
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
  EXPECT_TRUE(ReadResponse(fd.Get()).complete);
#endif
}

// ---- Scheduling ----

TEST_F(ServerTest, IdleConnectionsAreNotPolledPerRequest) {
  const int kIdle = 2000;
#ifndef _WIN32  // Windows has no per-process descriptor limit
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t needed = 2 * kIdle + 256;
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < needed) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
#endif

  std::atomic<IHTTPSessionS*> active{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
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
      ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(Sessions()) > i - 32; }, 20000));
    }
  }
  INETHTTPManager* manager = m_server.Manager();
  // A session is called once when it is attached; idle ones not again.
  ASSERT_TRUE(WaitUntil(
      [&] { return static_cast<int>(Sessions()) == kIdle && manager->GetPollCount() >= kIdle; }, 20000));
  const unsigned long long before = manager->GetPollCount();

  ScopedFd fd(Connect());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
    ASSERT_TRUE(ReadResponse(fd.Get()).complete) << i;
  }
  ASSERT_NE(active.load(), nullptr);
  const unsigned long long idlePolls = manager->GetPollCount() - before - active.load()->GetPollCount();
  EXPECT_LT(idlePolls, 100u) << "idle sessions were polled for the active connection's requests";
}

// ---- Ending a server with sessions in every state ----

TEST_F(ServerTest, DeleteWithSessionsInEveryState) {
  CZBTestClock clock;  // keeps state 6 from ending by itself
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("page"), Pattern(4 << 20)));
  FrameBuilder frames(25.0f, 1000, 2 << 20);
  PacketPtr big = frames.I();
  IZBHTTPPacket* queued = new IZBHTTPPacket();
  queued->SetPacket(big.get());
  const std::string body = Pattern(4 << 20);
  std::atomic<IZBNETHTTPSession*> takenOver{nullptr};

  m_server.onRequest = [&](IZBNETHTTPSession* s) -> int {
    std::string uri = s->GetCommandRecv()->GetURI();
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
      for (int i = 0; i < 4; ++i) s->HTTPPushPKT(queued);
      return 0;  // 21
    }
    if (uri == "/closing") {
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
    LoopbackServer::SetBuffers(clients.back().Get(), 4096, 0);
    if (!c.uri) continue;
    std::string request = std::string(c.uri) == "/chunked"
                              ? "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                              : Get(c.uri, true);
    ASSERT_TRUE(LoopbackServer::SendAll(clients.back().Get(), request));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m_keptLock);
    return m_kept.size() == 9;
  }));
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 10; }));  // all but the taken-over one

  std::vector<unsigned long long> handles;
  {
    std::lock_guard<std::mutex> lock(m_keptLock);
    for (IZBNETHTTPSession* s : m_kept)
      if (s != takenOver.load()) handles.push_back(static_cast<IHTTPSessionS*>(s)->GetSocket()->GetSocket());
  }
  EXPECT_EQ(m_server.HTTPStop(m_port, ZB_AF_INET), 0);
  EXPECT_EQ(m_server.Delete(), 0);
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
  EXPECT_EQ(mine->HTTPDone(200), 0);
  mine->Close();
  EXPECT_EQ(mine->Release(), 1);  // the library's own reference, left to the host
  EXPECT_EQ(queued->Release(), 0);
}

}  // namespace
