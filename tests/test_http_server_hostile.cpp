// The HTTP server against hostile and careless clients on loopback: bad
// request heads, resets mid-answer, and chunked bodies that nobody reads.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "TempDir.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

// ---- Bad input ----

TEST_F(ServerTest, BadRequestHeadsEndTheConnectionWithoutAnswer) {
  // Each head must be dropped before it becomes a request: the session ends, the client receives
  // no byte, and the handler's counter is still 0 after the last row.
  std::atomic<int> requests{0};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    ++requests;
    return s->HTTPDone(200);
  };
  // The second row is sized to the byte: the request line takes 16 bytes and "X-Big: " 7, so 16384
  // - 23 letters bring it to 16384 with no end of head. The first row goes beyond that with 17408
  // letters.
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
    // An empty string means the connection ended before even one byte of an answer came.
    EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 1), "");
  }
  EXPECT_EQ(requests.load(), 0);
}

// Covers an answer sent from memory (/status) and one sent from a file (/page). At 4 MiB each, the
// client resets after reading only a small part.
TEST_F(ServerTest, ClientResetMidAnswerEndsOnlyItsSession) {
  TempDir dir;
  const std::string big = Pattern(4 << 20);
  ASSERT_TRUE(WriteBytes(dir.File("page"), big));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string uri = s->GetCommandRecv()->GetURI();
    if (uri == "/page") return s->HTTPDone(dir.File("page").c_str(), nullptr);
    // Any other URI gets just the first two bytes of the pattern, which the closing /small request
    // compares.
    s->GetCommandSend()->GetContent().AppendDAT(big.data(), uri == "/status" ? big.size() : 2);
    return s->HTTPDone(200);
  };
  for (const char* uri : {"/status", "/page"}) {
    SCOPED_TRACE(uri);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get(uri, true)));
    EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 1000).size(), 1000u);
    // Release gives up ownership first, so the ScopedFd does not close the same descriptor number
    // a second time.
    LoopbackServer::CloseReset(fd.Release());
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  }
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/small", true)));
  EXPECT_EQ(ReadResponse(fd.Get()).body, big.substr(0, 2));
}

// ---- Unread bodies ----

// A chunked upload whose body the host never reads: the answer goes out,
// then the connection ends, whatever the chunks hold.
TEST_F(ServerTest, AnswerWithoutReadingAChunkedBodyGoesOutAndEnds) {
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    s->GetCommandSend()->GetContent().AppendSTR("ignored");
    return s->HTTPDone(200);
  };
  // In order: a complete body, an invalid chunk size, a chunk of hex 400 (1024) bytes that breaks
  // off after 15, and no body at all.
  const char* bodies[] = {"5\r\nhello\r\n0\r\n\r\n", "zz\r\nnot a size\r\n", "400\r\nstops mid-chunk", ""};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(
        fd.Get(), std::string("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n") + body));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body, "ignored");
    // The connection cannot be reused, since unread body bytes would be taken for the start of the
    // next request.
    EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0 && LoopbackServer::FdCount() == m_baseline; }))
      << Sessions() << " sessions, " << LoopbackServer::FdCount() - m_baseline << " descriptors more";
}

TEST_F(ServerTest, ClientThatLeavesAnUnreadBodyFreesItsSession) {
  m_server.onRequest = [](IZBNETHTTPSession*) { return 0; };  // neither reads nor answers
  // Each client announces a 5-byte chunk, sends 3 bytes and disconnects when fd goes out of scope.
  for (int i = 0; i < 20; ++i) {
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(
        fd.Get(), "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
  }
  // Has to come first: the session count may also be 0 before the server has picked up the
  // connections, and the next wait would then pass too early.
  EXPECT_TRUE(WaitUntil([&] { return m_server.handled.load() == 20; }));
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0 && LoopbackServer::FdCount() == m_baseline; }))
      << Sessions() << " sessions, " << LoopbackServer::FdCount() - m_baseline << " descriptors more";
}

}  // namespace
