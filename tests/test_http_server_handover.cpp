// The HTTP server handing connections over on loopback: a session the host
// takes over, RTSP tunnel requests and WebSocket upgrades.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// The host keeps the session from inside its request handler and returns ZB_E_TAKEN_OVER. The
// session then drops out of the server's count, and its answer goes out only because the test
// calls OnPolling itself.
TEST_F(ServerTest, TakenOverSessionIsDrivenByTheHost) {
  std::atomic<IZBNETHTTPSession*> session{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    // This reference keeps the session usable after the handler returns. The library's own
    // reference is left to the host as well, hence two Release calls at the end, returning 1 and
    // then 0.
    s->AddRef();
    session = s;
    return ZB_E_TAKEN_OVER;
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/mine", true)));
  ASSERT_TRUE(WaitUntil([&] { return session.load() != nullptr; }));
  IZBNETHTTPSession* s = session.load();
  // Wait until the server has let go of the session before touching it, so that the server and the
  // test don't work on it at once.
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(s->GetState(), HTTPS_REQUEST);
  s->GetCommandSend()->GetContent().AppendSTR("host answer");
  ASSERT_EQ(s->HTTPDone(200), 0);
  // The answer needs a second thread because ReadResponse waits on this one. The five-second limit
  // lets join return even if the session never leaves HTTPS_SEND.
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
  EXPECT_EQ(s->Release(), 1);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

TEST_F(ServerTest, TunnelRequestsHandOverTheConnection) {
  std::mutex lock;
  std::vector<IZBHTTPSocket*> sockets;
  std::vector<std::string> bodies;
  m_server.onRtsp = [&](IZBNETHTTPSession* s, IZBHTTPSocket* socket) {
    // The handler runs outside the test's thread, so the lock covers both vectors here and while
    // the test polls their size.
    std::lock_guard<std::mutex> guard(lock);
    // Without its own reference the host could not use the socket once the session is gone.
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
  // The body announces 32767 bytes but only two follow, so the handover must happen without
  // waiting for the full length.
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
    for (IZBHTTPSocket* socket : sockets) {
      CZBString text("RTSP/1.0 200 OK\r\n\r\n");
      EXPECT_GT(socket->Send(text, 1000), 0);
    }
  }
  EXPECT_EQ(LoopbackServer::RecvUntil(get.Get(), "\r\n\r\n"), "RTSP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(LoopbackServer::RecvUntil(post.Get(), "\r\n\r\n"), "RTSP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(std::find(bodies.begin(), bodies.end(), "AB") != bodies.end() ||
              std::find(bodies.begin(), bodies.end(), "") != bodies.end());
  // Each Release returns 0, so the host held the last reference. Only after that is the connection
  // expected to close.
  for (IZBHTTPSocket* socket : sockets) EXPECT_EQ(socket->Release(), 0);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(get.Get()));
}

TEST_F(ServerTest, WebSocketUpgradeGoesToTheHost) {
  // One row per outcome: version 13 accepted gives 101, version 13 declined by the host gives its
  // plain 200, and version 8 gives 426 with websCalls still 0.
  struct Row {
    const char* version;
    int hostResult;
    bool hostCalled;
    const char* answer;  // start of the first answer
  } rows[] = {
      {"13", 0, true, "HTTP/1.1 101 Switching Protocols\r\n"},
      {"13", ZB_E_KEEP_HTTP, true, "HTTP/1.1 200 "},
      {"8", 0, false, "HTTP/1.1 426 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    std::atomic<IZBHTTPSocket*> kept{nullptr};
    // All rows share one server, so the count starts again for each.
    m_server.websCalls = 0;
    m_server.onWebs = [&](IZBNETHTTPSession* s, IZBHTTPSocket* ws) {
      if (row.hostResult == ZB_E_KEEP_HTTP) {
        // Declining the upgrade means answering over HTTP here. The socket is not kept, so kept
        // stays null.
        EXPECT_EQ(s->HTTPDone(200), 0);
        return row.hostResult;
      }
      ws->AddRef();
      EXPECT_GT(ws->Accept(200, "", nullptr, 1000), 0);
      // Stored after Accept, so a non-null pointer tells the test that the 101 has already been
      // sent.
      kept = ws;
      return row.hostResult;
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(
        fd.Get(), Get("/chat", true,
                      std::string("Upgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") +
                          "Sec-WebSocket-Version: " + row.version + "\r\n")));
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    // rfind from position 0 matches only at the start, so 0 means the answer begins with the
    // expected text.
    EXPECT_EQ(head.rfind(row.answer, 0), 0u) << head;
    EXPECT_EQ(m_server.websCalls.load(), row.hostCalled ? 1 : 0);
    if (row.hostCalled && row.hostResult != ZB_E_KEEP_HTTP) {
      // The 101 goes out inside the host's call; the session gives up the
      // connection when the call returns.
      ASSERT_TRUE(WaitUntil([&] { return kept.load() != nullptr && Sessions() == 0; }));
      EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
      CZBString data("raw bytes");
      // Send adds no WebSocket framing: nine characters go in and the client reads the same nine
      // bytes.
      EXPECT_EQ(kept.load()->Send(data, 1000), 9);
      EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 9), "raw bytes");
      EXPECT_EQ(kept.load()->Release(), 0);
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    } else if (row.hostResult == ZB_E_KEEP_HTTP) {
      // Set before the second request goes out on the same connection, which must still be served
      // as HTTP.
      m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/next", true)));  // still an HTTP session
      EXPECT_TRUE(ReadResponse(fd.Get()).complete);
    } else {
      // A refused version ends the connection after the 426, and the debug line names the version
      // received.
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
      EXPECT_TRUE(m_debug.Contains("Invalid WEBSocket Version( version = 8)"));
    }
  }
}

}  // namespace
