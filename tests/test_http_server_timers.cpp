// The HTTP server's session timers on the test clock: idle and kept
// connections, the end-of-answer timers, a host that never answers, and a
// head that trickles in.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "HTTPManager.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "REZevu/ZBTime.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

class ServerClockTest : public ServerTest {
 protected:
  void SetUp() override {}
  void Advance(uint64_t ms) {
    m_clock.Advance(ms);
    m_server.Manager()->Wake();
  }
  // Two more polls of the session: the first one surely ran to its end
  // with the clock as it is now.
  void PollTwice(IHTTPSessionS* session) {
    for (int i = 0; i < 2; ++i) {
      unsigned long long polls = session->GetPollCount();
      m_server.Manager()->Wake();
      ASSERT_TRUE(WaitUntil([&] { return session->GetPollCount() > polls; }));
    }
  }
  CZBTestClock m_clock;
};

TEST_F(ServerClockTest, SilentConnectionClosedAfterThirtySeconds) {
  Start(ZB_AF_INET);
  ScopedFd fd(Connect());
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 1; }));
  Advance(29999);
  m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
  EXPECT_TRUE(ReadResponse(fd.Get()).complete);
  ScopedFd silent(Connect());
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 2; }));
  Advance(30000);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(silent.Get()));
}

TEST_F(ServerClockTest, KeptAnswerThenClosingAnswerEndsAfterItsLastByte) {
  Start(ZB_AF_INET);
  std::atomic<IZBNETHTTPSession*> session{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    if (!session.load()) Keep(s);
    session = s;
    return s->HTTPDone(200);
  };
  // A kept answer: the next request may come for 30 seconds. The second
  // one asks for the close: its 200 ends the connection after the last
  // byte (the local peer's long span is for answers still going out), and
  // a request sent after it finds the connection closed.
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
  ASSERT_TRUE(ReadResponse(fd.Get()).complete);
  ASSERT_TRUE(WaitUntil([&] { return session.load() && session.load()->GetState() == HTTPS_RECV; }));
  Advance(29999);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/second", false)));
  Response r = ReadResponse(fd.Get());
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(m_server.handled.load(), 2);
  LoopbackServer::SendAll(fd.Get(), Get("/third", true));  // may fail: the connection is gone
  EXPECT_FALSE(ReadResponse(fd.Get()).complete);
  EXPECT_EQ(m_server.handled.load(), 2);
}

TEST_F(ServerClockTest, AnswerTimersEndTheConnectionAtTheirSpan) {
  // A 200 the client does not read stalls in state 3 for the answer timer:
  // 3 s, ten minutes for a local peer (127.0.0.1; ::1 is not one).
  struct Row {
    int family;
    uint64_t span;
  } rows[] = {
      {ZB_AF_INET, HTTPS_SPAN_LOCAL},
      {ZB_AF_INET6, 3000},
  };
  const std::string body = Pattern(1 << 20);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.span);
    Start(row.family);
    std::atomic<IHTTPSessionS*> session{nullptr};
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      Keep(s);
      session = static_cast<IHTTPSessionS*>(s);
      s->GetCommandSend()->GetContent().AppendDAT(body.data(), body.size());
      return s->HTTPDone(200);
    };
    ScopedFd fd(Connect());
    LoopbackServer::SetBuffers(fd.Get(), 4096, 0);
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", false)));
    ASSERT_TRUE(WaitUntil([&] { return session.load() && session.load()->GetState() == HTTPS_SEND; }));
    // The answer stalls once the client's window is full: two passes that
    // bring the client nothing more sent nothing (progress would restart
    // the timer).
    ASSERT_TRUE(WaitUntil([&] {
      const size_t before = UnreadBytes(fd.Get());
      PollTwice(session.load());
      return before > 0 && UnreadBytes(fd.Get()) == before;
    }));
    m_clock.Advance(row.span - 1);
    PollTwice(session.load());
    EXPECT_EQ(session.load()->GetState(), HTTPS_SEND);
    EXPECT_EQ(Sessions(), 1u);
    Advance(1);
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    fd.Reset();  // the row's client goes before the tear-down counts descriptors
    TearDown();
  }
}

TEST_F(ServerClockTest, ClosingAnswerWaitsOnlyWhenTheClientMayStillSend) {
  // Whatever the status: a client that asked for the close and left nothing
  // unread sends nothing more, so the connection ends after the last byte.
  // One that may still send (bytes behind its request, or a kept request
  // whose answer closes) has its input read and dropped for 50 ms.
  struct Row {
    const char* name;
    int status;
    std::string request;
    bool waits;  // the closing state's 50 ms, or the end after the last byte
  } rows[] = {
      {"asked for the close", 404, Get("/", false), false},
      {"asked for the close, 200", 200, Get("/", false), false},
      {"asked for the close, 302", 302, Get("/", false), false},
      {"asked for the close, 401", 401, Get("/", false), false},
      {"HTTP/1.0", 404, "GET / HTTP/1.0\r\nHost: t\r\n\r\n", false},
      {"HTTP/1.0, 200", 200, "GET / HTTP/1.0\r\nHost: t\r\n\r\n", false},
      // Bytes behind the request: the client reads the answer before the
      // connection goes.
      {"bytes behind", 404, Get("/", false) + "GET /next HTTP/1.1\r\n", true},
      {"bytes behind, 200", 200, Get("/", false) + "GET /next HTTP/1.1\r\n", true},
      // A client that asked to keep the connection may send the next request.
      {"kept request", 404, Get("/", true), true},
      {"kept request, 302", 302, Get("/", true), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(ZB_AF_INET);
    std::atomic<IHTTPSessionS*> session{nullptr};
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      Keep(s);
      session = static_cast<IHTTPSessionS*>(s);
      if (row.status == 302) s->GetCommandSend()->SetLocation("/elsewhere");
      return s->HTTPDone(row.status);
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.request));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    if (row.waits) {
      // The client stays: its close or the timer ends the session.
      ASSERT_TRUE(WaitUntil([&] { return session.load() && session.load()->GetState() == HTTPS_CLOSING; }));
      EXPECT_EQ(Sessions(), 1u);
      m_clock.Advance(49);
      PollTwice(session.load());
      EXPECT_EQ(Sessions(), 1u);
      Advance(1);
    }
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    fd.Reset();
    TearDown();
  }
}

TEST_F(ServerClockTest, HostThatNeitherReadsNorAnswersIsEndedAfterTheBodySpan) {
  Start(ZB_AF_INET);
  m_server.onRequest = [](IZBNETHTTPSession*) { return 0; };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(
      fd.Get(), "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
  ASSERT_TRUE(WaitUntil([&] { return m_server.handled.load() == 1; }));
  const int server = LoopbackServer::PeerFd(fd.Get());
  ASSERT_GE(server, 0);
  Advance(HTTPS_SPAN_BODY - 1);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "lo\r\n"));  // progress restarts the span
  ASSERT_TRUE(WaitUntil([&] { return ServerHasReadAll(fd.Get(), server); }));
  Advance(HTTPS_SPAN_BODY - 1);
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
  const int server = LoopbackServer::PeerFd(fd.Get());
  ASSERT_GE(server, 0);
  // One byte a second: each is read, yet the head's 30 seconds run from
  // its first byte. A byte is read once the server has acknowledged it and
  // holds nothing unread.
  const std::string request = Get("/slow", true);
  ASSERT_GT(request.size(), 31u);
  for (size_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), request.substr(i, 1)));
    ASSERT_TRUE(WaitUntil([&] { return ServerHasReadAll(fd.Get(), server); }));
    Advance(1000);
  }
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(m_server.handled.load(), 0);
  // The session's end says why: out of time while waiting for the request.
  EXPECT_TRUE(m_debug.WaitFor("---->end in state request, result " + std::to_string(ZB_E_TIMEOUT)));
}

// A kept connection that has waited HTTPS_SPAN_PARK parks without its
// session, still counted among the server's sessions, and goes on as the
// session would have: its next request (same connection, same id; it parks
// again later), its idle deadline with the session's end line, the client's
// close, the drain, and the server's delete. A session the host holds does
// not park.
TEST_F(ServerClockTest, KeptConnectionParksAndGoesOnAsItsSession) {
  enum End { kRequest, kDeadline, kClientClose, kDrain, kDelete, kHostHolds };
  const struct Row {
    const char* name;
    End end;
  } rows[] = {
      {"next request", kRequest}, {"idle deadline", kDeadline}, {"client closes", kClientClose},
      {"drain", kDrain},          {"server deleted", kDelete},  {"host holds the session", kHostHolds},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(ZB_AF_INET);
    m_debug.Clear();
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      if (row.end == kHostHolds) Keep(s);
      s->GetCommandSend()->GetContent().AppendSTR(std::to_string(s->GetID()).c_str());
      return s->HTTPDone(200);
    };
    INETHTTPManager* manager = m_server.Manager();
    // One pass of the worker after the one that answered.
    auto settle = [&] {
      const unsigned long long polls = manager->GetPollCount();
      manager->Wake();
      return WaitUntil([&] { return manager->GetPollCount() > polls; });
    };
    auto parks = [&] {
      if (!settle()) return false;
      Advance(HTTPS_SPAN_PARK);
      return WaitUntil([&] { return manager->GetParkedCount() == 1; });
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
    const Response first = ReadResponse(fd.Get());
    ASSERT_TRUE(first.complete);
    if (row.end == kHostHolds) {
      ASSERT_TRUE(settle());
      Advance(HTTPS_SPAN_PARK);
      ASSERT_TRUE(settle());
      EXPECT_EQ(manager->GetParkedCount(), 0u);
      // It waits for its deadline or its socket, not on every pass: a few
      // of the manager's cycles see no poll of it.
      const unsigned long long polls = manager->GetPollCount();
      const int cycles = m_server.cycles.load();
      ASSERT_TRUE(WaitUntil([&] { return m_server.cycles.load() >= cycles + 5; }));
      EXPECT_LT(manager->GetPollCount() - polls, 3u);
      fd.Reset();
      TearDown();
      continue;
    }
    ASSERT_TRUE(parks());
    EXPECT_EQ(Sessions(), 1u);
    switch (row.end) {
      case kRequest: {
        ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/next", true)));
        const Response next = ReadResponse(fd.Get());
        ASSERT_TRUE(next.complete);
        EXPECT_EQ(next.body, first.body);
        EXPECT_EQ(manager->GetParkedCount(), 0u);
        EXPECT_TRUE(parks());
        fd.Reset();
        break;
      }
      case kDeadline:
        Advance(HTTPS_SPAN_HEAD - HTTPS_SPAN_PARK);
        EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
        EXPECT_TRUE(m_debug.WaitFor("IHTTPSessionS(" + first.body + ")---->end in state request, result " +
                                    std::to_string(ZB_E_TIMEOUT)));
        break;
      case kClientClose:
        fd.Reset();
        break;
      case kDrain:
        EXPECT_EQ(m_server.HTTPDrain(0), ZB_OK);
        EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
        break;
      case kDelete:
        m_server.Delete();
        EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
        EXPECT_LE(LoopbackServer::FdCount(), m_baseline);
        m_baseline = -1;
        break;
      default:
        break;
    }
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    fd.Reset();
    TearDown();
  }
}

}  // namespace
