// Listeners behind a load balancer: the PROXY protocol header on a plain and
// a TLS listener (the client's address for the host, the socket and the
// local-peer rule; bad and missing headers), a listener without the option
// meeting such a header, and listening sockets that share a port.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DEDovIzerSSL.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "ProxyHeaders.h"
#include "REZevu/ZBError.h"
#include "ServerCA.h"
#include "TestCA.h"
#include "TestServer.h"
#include "TlsClient.h"
#include "Wait.h"

namespace {

using namespace proxyheaders;

// The session's peer as the host sees it, and as the session's socket (the
// one a WebSocket or tunnel takes over) gives it.
struct Seen {
  std::string session;
  std::string socket;
  bool local = false;
};

std::string Text(const CZBSocketAddress& address) {
  char text[ZB_ADDRSTRLEN];
  return address.ToString(text);
}

// A ServerTest with a second listener that reads PROXY headers; the handler
// notes the peer of each request and answers 200.
class ProxyListenerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    IZBNETHTTPServer::ListenOptions options;
    options.proxyProtocol = true;
    m_proxyPort = FreePort();
    ASSERT_EQ(m_server.HTTPStartEx(nullptr, m_proxyPort, ZB_AF_INET, false, 0, options), ZB_OK);
    ASSERT_TRUE(m_debug.WaitFor(ListenLine(m_proxyPort)));
    m_server.onRequest = [this](IZBNETHTTPSession* s) {
      Note(s);
      return s->HTTPDone(200);
    };
  }
  void TearDown() override {
    m_server.HTTPStop(m_proxyPort, ZB_AF_INET);
    ServerTest::TearDown();
  }
  void Note(IZBNETHTTPSession* s) {
    Seen seen;
    seen.session = Text(s->GetAddressP());
    CZBSocketAddress address;
    IHTTPSessionS* server = static_cast<IHTTPSessionS*>(s);
    if (server->GetSocket() && server->GetSocket()->GetAddressP(address)) seen.socket = Text(address);
    seen.local = server->IsLocalPeer();
    std::lock_guard<std::mutex> lock(m_seenLock);
    m_seen.push_back(seen);
  }
  Seen Last() {
    std::lock_guard<std::mutex> lock(m_seenLock);
    return m_seen.empty() ? Seen() : m_seen.back();
  }

  unsigned short m_proxyPort = 0;
  std::mutex m_seenLock;
  std::vector<Seen> m_seen;
};

// Headers as balancers write them, each replayed whole with the request in
// the same write, and byte by byte: the host, the socket and the local-peer
// rule see the client the header names; a header without addresses (v1
// UNKNOWN, the v2 LOCAL command of a health check) leaves the connection's.
TEST_F(ProxyListenerTest, TheHostSeesTheClientTheHeaderNames) {
  const std::string addr6 = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                            Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) +
                            Be16(40000) + Be16(8080);
  const std::string addr4 = Bytes({203, 0, 113, 9, 127, 0, 0, 1}) + Be16(51000) + Be16(80);
  struct Case {
    const char* name;
    std::string header;
    std::string peer;  // "" : the connection's own (127.0.0.1)
    bool local;
  } cases[] = {
      {"haproxy v2", kHaproxyV2, "127.0.0.2:40001", false},
      {"haproxy v2 with TLVs", kHaproxyV2Tlvs, "127.0.0.2:40002", false},
      {"curl v1", kCurlV1, "127.0.0.2:40003", false},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40004 80\r\n", "[2001:db8::7]:40004", false},
      {"v1 naming this machine", "PROXY TCP4 127.0.0.1 127.0.0.1 40005 80\r\n", "127.0.0.1:40005", true},
      {"v2 TCP4", V2(0x21, 0x11, addr4), "203.0.113.9:51000", false},
      {"v2 TCP6 with a TLV", V2(0x21, 0x21, addr6 + Tlv(0x02, "cam.example")), "[2001:db8::1]:40000", false},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "", true},
      {"v2 LOCAL", V2(0x20, 0x00, ""), "", true},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
      ScopedFd fd(LoopbackServer::ConnectTo(m_proxyPort));
      ASSERT_TRUE(fd.IsValid());
      const std::string wire = c.header + Get("/", true);
      if (bytewise) {
        for (char b : wire) ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), std::string(1, b)));
      } else {
        ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), wire));
      }
      Response r = ReadResponse(fd.Get());
      ASSERT_TRUE(r.complete);
      EXPECT_EQ(r.status, 200);
      Seen seen = Last();
      if (c.peer.empty()) {
        EXPECT_EQ(seen.session.rfind("127.0.0.1:", 0), 0u) << seen.session;
      } else {
        EXPECT_EQ(seen.session, c.peer);
      }
      EXPECT_EQ(seen.socket, seen.session);
      EXPECT_EQ(seen.local, c.local);
      // The kept connection's next request has no header of its own.
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/again", true)));
      EXPECT_EQ(ReadResponse(fd.Get()).status, 200);
    }
  }
}

// A connection without a valid header is closed without an answer, and
// its debug line says why; nothing reaches the host.
TEST_F(ProxyListenerTest, BadOrMissingHeadersCloseTheConnection) {
  struct Case {
    const char* name;
    std::string wire;
    const char* line;
  } cases[] = {
      {"a request without a header", Get("/", true), "PROXY header:"},
      {"v1 with a bad port", "PROXY TCP4 1.2.3.4 5.6.7.8 70000 80\r\n" + Get("/", true), "PROXY header:"},
      {"v2 with a wrong version", Signature() + std::string("\x31\x11\x00\x00", 4) + Get("/", true),
       "PROXY header:"},
      {"v2 longer than the reader takes", Signature() + std::string("\x21\x11\x7f\xff", 4), "PROXY header:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_debug.Clear();
    ScopedFd fd(LoopbackServer::ConnectTo(m_proxyPort));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), c.wire));
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    EXPECT_TRUE(m_debug.WaitFor(c.line));
    EXPECT_TRUE(m_debug.WaitFor("end in state PROXY header"));
  }
  EXPECT_EQ(m_server.handled.load(), 0);
}

// A listener that did not ask for the header answers a request that starts
// with one 400 and closes, for both versions (v2 starts with the blank
// lines the parser would otherwise skip).
TEST_F(ServerTest, AHeaderOnAListenerWithoutTheOptionIsABadRequest) {
  m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  for (const std::string& header : {kHaproxyV2, kCurlV1, Signature()}) {
    for (bool split : {false, true}) {
      ScopedFd fd(Connect());
      const std::string wire = header + Get("/", true);
      // Split: the first four bytes (the v2 signature's blank lines, or
      // "PROX") reach the server alone and are read before the rest comes.
      if (split) {
        ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), wire.substr(0, 4)));
        // The server's end exists once the listener has accepted it.
        ASSERT_TRUE(WaitUntil([&] {
          const int server = LoopbackServer::PeerFd(fd.Get());
          return server >= 0 && ServerHasReadAll(fd.Get(), server);
        }));
      }
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), split ? wire.substr(4) : wire));
      Response r = ReadResponse(fd.Get());
      EXPECT_EQ(r.status, 400) << (split ? "split" : "whole");
      EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    }
  }
  EXPECT_EQ(m_server.handled.load(), 0);
  // Blank lines before an ordinary request are still skipped.
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "\r\n" + Get("/", false)));
  EXPECT_EQ(ReadResponse(fd.Get()).status, 200);
}

// On a TLS listener the header comes before the handshake: the reader takes
// only the header's bytes, so the ClientHello behind it in the same write
// reaches the handshake whole.
TEST_F(ProxyListenerTest, TLSBehindTheHeader) {
  ASSERT_TRUE(ServerCA().IsReady());
  IZBNETHTTPServer::ListenOptions options;
  options.proxyProtocol = true;
  const unsigned short port = FreePort();
  ASSERT_EQ(m_server.HTTPStartEx("127.0.0.1", port, ZB_AF_INET, true, 0, options), ZB_OK);
  ASSERT_TRUE(m_debug.WaitFor(ListenLine(port)));
  for (const std::string& header : {kHaproxyV2Tlvs, kCurlV1}) {
    TlsClient client(port);
    ASSERT_TRUE(LoopbackServer::SendAll(client.Fd(), header));
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.Request("/"));
    EXPECT_EQ(Last().session.rfind("127.0.0.2:4000", 0), 0u) << Last().session;
    EXPECT_EQ(Last().socket, Last().session);
  }
  {
    // A failed handshake's debug line names the client behind the header.
    ScopedFd fd(LoopbackServer::ConnectTo(port));
    ASSERT_TRUE(
        LoopbackServer::SendAll(fd.Get(), kCurlV1 + std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9)));
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    EXPECT_TRUE(m_debug.WaitFor("TLS handshake with 127.0.0.2:40003"));
  }
  {
    // Without the header the handshake's bytes are a bad header.
    TlsClient client(port);
    EXPECT_FALSE(client.Handshake());
    EXPECT_TRUE(m_debug.WaitFor("PROXY header:"));
  }
  EXPECT_EQ(m_server.HTTPStop(port, ZB_AF_INET), ZB_OK);
}

// Two servers listen on one port when both ask to share it; the system
// spreads the connections over them. One that does not ask is refused.
TEST(HTTPServerReusePort, TwoServersShareAPort) {
  DebugCatcher debug;
  TestServer one;
  TestServer two;
  TestServer third;
  for (TestServer* s : {&one, &two, &third}) ASSERT_EQ(s->Create(1, 0, 0), 0);
  std::atomic<int> servedOne{0};
  std::atomic<int> servedTwo{0};
  one.onRequest = [&](IZBNETHTTPSession* s) {
    ++servedOne;
    return s->HTTPDone(200);
  };
  two.onRequest = [&](IZBNETHTTPSession* s) {
    ++servedTwo;
    return s->HTTPDone(200);
  };
  IZBNETHTTPServer::ListenOptions options;
  options.reusePort = true;
  const unsigned short port = FreePort();
#ifdef _WIN32
  EXPECT_EQ(one.HTTPStartEx(nullptr, port, ZB_AF_INET, false, 0, options), ZB_E_UNSUPPORTED);
  EXPECT_NE(std::string(ZBErrorReason()).find("SO_REUSEPORT"), std::string::npos);
#else
  ASSERT_EQ(one.HTTPStartEx(nullptr, port, ZB_AF_INET, false, 0, options), ZB_OK);
  ASSERT_EQ(two.HTTPStartEx(nullptr, port, ZB_AF_INET, false, 0, options), ZB_OK);
  EXPECT_EQ(third.HTTPStart(port, ZB_AF_INET, false, 0), ZB_E_FAILED);
  for (int i = 0; i < 64 && (servedOne == 0 || servedTwo == 0); ++i) {
    ScopedFd fd(LoopbackServer::ConnectTo(port));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", false)));
    EXPECT_EQ(ReadResponse(fd.Get()).status, 200);
  }
  EXPECT_GT(servedOne.load(), 0);
  EXPECT_GT(servedTwo.load(), 0);
  // One stops: the other takes every new connection.
  ASSERT_EQ(one.HTTPStop(port, ZB_AF_INET), ZB_OK);
  const int before = servedTwo;
  for (int i = 0; i < 8; ++i) {
    ScopedFd fd(LoopbackServer::ConnectTo(port));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", false)));
    EXPECT_EQ(ReadResponse(fd.Get()).status, 200);
  }
  EXPECT_EQ(servedTwo - before, 8);
#endif
  one.onRequest.Clear();
  two.onRequest.Clear();
}

}  // namespace
