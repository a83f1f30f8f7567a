// The library's HTTP message: head items taken from received heads, the
// fixed order of built head lines, the response head and Reset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "IZBNETHTTPCommand.h"

namespace {

// Parses "GET / HTTP/1.1" followed by the given head lines.
void Receive(IZBNETHTTPCommand& m, const std::string& lines) {
  // Callers end each of their own lines with CRLF; the CRLF added here is the blank line that
  // closes the head. The target sent is /ws.
  std::string text = "GET /ws HTTP/1.1\r\n" + lines + "\r\n";
  // ParseRequest returns the bytes it took, so equality with the text size means that the head was
  // complete and nothing was left over. A fatal assertion leaves only this helper, so the calling
  // test still goes on after a failure here.
  ASSERT_EQ(m.ParseRequest(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. The
// content pointer is handed on, and null stands for a message without a body.
std::string Response(IZBNETHTTPCommand& m, CZBString* content = nullptr) {
  CZBString head;
  EXPECT_EQ(m.BuildResponse(&head, content), ZB_OK);
  return std::string(head.GetData(), head.GetLength());
}

// The rows pin how a value is cut out of its line: spaces after the colon are skipped, a tab is
// not, trailing spaces stay, and only the first colon divides. "X-Blank:   " is empty after the
// skip, so it is not stored at all.
TEST(IZBNETHTTPCommand, HeadItemsFromReceivedLines) {
  struct {
    const char* line;
    const char* name;
    const char* value;  // null: not stored
  } cases[] = {
      {"Upgrade: websocket", "Upgrade", "websocket"},
      {"X-Spaces:   v", "X-Spaces", "v"},
      {"X-Tab:\tv", "X-Tab", "\tv"},
      {"X-Trailing: v  ", "X-Trailing", "v  "},
      {"X-Empty:", "X-Empty", nullptr},
      {"X-Blank:   ", "X-Blank", nullptr},
      {"X-Colon: a: b", "X-Colon", "a: b"},
      {"NoColon", "NoColon", nullptr},
      {"Host: h", "Host", nullptr},          // a base field, not an item
      {"Cookie: sid=1", "Cookie", nullptr},  // the cookie, not an item
      {"Sec-WebSocket-Version: 13", "Sec-WebSocket-Version", "13"},
  };
  for (const auto& c : cases) {
    // A fresh message for each row, so an item left by one row cannot answer the lookup of the
    // next.
    IZBNETHTTPCommand m;
    Receive(m, std::string(c.line) + "\r\n");
    const char* got = m.GetHeadItem(c.name);
    // EXPECT_STREQ also takes a null pointer, so an item that is missing by mistake is reported
    // with its line and does not crash the test.
    if (c.value) {
      EXPECT_STREQ(got, c.value) << c.line;
    } else {
      EXPECT_EQ(got, nullptr) << c.line;
    }
  }
}

// The cookie is trimmed at both ends, unlike a head item, which keeps its trailing spaces, and its
// lower-case name is still recognised. IsWEBSocket ignores case in the value too.
TEST(IZBNETHTTPCommand, ReceivedCookieHostAndWebSocket) {
  IZBNETHTTPCommand m;
  Receive(m,
          "Host: cam\r\n"
          "cookie:  sid=1; lang=en \r\n"
          "Upgrade: WebSocket\r\n"
          "X-Twice: 1\r\n"
          "X-Twice: 2\r\n");
  EXPECT_STREQ(m.GetHost(), "cam");
  EXPECT_STREQ(m.GetCookie(), "sid=1; lang=en");
  EXPECT_TRUE(m.IsWEBSocket());
  // When a name comes twice the first value stays and the later one is ignored.
  EXPECT_STREQ(m.GetHeadItem("X-Twice"), "1");
  EXPECT_EQ(m.GetHeadItem(""), nullptr);
  EXPECT_EQ(m.GetHeadItem(nullptr), nullptr);

  // Names are stored as received; a lookup that differs only in case still
  // finds them, an exact match first.
  IZBNETHTTPCommand lower;
  // The two key lines differ only in case and are held as two items. That is why each exact lookup
  // below gives its own value, k1 or k2, while "Upgrade" falls back to the stored "upgrade".
  Receive(lower, "upgrade: websocket\r\nsec-websocket-key: k1\r\nSec-WebSocket-Key: k2\r\n");
  EXPECT_STREQ(lower.GetHeadItem("upgrade"), "websocket");
  EXPECT_STREQ(lower.GetHeadItem("Upgrade"), "websocket");
  EXPECT_TRUE(lower.IsWEBSocket());
  EXPECT_STREQ(lower.GetHeadItem("sec-websocket-key"), "k1");
  EXPECT_STREQ(lower.GetHeadItem("Sec-WebSocket-Key"), "k2");

  IZBNETHTTPCommand other;
  Receive(other, "Upgrade: h2c\r\n");
  EXPECT_FALSE(other.IsWEBSocket());
}

// An item needs a non-empty name and a non-empty value. The names carry their own ": " here
// because the built head writes name and value back to back.
TEST(IZBNETHTTPCommand, SetHeadItemRules) {
  IZBNETHTTPCommand m;
  EXPECT_FALSE(m.SetHeadItem(nullptr, "v"));
  EXPECT_FALSE(m.SetHeadItem("", "v"));
  EXPECT_FALSE(m.SetHeadItem("X-A: ", nullptr));
  EXPECT_FALSE(m.SetHeadItem("X-A: ", ""));
  EXPECT_EQ(m.GetHeadItem("X-A: "), nullptr);
  EXPECT_TRUE(m.SetHeadItem("X-A: ", "first"));
  const char* kept = m.GetHeadItem("X-A: ");
  // Setting a name again reports success but changes nothing. The pointer read before stays the
  // current one, so a caller that holds it does not lose its text.
  EXPECT_TRUE(m.SetHeadItem("X-A: ", "second"));
  EXPECT_STREQ(m.GetHeadItem("X-A: "), "first");
  EXPECT_EQ(m.GetHeadItem("X-A: "), kept);
}

// Without further settings the head says close and forbids caching; SetCached(true) removes both
// cache lines and SetKeepAlive(true) turns the connection line. The same message is built twice,
// so building does not use it up.
TEST(IZBNETHTTPCommand, MinimalResponseHead) {
  IZBNETHTTPCommand m;
  m.SetProtocol("HTTP/1.1");
  m.SetStatus(200);
  EXPECT_EQ(Response(m),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nPragma: no-cache\r\nCache-Control: no-store\r\n\r\n");
  m.SetCached(true);
  m.SetKeepAlive(true);
  m.SetStatus(404);
  EXPECT_EQ(Response(m), "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\n\r\n");

  CZBString head;
  // A build needs somewhere to write and a protocol. The second refusal must leave the caller's
  // string empty, not half filled.
  EXPECT_EQ(m.BuildResponse(nullptr, nullptr), ZB_E_FAILED);
  IZBNETHTTPCommand noprotocol;
  EXPECT_EQ(noprotocol.BuildResponse(&head, nullptr), ZB_E_FAILED);
  EXPECT_EQ(head.GetLength(), 0u);
}

TEST(IZBNETHTTPCommand, EveryLineInItsPlace) {
  IZBNETHTTPCommand m;
  // Received items: the name has no colon, so name and value run together.
  Receive(m, "X-Recv: r\r\n");
  m.SetProtocol("HTTP/1.1");
  m.SetStatus(401);
  m.SetServerName("srv");
  m.SetMIMEVersion("1.0");
  m.SetHost("h");
  m.SetKeepAlive(true);
  m.SetLocation("/l");
  m.SetAuthorization("Basic x");
  m.SetWWWAuthenticate(0, "Digest a");
  m.SetWWWAuthenticate(1, "Basic b");
  m.SetAccept("*/*");
  m.SetAcceptEncoding("gzip");
  m.SetTransport("t");
  m.SetRange("r");
  m.SetCookie("c=1");
  m.SetSession("s");
  m.SetContentType("text/html");
  m.SetGZip(true);
  m.SetContentDescription("d");
  m.SetHeadItem("A-Set: ", "a");  // sorts before "X-Recv"
  m.SetUserAgent("ua");
  CZBString body("0123456789");
  // The whole text is compared, so both the order and the absence of further lines are fixed. No
  // length was set: the 10 comes from the body passed in, and the build stores it in the message,
  // as the last check shows.
  EXPECT_EQ(Response(m, &body),
            "HTTP/1.1 401 Unauthorized\r\n"
            "Server: srv\r\n"
            "MIME-Version: 1.0\r\n"
            "Host: h\r\n"
            "Connection: keep-alive\r\n"
            "Location: /l\r\n"
            "Authorization: Basic x\r\n"
            "WWW-Authenticate: Digest a\r\n"
            "WWW-Authenticate: Basic b\r\n"
            "Accept: */*\r\n"
            "Accept-Encoding: gzip\r\n"
            "Transport: t\r\n"
            "Range: r\r\n"
            "Cookie: c=1\r\n"
            "Session: s\r\n"
            "Pragma: no-cache\r\n"
            "Cache-Control: no-store\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 10\r\n"
            "Content-Encoding: gzip\r\n"
            "Content-Description: d\r\n"
            "A-Set: a\r\n"
            "X-Recvr\r\n"
            "User-Agent: ua\r\n"
            "Accpet: */*\r\n"
            "\r\n");
  EXPECT_EQ(m.GetContentLen(), 10u);
}

// Chunked wins over a length: with 100 set, only Transfer-Encoding is written. Content-Encoding
// goes only with a written Content-Length, so gzip with length 0, or gzip on a chunked answer,
// leaves no mark.
TEST(IZBNETHTTPCommand, FramingLines) {
  struct {
    bool chunked;
    unsigned int length;
    bool gzip;
    bool te, cl, ce;
  } cases[] = {
      {true, 100, false, true, false, false}, {true, 0, true, true, false, false},
      {false, 0, true, false, false, false},  {false, 10, false, false, true, false},
      {false, 10, true, false, true, true},
  };
  for (const auto& c : cases) {
    IZBNETHTTPCommand m;
    m.SetProtocol("HTTP/1.1");
    m.SetStatus(200);
    m.SetChunked(c.chunked);
    m.SetContentLength(c.length);
    m.SetGZip(c.gzip);
    std::string head = Response(m);
    SCOPED_TRACE(head);
    EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, c.te);
    EXPECT_EQ(head.find("Content-Length: " + std::to_string(c.length) + "\r\n") != std::string::npos, c.cl);
    EXPECT_EQ(head.find("Content-Encoding: gzip\r\n") != std::string::npos, c.ce);
  }
}

// A CR or LF in a name or in a value drops that one line whole; it is not cut or escaped. The good
// item after them still goes out, so one bad value does not fail the build.
TEST(IZBNETHTTPCommand, ValuesThatWouldSplitTheHeadAreDropped) {
  IZBNETHTTPCommand m;
  m.SetProtocol("HTTP/1.1");
  m.SetStatus(200);
  m.SetCached(true);
  m.SetHeadItem("X-Evil: ", "a\r\nSet-Cookie: owned=1");
  m.SetHeadItem("X-Bad\r\nName: ", "b");
  m.SetServerName("srv\nX: y");
  m.SetHeadItem("X-Good: ", "g");
  EXPECT_EQ(Response(m), "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Good: g\r\n\r\n");
}

TEST(IZBNETHTTPCommand, ServerNameCookieAndReset) {
  IZBNETHTTPCommand m;
  m.SetServerName("srv");
  const char* first = m.GetServerName();
  // Setting the same text again keeps the stored string, so the pointer handed out before stays
  // the current one. Other text replaces it and null clears it.
  m.SetServerName("srv");
  EXPECT_EQ(m.GetServerName(), first);
  m.SetServerName("other");
  EXPECT_STREQ(m.GetServerName(), "other");
  m.SetServerName(nullptr);
  EXPECT_EQ(m.GetServerName(), nullptr);

  Receive(m, "Upgrade: websocket\r\nCookie: a=1\r\nContent-Length: 3\r\n");
  m.SetServerName("srv");
  m.SetCached(true);
  ASSERT_TRUE(m.IsWEBSocket());
  // Reset must clear received and set values alike, or the next message on a kept connection would
  // inherit the cookie, items or length of this one.
  EXPECT_EQ(m.Reset(), ZB_OK);
  EXPECT_EQ(m.GetServerName(), nullptr);
  EXPECT_EQ(m.GetCookie(), nullptr);
  EXPECT_EQ(m.GetHeadItem("Upgrade"), nullptr);
  EXPECT_FALSE(m.IsCached());
  EXPECT_EQ(m.GetStatus(), 0);
  EXPECT_EQ(m.GetContentLen(), 0u);
  EXPECT_EQ(m.GetMethod(), nullptr);
  // Ready for the next message.
  Receive(m, "X-Next: 1\r\n");
  EXPECT_STREQ(m.GetHeadItem("X-Next"), "1");
  // The content buffer is made when a body comes, not for every message.
  EXPECT_EQ(IZBNETHTTPCommand().GetContent().GetSize(), 0u);
}

// What a server session holds for an absolute-form request: the origin form
// as URI, the authority beside it, head items as for any request; Reset
// clears the authority with the rest.
TEST(IZBNETHTTPCommand, AbsoluteFormRequest) {
  IZBNETHTTPCommand m;
  std::string text =
      "GET http://127.0.0.1:8080/api/stats?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Who: me\r\n\r\n";
  ASSERT_EQ(m.ParseRequest(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
  EXPECT_STREQ(m.GetURI(), "/api/stats?x=1");
  EXPECT_STREQ(m.GetAuthority(), "127.0.0.1:8080");
  EXPECT_STREQ(m.GetHost(), "127.0.0.1:8080");
  EXPECT_STREQ(m.GetHeadItem("X-Who"), "me");
  EXPECT_TRUE(m.IsCompleted());
  EXPECT_EQ(m.Reset(), ZB_OK);
  EXPECT_EQ(m.GetAuthority(), nullptr);
  EXPECT_EQ(m.GetURI(), nullptr);
}

// The library's message takes unknown lines as head items; the framing of a
// received answer is the base parser's all the same.
TEST(IZBNETHTTPCommand, AnswerWithoutLengthRunsUntilTheClose) {
  IZBNETHTTPCommand m;
  // The bytes after the head look like a second answer. With neither a length nor chunks they
  // belong to the body, so they must not be parsed as a head.
  std::string text = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nX-Conn: 7\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
  int head = m.ParseResponse(text.data(), static_cast<int>(text.size()));
  ASSERT_EQ(head, static_cast<int>(text.find("\r\n\r\n") + 4));
  EXPECT_STREQ(m.GetHeadItem("X-Conn"), "7");
  EXPECT_TRUE(m.IsCloseDelimited());
  // The peer asked for keep-alive, but a body that ends with the connection cannot be followed by
  // another message, so the parser answers false.
  EXPECT_FALSE(m.IsKeepAlive());
  EXPECT_EQ(m.ParseContent(text.data() + head, static_cast<int>(text.size()) - head, nullptr),
            static_cast<int>(text.size()) - head);
  // All 19 body bytes are taken and the message is still open; only ParseClose, which stands for
  // the end of the connection, completes it.
  EXPECT_FALSE(m.IsCompleted());
  EXPECT_EQ(m.ParseClose(), ZB_OK);
  EXPECT_TRUE(m.IsCompleted());
  EXPECT_EQ(std::string(m.GetContent().GetData(), m.GetContent().GetLength()), "HTTP/1.1 200 OK\r\n\r\n");
}

}  // namespace
