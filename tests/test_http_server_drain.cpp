// The server's graceful stop on the test clock: the listeners close at once,
// a kept connection's next answer ends it, a request in flight is still
// answered, a stream runs to the deadline and then ends with its closing
// delimiter, and whatever is left ends there.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "REZevu/ZBTime.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

class DrainTest : public ServerTest {
 protected:
  void SetUp() override {
    Start(ZB_AF_INET);
    // "/stream" starts a multipart push the test feeds; "/slow" waits for
    // the test's answer (or none); anything else is answered at once.
    m_server.onRequest = [this](IZBNETHTTPSession* s) {
      const std::string uri = s->GetCommandRecv()->GetURI();
      if (uri == "/stream") {
        Keep(s);
        EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
        m_stream = s;
        return 0;
      }
      if (uri == "/slow") {
        Keep(s);
        IZBNETHTTPSession* none = nullptr;
        if (!m_slow.compare_exchange_strong(none, s)) m_never = s;
        return 0;
      }
      return s->HTTPDone(200);
    };
  }
  void Advance(uint64_t ms) {
    m_clock.Advance(ms);
    m_server.Manager()->Wake();
  }
  static bool Push(IZBNETHTTPSession* s, const std::string& text) {
    CZBString data;
    data.AppendSTR(text.c_str());
    return s->HTTPPush(data, "text/plain", "B") == 0;
  }

  CZBTestClock m_clock;
  std::atomic<IZBNETHTTPSession*> m_stream{nullptr};
  std::atomic<IZBNETHTTPSession*> m_slow{nullptr};
  std::atomic<IZBNETHTTPSession*> m_never{nullptr};
};

TEST_F(DrainTest, KeptConnectionStreamAndRequestsInFlight) {
  ScopedFd kept(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(kept.Get(), Get("/", true)));
  Response first = ReadResponse(kept.Get());
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.head.find("Connection: close"), std::string::npos);
  ScopedFd stream(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(stream.Get(), Get("/stream", true)));
  ASSERT_FALSE(LoopbackServer::RecvUntil(stream.Get(), "\r\n\r\n").empty());
  ASSERT_TRUE(WaitUntil([&] { return m_stream.load() != nullptr; }));
  ScopedFd slow(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(slow.Get(), Get("/slow", true)));
  ASSERT_TRUE(WaitUntil([&] { return m_slow.load() != nullptr; }));
  ScopedFd never(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(never.Get(), Get("/slow", true)));
  ASSERT_TRUE(WaitUntil([&] { return m_never.load() != nullptr; }));

  ASSERT_EQ(m_server.HTTPDrain(5000), ZB_OK);
  // The listener is closed at once (under Wine a connect may still get
  // through for a moment after the close: the next one is refused).
  EXPECT_TRUE(WaitUntil([&] { return !ScopedFd(Connect()).IsValid(); }));
  // The stream goes on.
  ASSERT_TRUE(Push(m_stream, "before the deadline"));
  EXPECT_FALSE(LoopbackServer::RecvUntil(stream.Get(), "before the deadline").empty());
  // A request in flight is answered, and its connection ends after it.
  ASSERT_EQ(m_slow.load()->HTTPDone(200), 0);
  Response answered = ReadResponse(slow.Get());
  EXPECT_EQ(answered.status, 200);
  EXPECT_NE(answered.head.find("Connection: close"), std::string::npos) << answered.head;
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(slow.Get()));
  // So is the kept connection's next request.
  ASSERT_TRUE(LoopbackServer::SendAll(kept.Get(), Get("/", true)));
  Response last = ReadResponse(kept.Get());
  EXPECT_EQ(last.status, 200);
  EXPECT_NE(last.head.find("Connection: close"), std::string::npos) << last.head;
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(kept.Get()));

  Advance(4999);
  ASSERT_TRUE(Push(m_stream, "just before"));
  EXPECT_FALSE(LoopbackServer::RecvUntil(stream.Get(), "just before").empty());
  EXPECT_FALSE(LoopbackServer::WaitReadable(never.Get(), 50));
  // At the deadline the stream's closing delimiter goes out and it ends;
  // the request nobody answered ends too.
  Advance(1);
  EXPECT_FALSE(LoopbackServer::RecvUntil(stream.Get(), "\r\n--B--\r\n").empty());
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(stream.Get()));
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(never.Get()));
  CZBString late;
  EXPECT_EQ(m_stream.load()->HTTPPush(late), ZB_E_STATE);
  // Each session waits for its client's close, and then none is left.
  for (ScopedFd* fd : {&kept, &stream, &slow, &never}) fd->Reset();
  EXPECT_TRUE(WaitUntil([&] { return m_server.HTTPSessions() == 0; }));
}

// One listener drains; the other goes on serving kept connections.
TEST_F(DrainTest, OneListenerOfTwo) {
  const unsigned short other = FreePort();
  ASSERT_EQ(m_server.HTTPStart(other, ZB_AF_INET, false, 0), ZB_OK);
  ASSERT_TRUE(m_debug.WaitFor(ListenLine(other)));
  EXPECT_EQ(m_server.HTTPDrain(1000, FreePort(), ZB_AF_INET), ZB_E_NOT_FOUND);
  ScopedFd there(LoopbackServer::ConnectTo(other));
  ASSERT_TRUE(LoopbackServer::SendAll(there.Get(), Get("/", true)));
  ASSERT_EQ(ReadResponse(there.Get()).status, 200);
  ASSERT_EQ(m_server.HTTPDrain(1000, other, ZB_AF_INET), ZB_OK);
  EXPECT_FALSE(ScopedFd(LoopbackServer::ConnectTo(other)).IsValid());
  ASSERT_TRUE(LoopbackServer::SendAll(there.Get(), Get("/", true)));
  EXPECT_NE(ReadResponse(there.Get()).head.find("Connection: close"), std::string::npos);
  ScopedFd here(Connect());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(LoopbackServer::SendAll(here.Get(), Get("/", true)));
    Response r = ReadResponse(here.Get());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.head.find("Connection: close"), std::string::npos) << r.head;
  }
  EXPECT_EQ(m_server.HTTPStop(m_port, ZB_AF_INET), ZB_OK);
}

}  // namespace
