// The HTTP server over TLS on loopback: curl with keep-alive, and a TLS
// listener's session limit against silent, slow and good clients.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "DEDovIzerSSL.h"
#include "DebugCatcher.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBSharedBytes.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBTime.h"
#include "ServerCA.h"
#include "TempDir.h"
#include "TestCA.h"
#include "TestNet.h"
#include "TestServer.h"
#include "TlsClient.h"
#include "Wait.h"

namespace {

TEST(HTTPSServer, CurlOverTLSWithKeepAlive) {
  SKIP_WITHOUT_PROGRAM("curl");
  const TestCA& ca = ServerCA();
  ASSERT_TRUE(ca.IsReady());
  DebugCatcher debug;
  TestServer server;
  std::atomic<bool> sawSSL{false};
  server.onRequest = [&](IZBNETHTTPSession* s) {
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
  ASSERT_TRUE(curl.Start({"curl", "-sv", "--cacert", ca.CAFile(), base + "/one", base + "/two"}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  EXPECT_NE(curl.Output().find("/one"), std::string::npos);
  EXPECT_NE(curl.Output().find("/two"), std::string::npos);
  EXPECT_NE(curl.Output().find("Re-using existing connection"), std::string::npos);
  EXPECT_TRUE(sawSSL);
}

// Shared blocks over TLS, where no gathered write exists: written block by
// block, with copied pushes between them, and each viewer reads them whole.
TEST(HTTPSServer, SharedPushesReachATLSViewer) {
  ASSERT_TRUE(ServerCA().IsReady());
  DebugCatcher debug;
  TestServer server;
  std::mutex lock;
  std::vector<IZBNETHTTPSession*> sessions;
  server.onRequest = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
    s->AddRef();
    std::lock_guard<std::mutex> guard(lock);
    sessions.push_back(s);
    return 0;
  };
  unsigned short port = FreePort();
  ASSERT_EQ(server.Create(1, 0, 0), 0);
  ASSERT_EQ(server.HTTPStart(port, ZB_AF_INET, true, 0), 0);
  ASSERT_TRUE(debug.WaitFor(ListenLine(port)));
  TlsClient viewers[2] = {TlsClient(port), TlsClient(port)};
  for (TlsClient& viewer : viewers) ASSERT_TRUE(viewer.Handshake() && viewer.StartStream("/push"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return sessions.size() == 2;
  }));
  const std::string big = Pattern(30000);
  CZBRef<CZBSharedBytes> block = ZBAdopt(CZBSharedBytes::Create(big.data(), big.size()));
  ASSERT_TRUE(block);
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    const std::string copied = "copied " + std::to_string(i);
    for (IZBNETHTTPSession* s : sessions) {
      CZBString data(copied.c_str());
      ASSERT_EQ(s->HTTPPushShared(block.Get(), "image/jpeg", "B"), 0);
      ASSERT_EQ(s->HTTPPush(data), 0);
    }
    expected += std::string(i == 0 ? "" : "\r\n") +
                "--B\r\nContent-Type: image/jpeg\r\nContent-Length: 30000\r\n\r\n" + big + copied;
  }
  for (TlsClient& viewer : viewers) EXPECT_EQ(viewer.ReadCount(expected.size()), expected);
  EXPECT_TRUE(WaitUntil([&] { return block->GetRef() == 1; }));
  for (IZBNETHTTPSession* s : sessions) {
    EXPECT_EQ(s->HTTPPushStop(), 0);
    s->Release();
  }
  for (TlsClient& viewer : viewers) EXPECT_TRUE(viewer.WaitClosed());
}

// A server with a TLS listener of session limit 3. GET /stream starts a
// push stream that runs until the test stops it (StopStreams).
class LimitedTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ServerCA().IsReady());
    m_server.onRequest = [this](IZBNETHTTPSession* s) {
      if (std::string(s->GetCommandRecv()->GetURI()) != "/stream") return s->HTTPDone(200);
      int r = s->HTTPPushStart("multipart/x-mixed-replace; boundary=B");
      if (r == ZB_OK) {
        std::lock_guard<std::mutex> lock(m_streamLock);
        s->AddRef();
        m_streams.push_back(s);
      }
      return r;
    };
    ASSERT_EQ(m_server.Create(2, 0, 0), 0);
    ASSERT_EQ(m_server.HTTPStart(m_port, ZB_AF_INET, true, 3), 0);
  }
  void TearDown() override {
    StopStreams(SIZE_MAX);
    m_server.onRequest.Clear();
  }
  size_t Sessions() { return m_server.GetManager()->GetSessionCount(); }
  // Serves one client and waits until its session has ended with every
  // descriptor it took (the worker makes its own with the first session);
  // then the descriptors open.
  int Baseline() {
    int server = -1;
    std::string connection;
    {
      TlsClient warm(m_port);
      EXPECT_TRUE(warm.Handshake() && warm.Request());
      server = LoopbackServer::PeerFd(warm.Fd());
      connection = LoopbackServer::ConnectionOf(server);
    }
    EXPECT_TRUE(
        WaitUntil([&] { return Sessions() == 0 && LoopbackServer::ConnectionOf(server) != connection; }));
    return LoopbackServer::FdCount();
  }
  // Ends the first n streams the host runs.
  void StopStreams(size_t n) {
    std::lock_guard<std::mutex> lock(m_streamLock);
    for (size_t i = 0; i < n && !m_streams.empty(); ++i) {
      m_streams.front()->HTTPPushStop();
      m_streams.front()->Release();
      m_streams.erase(m_streams.begin());
    }
  }

  DebugCatcher m_debug;
  TestServer m_server;
  unsigned short m_port = FreePort();
  std::mutex m_streamLock;
  std::vector<IZBNETHTTPSession*> m_streams;  // one reference each; guarded by m_streamLock
};

// The listener at its limit (limit + 1 live sessions) and one more client,
// by what the live sessions are doing: a session that is not busy with a
// request makes room (the oldest of them, where the order is known);
// streaming sessions cannot, and the new connection is refused at once
// rather than left in the backlog, until a stream ends.
TEST_F(LimitedTLSTest, NewClientAtTheLimitIsServedOrRefusedAtOnce) {
  enum Fill { kKeptIdle, kKeptParked, kNoRequestYet, kHandshaking, kStreaming };
  struct Row {
    const char* name;
    Fill fill;
    bool oldestGoes;  // the first filler is the one that makes room
  };
  const Row rows[] = {
      {"kept connections idle between requests", kKeptIdle, true},
      // Parked without their sessions, they stay listed in their order.
      {"kept connections parked between requests", kKeptParked, true},
      // Which one goes is not pinned: the worker marks a handshake done
      // just after its last flight went out, so for a moment the youngest
      // may still count as handshaking, and young handshakes go first.
      {"handshakes done, no request yet", kNoRequestYet, false},
      {"handshakes that sent a ClientHello and stopped", kHandshaking, false},
      {"streams", kStreaming, false},
  };
  const int baseline = Baseline();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_debug.Clear();
    std::vector<std::unique_ptr<TlsClient>> fillers;
    for (int i = 0; i < 4; ++i) {
      fillers.push_back(std::make_unique<TlsClient>(m_port));
      TlsClient& c = *fillers.back();
      switch (row.fill) {
        case kKeptIdle:
          ASSERT_TRUE(c.Handshake() && c.Request()) << i;
          break;
        case kKeptParked:
          ASSERT_TRUE(c.Handshake() && c.Request()) << i;
          ASSERT_TRUE(WaitUntil([&] { return m_server.GetManager()->GetParkedCount() == size_t(i) + 1; }));
          break;
        case kNoRequestYet:
          // The server's session tickets follow its end of the handshake.
          ASSERT_TRUE(c.Handshake() && LoopbackServer::WaitReadable(c.Fd(), 5000)) << i;
          break;
        case kHandshaking:
          ASSERT_TRUE(c.SendHello()) << i;
          break;
        case kStreaming:
          ASSERT_TRUE(c.Handshake() && c.StartStream("/stream")) << i;
          break;
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return Sessions() == 4; }));

    if (row.fill != kStreaming) {
      TlsClient good(m_port);
      ASSERT_TRUE(good.Handshake());
      ASSERT_TRUE(good.Request());
      // One filler made room; the count stays at the limit + 1.
      if (row.oldestGoes) {
        EXPECT_TRUE(fillers.front()->WaitClosed());
      }
      EXPECT_TRUE(WaitUntil([&] { return Sessions() == 4; })) << Sessions();
      EXPECT_TRUE(good.Request());  // the new session is not taken for the next one
    } else {
      // The server closes it without a word (an accepted one would wait
      // for the ClientHello instead).
      TlsClient refused(m_port);
      EXPECT_TRUE(refused.WaitRefused());
      EXPECT_GT(m_server.GetManager()->GetRefused(), 0u);
      EXPECT_TRUE(m_debug.WaitFor("Session limit 3 reached: new connections are refused."));
      EXPECT_EQ(Sessions(), 4u);
      StopStreams(1);
      fillers.front().reset();
      EXPECT_TRUE(m_debug.WaitFor("Room for new connections again (limit 3)."));
      TlsClient good(m_port);
      ASSERT_TRUE(good.Handshake());
      EXPECT_TRUE(good.Request());
    }
    StopStreams(SIZE_MAX);
    fillers.clear();
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0 && LoopbackServer::FdCount() <= baseline; }, 10000))
        << Sessions() << " sessions, " << LoopbackServer::FdCount() - baseline << " descriptors over";
  }
}

TEST_F(LimitedTLSTest, IdleListenersMakeNoAcceptCall) {
  // One listener, then a plain and a TLS one, with no client: the
  // manager's cycles go on (the host's cadence), but a listener accepts
  // only when its socket is readable.
  INETHTTPManager* manager = m_server.GetManager();
  auto idle = [&] {
    const unsigned long long calls = manager->GetAcceptCalls();
    const int cycles = m_server.cycles.load();
    EXPECT_TRUE(WaitUntil([&] { return m_server.cycles.load() >= cycles + 20; }));
    return manager->GetAcceptCalls() - calls;
  };
  EXPECT_EQ(idle(), 0u);
  const unsigned short plain = FreePort();
  ASSERT_EQ(m_server.HTTPStart(plain, ZB_AF_INET, false, 0), 0);
  EXPECT_EQ(idle(), 0u);
  {
    ScopedFd fd(LoopbackServer::ConnectTo(plain));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", false)));
    ASSERT_TRUE(ReadResponse(fd.Get()).complete);
    TlsClient tls(m_port);
    ASSERT_TRUE(tls.Handshake() && tls.Request());
  }
  EXPECT_GT(manager->GetAcceptCalls(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(idle(), 0u);
  // The one left still accepts when a client comes.
  ASSERT_EQ(m_server.HTTPStop(plain, ZB_AF_INET), 0);
  {
    TlsClient tls(m_port);
    ASSERT_TRUE(tls.Handshake() && tls.Request());
  }
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(idle(), 0u);
}

TEST_F(LimitedTLSTest, ClosingAnswerEndsWithTheClosingAlert) {
  // Whether the connection closes after the last byte (the client asked for
  // the close) or lingers (a kept request whose answer closes), the client
  // reads the answer and then the closing alert, not a bare end.
  struct Row {
    int status;
    bool keepAlive;
  } rows[] = {{200, false}, {404, false}, {302, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      if (row.status == 302) s->GetCommandSend()->SetLocation("/elsewhere");
      return s->HTTPDone(row.status);
    };
    TlsClient tls(m_port);
    ASSERT_TRUE(tls.Handshake());
    const std::string head = tls.Exchange(Get("/", row.keepAlive));
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(row.status) + " ", 0), 0u) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    bool alert = false;
    EXPECT_TRUE(tls.WaitClosed(5000, &alert));
    EXPECT_TRUE(alert);
  }
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

// An answer whose last bytes fill the socket leaves no room for the closing
// alert at once: it goes when the client has read on, before the end, and
// every client reads it after the whole body (answer sizes vary where the
// last record meets a full socket).
TEST_F(LimitedTLSTest, ClosingAlertWaitsForRoomAfterAFullSocket) {
  std::atomic<size_t> size{0};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    IZBHTTPSocket* socket = static_cast<IHTTPSessionS*>(s)->GetSocket();
    EXPECT_EQ(CZBSocket::SetBuffers(socket->GetSocket(), 0, 4096), 0);
    s->GetCommandSend()->GetContent().AppendSTR(Pattern(size.load()).c_str());
    return s->HTTPDone(200);
  };
  for (size_t n = 30000; n < 30000 + 16 * 997; n += 997) {
    SCOPED_TRACE(n);
    size = n;
    TlsClient tls(m_port);
    LoopbackServer::SetBuffers(tls.Fd(), 16384, 0);
    ASSERT_TRUE(tls.Handshake());
    ASSERT_FALSE(tls.Exchange(Get("/", false)).empty());
    EXPECT_EQ(tls.ReadCount(n).size(), n);
    bool alert = false;
    EXPECT_TRUE(tls.WaitClosed(5000, &alert));
    EXPECT_TRUE(alert);
  }
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

TEST_F(LimitedTLSTest, SilentAndSlowClientsBeyondTheLimitDoNotKeepAGoodClientOut) {
  // Connections that have made no request: silent TCP (the handshake
  // waits), and a finished handshake with no request yet. At the limit they
  // make room, the handshaking ones first. The baseline is taken once the
  // worker runs (it makes its own descriptors with the first session).
  // A session leaves the list before it closes its socket: the baseline
  // waits for the warm connection's server end too.
  int server = -1;
  std::string connection;
  {
    TlsClient warm(m_port);
    ASSERT_TRUE(warm.Handshake() && warm.Request());
    server = LoopbackServer::PeerFd(warm.Fd());
    connection = LoopbackServer::ConnectionOf(server);
    ASSERT_FALSE(connection.empty());
  }
  ASSERT_TRUE(
      WaitUntil([&] { return Sessions() == 0 && LoopbackServer::ConnectionOf(server) != connection; }));
  const int baseline = LoopbackServer::FdCount();
  std::vector<ScopedFd> silent;
  for (int i = 0; i < 6; ++i) silent.emplace_back(LoopbackServer::ConnectTo(m_port));
  TlsClient idle(m_port);
  ASSERT_TRUE(idle.Handshake());
  for (int i = 0; i < 3; ++i) {
    TlsClient good(m_port);
    ASSERT_TRUE(good.Handshake()) << i;
    ASSERT_TRUE(good.Request()) << i;
  }
  EXPECT_TRUE(idle.Request());  // it was not evicted while handshaking ones were left
  // The silent ones that were accepted were ended to make room or by their
  // handshake budget; the rest wait in the backlog until they close.
  silent.clear();
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 1; }, 10000));
  // Both ends of the idle client's connection are all that is left.
  EXPECT_TRUE(WaitUntil([&] { return LoopbackServer::FdCount() == baseline + 2; }))
      << LoopbackServer::FdCount() - baseline;
}

TEST_F(LimitedTLSTest, SilentTLSConnectionsDoNotStallAPlainListener) {
  // The handshake budget runs on the frozen test clock: were the handshake
  // run by the manager thread, it would never give up and nothing would be
  // accepted.
  CZBTestClock clock;
  const unsigned short plain = FreePort();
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

TEST_F(LimitedTLSTest, ChunkedRequestFromCurlToAHostThatDoesNotReadIsAnswered) {
  SKIP_WITHOUT_PROGRAM("curl");
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    s->GetCommandSend()->GetContent().AppendSTR("ignored");
    return s->HTTPDone(200);
  };
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("up"), Pattern(100000)));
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

}  // namespace
