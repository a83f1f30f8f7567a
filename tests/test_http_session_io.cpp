// Server session I/O on loopback: how answers end on the wire, large pages
// sent through a socket that keeps filling up, and requests that arrive
// while a session idles between requests.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DebugCatcher.h"
#include "HTTPManager.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"
#include "LoopbackServer.h"
#include "REZevu/ZBTime.h"
#include "TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server whose request handler a test sets while it runs.
class IOServer : public IZBNETHTTPServer {
 public:
  ~IOServer() override { Delete(); }

  void SetHandler(std::function<int(IZBNETHTTPSession*)> f) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_handler = std::move(f);
  }
  int OnHTTPRequest(IZBNETHTTPSession* s) override {
    std::function<int(IZBNETHTTPSession*)> f;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      f = m_handler;
    }
    return f ? f(s) : s->HTTPDone(404);
  }
  int OnWEBSRequest(IZBNETHTTPSession*, IZBHTTPSocket*) override { return ZB_E_UNSUPPORTED; }
  int OnRTSPRequest(IZBNETHTTPSession*, IZBHTTPSocket*) override { return ZB_E_UNSUPPORTED; }
  int OnPolling(unsigned int&) override { return 0; }

 private:
  std::mutex m_lock;
  std::function<int(IZBNETHTTPSession*)> m_handler;
};

class SessionIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_port = FreePort();
    ASSERT_EQ(m_server.Create(4, 0, 0), 0);
    ASSERT_EQ(m_server.HTTPStart(m_port, ZB_AF_INET, false, 0), 0);
    ASSERT_TRUE(m_debug.WaitFor("INETHTTPServer(IPv4:" + std::to_string(m_port) + ")---->Listen OK."));
  }
  void TearDown() override { m_server.Delete(); }

  int Connect() { return LoopbackServer::ConnectTo(m_port); }

  DebugCatcher m_debug;
  IOServer m_server;
  unsigned short m_port = 0;
};

// ---- How an answer ends ----

// An HTTP/1.0 client reads until the connection ends. With the clock frozen
// no timer can end it: the end of the answer has to.
TEST_F(SessionIOTest, ClosingAnswerEndsTheStreamWithoutATimer) {
  TempDir dir;
  const std::string page = Pattern(3 * 4096);
  ASSERT_TRUE(WriteBytes(dir.File("p.bin"), page));
  m_server.SetHandler([&](IZBNETHTTPSession* s) {
    if (std::string(s->GetCommandRecv()->GetURI()) == "/page")
      return s->HTTPDone(dir.File("p.bin").c_str(), nullptr);
    s->GetCommandSend()->GetContent() += "hello";
    return s->HTTPDone(200);
  });
  CZBTestClock clock;
  struct Row {
    const char* request;
    std::string body;
  } rows[] = {
      {"GET /hello HTTP/1.0\r\n\r\n", "hello"},
      {"GET /page HTTP/1.0\r\nHost: t\r\n\r\n", page},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.request));
    Response a = ReadResponse(fd.Get());
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.body, row.body);
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }

  // HTTP/1.0 with keep-alive and HTTP/1.1 keep the sending side for the next
  // request.
  for (const char* request :
       {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    SCOPED_TRACE(request);
    ScopedFd fd(Connect());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), request));
      Response a = ReadResponse(fd.Get());
      ASSERT_TRUE(a.complete) << i;
      EXPECT_EQ(a.body, "hello");
    }
  }
}

// ---- Pages ----

// A page much larger than the socket buffers, to a client that reads slowly
// at first, arrives whole and in order, and the pipelined request behind it
// is answered after it.
TEST_F(SessionIOTest, LargePageThroughAFullSocketKeepsThePipelinedRequest) {
  TempDir dir;
  const std::string page = Pattern(3 * 1024 * 1024 + 123);
  ASSERT_TRUE(WriteBytes(dir.File("big.bin"), page));
  m_server.SetHandler([&](IZBNETHTTPSession* s) {
    if (std::string(s->GetCommandRecv()->GetURI()) == "/big")
      return s->HTTPDone(dir.File("big.bin").c_str(), nullptr);
    s->GetCommandSend()->GetContent() += "after";
    return s->HTTPDone(200);
  });
  ScopedFd fd(Connect());
  LoopbackServer::SetBuffers(fd.Get(), 16384, 0);
  const std::string two =
      "GET /big HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), two));
  // The server fills both socket buffers before the client reads a byte.
  ASSERT_TRUE(LoopbackServer::WaitReadable(fd.Get(), 5000));
  Response a = ReadResponse(fd.Get());
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.head.find("HTTP/1.1 200"), 0u);
  EXPECT_TRUE(a.body == page) << "page differs, " << a.body.size() << " bytes";
  Response b = ReadResponse(fd.Get());
  ASSERT_TRUE(b.complete);
  EXPECT_EQ(b.body, "after");
}

// ---- Idle sessions ----

// A session that idles between requests gives its buffers back; a request
// that arrives in pieces across that idle time, or behind another one, still
// arrives whole.
TEST_F(SessionIOTest, RequestsSplitAcrossIdleTimesArriveWhole) {
  std::atomic<int> count{0};
  m_server.SetHandler([&](IZBNETHTTPSession* s) {
    int n = ++count;
    s->GetCommandSend()->GetContent().Append("%s#%d", s->GetCommandRecv()->GetURI(), n);
    return s->HTTPDone(200);
  });
  ScopedFd fd(Connect());
  const std::string first = "GET /a HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n";
  // The first request with the start of the second one behind it.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), first + second.substr(0, 10)));
  Response a = ReadResponse(fd.Get());
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.body, "/a#1");
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), second.substr(10)));
  Response b = ReadResponse(fd.Get());
  ASSERT_TRUE(b.complete);
  EXPECT_EQ(b.body, "/b#2");
  // Idle with nothing buffered, then a request in two pieces.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), first.substr(0, 7)));
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), first.substr(7)));
  Response c = ReadResponse(fd.Get());
  ASSERT_TRUE(c.complete);
  EXPECT_EQ(c.body, "/a#3");
}

}  // namespace
