// The HTTP server over TLS on loopback: curl with keep-alive, and a TLS
// listener's session limit against silent, slow and good clients.
#include <openssl/ssl.h>
#ifndef _WIN32
#include <sys/time.h>
#endif

#include <atomic>
#include <memory>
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
#include "REZevu/ZBTime.h"
#include "TempDir.h"
#include "TestCA.h"
#include "TestNet.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

// One CA for the whole program: the process's TLS server context reads the
// certificate once, when the first HTTPS listener starts.
const TestCA& ServerCA() {
  static TestCA ca;
  static bool set =
      ca.IsReady() && DEDOVIzerSetSSLFiles(ca.ServerCert().c_str(), ca.ServerKey().c_str()) == 0;
  (void)set;
  return ca;
}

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

// A TLS client on a blocking loopback connection; it checks no certificate.
class TlsClient {
 public:
  explicit TlsClient(unsigned short port) : m_fd(LoopbackServer::ConnectTo(port)) {
#ifdef _WIN32
    SockSetOpt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, 10000);  // Winsock takes milliseconds
#else
    timeval bound{10, 0};
    setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
#endif
    m_ctx = SSL_CTX_new(TLS_client_method());
    m_ssl = m_ctx ? SSL_new(m_ctx) : nullptr;
    if (m_ssl) SSL_set_fd(m_ssl, m_fd.Get());
  }
  ~TlsClient() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  int Fd() const {
    return m_fd.Get();
  }
  bool Handshake() {
    return m_ssl && SSL_connect(m_ssl) == 1;
  }
  // One kept-alive GET; true once an answer head and its empty body came.
  bool Request() {
    const std::string get = Get("/", true);
    if (!m_ssl || SSL_write(m_ssl, get.data(), static_cast<int>(get.size())) <= 0) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(m_ssl, &c, 1) == 1) head.push_back(c);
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
    ASSERT_TRUE(ServerCA().IsReady());
    m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
    ASSERT_EQ(m_server.Create(2, 0, 0), 0);
    ASSERT_EQ(m_server.HTTPStart(m_port, ZB_AF_INET, true, 3), 0);
  }
  size_t Sessions() { return m_server.GetManager()->GetSessionCount(); }

  DebugCatcher m_debug;
  TestServer m_server;
  unsigned short m_port = FreePort();
};

TEST_F(LimitedTLSTest, SessionLimitPausesAcceptingWhenEveryClientMadeARequest) {
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int i = 0; i < 4; ++i) {  // the limit and one more are accepted
    clients.push_back(std::make_unique<TlsClient>(m_port));
    ASSERT_TRUE(clients.back()->Handshake()) << i;
    ASSERT_TRUE(clients.back()->Request()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 4; }));

  TlsClient waiting(m_port);
  std::atomic<int> handshake{0};
  std::thread client([&] { handshake = waiting.Handshake() ? 1 : -1; });
  int cycles = m_server.cycles.load();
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
