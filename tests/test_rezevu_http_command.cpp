// HTTP message of the base library: head parser, bodies (length, chunked,
// multipart), builders and the Basic and Digest authorization helper. Parser cases are
// tables; each row is replayed whole, as a growing buffer (one byte more per
// call, the way a session reads) and split at every point.
#include <gtest/gtest.h>
#include "AsanPoison.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ParserReplay.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBHTTPAuthen.h"
#include "REZevu/ZBHTTPCommand.h"

namespace {

// A marker for the result column. ExpectHead turns it into the input's size, so a row need not
// count its own bytes. It cannot be mistaken for a refusal, because refusal codes are negative.
constexpr int kWhole = 1;  // the row's whole input is one head

// The first n bytes of text in a heap block of exactly n bytes, so that
// AddressSanitizer reports any read past what the parser was given.
class Exact {
 public:
  // n must not exceed text.size(), since n bytes are copied from it. For n of 0 the block still
  // holds one byte, so data() points at real storage while size() reports 0.
  Exact(const std::string& text, size_t n) : m_data(new char[n ? n : 1]), m_n(n) {
    std::memcpy(m_data.get(), text.data(), n);
  }
  const char* data() const { return m_data.get(); }
  // The parser takes int lengths, hence the cast; the inputs here are far below the int limit.
  int size() const { return static_cast<int>(m_n); }

 private:
  std::unique_ptr<char[]> m_data;
  size_t m_n;
};

// The block dies when this returns, so whatever the message keeps must be its own copy. A field
// that still pointed into the input would show up under AddressSanitizer as a use after free as
// soon as Summary or a getter check read it.
int Parse(CZBHTTPCommand& m, bool response, const std::string& text, size_t n) {
  Exact e(text, n);
  return response ? m.ParseResponse(e.data(), e.size()) : m.ParseRequest(e.data(), e.size());
}

// Building a std::string from a null pointer is undefined behaviour, so a getter that may return
// null goes through here or is tested first. The dash also keeps the columns in place: a response,
// which has no method or URI, starts with "- -".
const char* Or(const char* s) {
  return s ? s : "-";
}

// One line that sums up what the parser took from a head.
std::string Summary(const CZBHTTPCommand& m) {
  // These five fields are written for every head, the ones below only when set. As the whole
  // string is compared, a row also claims that whatever it does not mention is absent: "GET /
  // HTTP/1.1 200 keep" says there is no host, no length and no chunked body. A request that parsed
  // reports status 200.
  std::string s = std::string(Or(m.GetMethod())) + " " + Or(m.GetURI()) + " " + Or(m.GetProtocol()) + " " +
                  std::to_string(m.GetStatus()) + (m.IsKeepAlive() ? " keep" : " close");
  if (m.IsChunked()) s += " chunked";
  // A length of 0 and no length look the same here. For responses the difference shows in the last
  // word instead: the 302 row with "Content-Length: 0" ends in "keep", while a 200 without a
  // length ends in "close untilclose".
  if (m.GetContentLength()) s += " len=" + std::to_string(m.GetContentLength());
  if (m.GetHost()) s += std::string(" host=") + m.GetHost();
  if (m.GetBoundary()) s += std::string(" boundary=") + m.GetBoundary();
  // A negative value means that the head had no CSeq, so a CSeq of 0 would still be printed.
  if (m.GetCSeq() >= 0) s += " cseq=" + std::to_string(m.GetCSeq());
  if (m.GetAuthority()) s += std::string(" authority=") + m.GetAuthority();
  if (m.IsCloseDelimited()) s += " untilclose";
  return s;
}

// One head for the parser, with nothing after it: the input has to end on the byte that completes
// the head. The growing and split tests depend on this, as they expect 0 from each shorter prefix,
// for refused rows too.
struct HeadCase {
  const char* note;
  bool response;
  // A std::string and not a char pointer, because one row carries a NUL byte in the middle and
  // needs its length given.
  std::string input;
  int result;  // kWhole or the refusal code
  // The line Summary must give. Refused rows leave it null, and ExpectHead does not read it for
  // them.
  const char* summary;
};

const std::vector<HeadCase>& HeadCases() {
  // Accepted requests come first, then refused ones, then responses of both kinds. Several rows
  // sit on either side of a limit: Content-Length 4294967295 is taken and 4294967296 refused. The
  // NUL row passes 28 to the string constructor, 16 bytes of request line, 10 of field line and 2
  // of empty line; without the count the string would end at the NUL.
  static const std::vector<HeadCase> cases = {
      {"plain GET", false, "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n", kWhole,
       "GET /index.html HTTP/1.1 200 keep host=example"},
      {"HTTP/1.1 close", false, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", kWhole,
       "GET / HTTP/1.1 200 close"},
      {"HTTP/1.0 closes by default", false, "GET / HTTP/1.0\r\n\r\n", kWhole, "GET / HTTP/1.0 200 close"},
      {"HTTP/1.0 keep-alive, any case", false, "GET / HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n", kWhole,
       "GET / HTTP/1.0 200 keep"},
      {"Connection token list", false, "GET / HTTP/1.0\r\nConnection: keep-alive, Upgrade\r\n\r\n", kWhole,
       "GET / HTTP/1.0 200 keep"},
      {"close wins in a list", false, "GET / HTTP/1.1\r\nConnection: Upgrade,close , keep-alive\r\n\r\n",
       kWhole, "GET / HTTP/1.1 200 close"},
      {"bare LF line ends", false, "GET /a HTTP/1.1\nHost: h\n\n", kWhole, "GET /a HTTP/1.1 200 keep host=h"},
      {"mixed line ends", false, "GET /a HTTP/1.1\r\nHost: h\n\r\n", kWhole,
       "GET /a HTTP/1.1 200 keep host=h"},
      {"empty lines before the request", false, "\r\n\nGET / HTTP/1.1\r\n\r\n", kWhole,
       "GET / HTTP/1.1 200 keep"},
      {"label case, value trimmed", false, "PUT /x HTTP/1.1\r\nHOST:  h \t\r\ncontent-length: 5\r\n\r\n",
       kWhole, "PUT /x HTTP/1.1 200 keep len=5 host=h"},
      {"same Content-Length twice", false,
       "POST / HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", kWhole,
       "POST / HTTP/1.1 200 keep len=7"},
      {"largest Content-Length", false, "POST / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n", kWhole,
       "POST / HTTP/1.1 200 keep len=4294967295"},
      {"chunked", false, "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", kWhole,
       "POST / HTTP/1.1 200 keep chunked"},
      {"chunked last after gzip", false, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       kWhole, "POST / HTTP/1.1 200 keep chunked"},
      {"tab inside a value", false, "GET / HTTP/1.1\r\nUser-Agent: a\tb\r\n\r\n", kWhole,
       "GET / HTTP/1.1 200 keep"},
      {"line without colon ignored", false, "GET / HTTP/1.1\r\nJunk\r\n\r\n", kWhole,
       "GET / HTTP/1.1 200 keep"},
      {"RTSP keeps the connection", false, "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 3\r\n\r\n", kWhole,
       "OPTIONS rtsp://h/s RTSP/1.0 200 keep cseq=3"},
      {"absolute-form target", false,
       "GET http://127.0.0.1:8080/api/stats HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", kWhole,
       "GET /api/stats HTTP/1.1 200 keep host=127.0.0.1:8080 authority=127.0.0.1:8080"},
      {"absolute-form https, scheme any case", false,
       "GET HTTPS://Cam.Example/a/b?x=1&y=%20 HTTP/1.1\r\n\r\n", kWhole,
       "GET /a/b?x=1&y=%20 HTTP/1.1 200 keep authority=Cam.Example"},
      {"absolute-form without path", false, "OPTIONS http://h:81 HTTP/1.1\r\n\r\n", kWhole,
       "OPTIONS / HTTP/1.1 200 keep authority=h:81"},
      {"absolute-form query without path", false, "GET http://h?q=1 HTTP/1.0\r\n\r\n", kWhole,
       "GET /?q=1 HTTP/1.0 200 close authority=h"},
      {"absolute-form IP literal", false, "GET http://[::1]:8080/x HTTP/1.1\r\n\r\n", kWhole,
       "GET /x HTTP/1.1 200 keep authority=[::1]:8080"},
      {"absolute-form path that looks like a target", false, "GET http://h//http://x/ HTTP/1.1\r\n\r\n",
       kWhole, "GET //http://x/ HTTP/1.1 200 keep authority=h"},
      {"other scheme kept as it is", false, "GET ftp://h/x HTTP/1.1\r\n\r\n", kWhole,
       "GET ftp://h/x HTTP/1.1 200 keep"},
      {"http without slashes kept as it is", false, "GET http:/x HTTP/1.1\r\n\r\n", kWhole,
       "GET http:/x HTTP/1.1 200 keep"},

      {"differing Content-Length", false, "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       ZB_E_BAD_DATA, nullptr},
      {"Content-Length with sign", false, "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", ZB_E_BAD_DATA,
       nullptr},
      {"Content-Length not digits", false, "POST / HTTP/1.1\r\nContent-Length: 5a\r\n\r\n", ZB_E_BAD_DATA,
       nullptr},
      {"Content-Length list", false, "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", ZB_E_BAD_DATA,
       nullptr},
      {"Content-Length empty", false, "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"Content-Length too big", false, "POST / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n",
       ZB_E_BAD_DATA, nullptr},
      {"both framings", false, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       ZB_E_BAD_DATA, nullptr},
      {"both framings, length first", false,
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"coding not ending in chunked", false, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       ZB_E_BAD_DATA, nullptr},
      {"unknown coding alone", false, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ZB_E_BAD_DATA,
       nullptr},
      {"chunked twice", false,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", ZB_E_BAD_DATA,
       nullptr},
      {"NUL in a value", false, std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), ZB_E_BAD_DATA,
       nullptr},
      {"bare CR in a value", false, "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"bare CR as a line end", false, "GET / HTTP/1.1\r\nX-A: a\r\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"control byte", false, "GET / HTTP/1.1\r\nX-A: \x01\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"folded line", false, "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"folded with tab", false, "GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"space before colon", false, "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", ZB_E_BAD_DATA,
       nullptr},
      {"empty field name", false, "GET / HTTP/1.1\r\n: x\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"two Host lines", false, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"double space", false, "GET  / HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"no protocol", false, "GET /\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"extra word", false, "GET / HTTP/1.1 x\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"unknown protocol", false, "GET / FOO/1.1\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"method not a token", false, "G(T / HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"control byte in URI", false, "GET /\x7f HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"status line as request", false, "HTTP/1.1 200 OK\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"absolute-form empty authority", false, "GET http:///x HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"absolute-form scheme only", false, "GET https:// HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"absolute-form userinfo", false, "GET http://user:pw@h/x HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"absolute-form fragment in authority", false, "GET http://h#f HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA,
       nullptr},
      {"absolute-form quote in authority", false, "GET http://h\"x/ HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA,
       nullptr},

      {"response", true, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", kWhole,
       "- - HTTP/1.1 200 keep len=3"},
      {"HTTP/1.0 response", true, "HTTP/1.0 404 Not Found\r\n\r\n", kWhole,
       "- - HTTP/1.0 404 close untilclose"},
      {"no reason text", true, "HTTP/1.1 302\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", kWhole,
       "- - HTTP/1.1 302 keep"},
      {"no length runs until the close", true, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", kWhole,
       "- - HTTP/1.1 200 close untilclose"},
      {"keep-alive cannot hold without a length", true, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n",
       kWhole, "- - HTTP/1.1 200 close untilclose"},
      {"RTSP without a length has no body", true, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", kWhole,
       "- - RTSP/1.0 200 keep cseq=2"},
      {"304 without a length", true, "HTTP/1.1 304 Not Modified\r\n\r\n", kWhole, "- - HTTP/1.1 304 keep"},
      {"204 has no body", true, "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", kWhole,
       "- - HTTP/1.1 204 keep"},
      {"switching protocols", true, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", kWhole,
       "- - HTTP/1.1 101 keep"},
      {"multipart push", true,
       "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=\"myb\"\r\n\r\n", kWhole,
       "- - HTTP/1.1 200 keep boundary=myb"},
      {"multipart with a length is plain", true,
       "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Length: 4\r\n\r\n", kWhole,
       "- - HTTP/1.1 200 keep len=4"},
      {"two-digit status", true, "HTTP/1.1 20 OK\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"status below 100", true, "HTTP/1.1 099 X\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"reason glued to status", true, "HTTP/1.1 200OK\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"request line as response", true, "GET / HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA, nullptr},
      {"response both framings", true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", ZB_E_BAD_DATA, nullptr},
  };
  return cases;
}

// m is the message after its last call and r what that call returned. The ASSERT macros leave only
// this function, so a failing row does not stop the table loops that call it.
void ExpectHead(const HeadCase& c, CZBHTTPCommand& m, int r) {
  if (c.result == kWhole) {
    // For an accepted head the return value is the number of bytes taken, which here is the whole
    // input.
    ASSERT_EQ(r, static_cast<int>(c.input.size()));
    EXPECT_EQ(Summary(m), c.summary);
  } else {
    ASSERT_EQ(r, c.result);
    EXPECT_EQ(m.GetStatus(), 0) << "a refused head leaves no head behind";
  }
}

TEST(CZBHTTPCommandHead, TableWhole) {
  for (const HeadCase& c : HeadCases()) {
    SCOPED_TRACE(c.note);
    // Each row needs a new message: one that already holds a head answers ZB_E_STATE until it is
    // reset.
    CZBHTTPCommand m;
    ExpectHead(c, m, Parse(m, c.response, c.input, c.input.size()));
  }
}

// The same message sees prefixes of 1, 2, 3 and more bytes, so anything it remembers between calls
// must stay right while the input grows. Each call gets a fresh block at a new address, which also
// rules out pointers kept from the call before.
TEST(CZBHTTPCommandHead, TableGrowingBuffer) {
  for (const HeadCase& c : HeadCases()) {
    SCOPED_TRACE(c.note);
    CZBHTTPCommand m;
    // 0 is the parser's answer for "not complete yet". The loop goes on while it gets 0 and leaves
    // on the first other value, be it a size or a refusal.
    int r = 0;
    size_t n = 0;
    while (r == 0 && n < c.input.size()) r = Parse(m, c.response, c.input, ++n);
    // n is the number of bytes the parser had seen when it decided. Refusals have to wait as well:
    // "GET /" with its two line ends is 9 bytes long, and although its first line is already
    // wrong, the calls with 1 to 8 bytes must return 0.
    EXPECT_EQ(n, c.input.size()) << "judged before the head was complete";
    ExpectHead(c, m, r);
  }
}

// Two calls for each row and each k: the first k bytes, then everything. Unlike the growing
// buffer, this makes the parser go on from a single partial call, so a fault in what it stored at
// exactly k is not hidden by the calls around it.
TEST(CZBHTTPCommandHead, TableSplitAtEveryPoint) {
  for (const HeadCase& c : HeadCases()) {
    SCOPED_TRACE(c.note);
    // k stops one short of the full size, because the first call must get an incomplete head.
    for (size_t k = 1; k < c.input.size(); ++k) {
      CZBHTTPCommand m;
      int first = Parse(m, c.response, c.input, k);
      if (first != 0) {
        ADD_FAILURE() << "split at " << k << " gave " << first;
        // One bad split usually means that the following ones are bad too, so the row is given up
        // after the first report.
        break;
      }
      ExpectHead(c, m, Parse(m, c.response, c.input, c.input.size()));
    }
  }
}

// ---- Where a response ends ----

// A byte stream of responses on one connection, read the way a client does:
// a head, its body until the message is complete, then (if the connection
// is kept) the next head; the connection closes after the last byte. Each
// response is recorded as "STATUS keep|close: BODY".
struct StreamCase {
  const char* note;
  // A response to HEAD may announce a length or chunks and still has no body. The response bytes
  // do not tell this, so the replay has to.
  bool head;  // every request was HEAD
  std::string input;
  // The responses completed before the stream ended. One that is cut short is not listed, so the
  // rows with an error expect an empty list.
  std::vector<std::string> responses;
  int error;      // 0, or the code that ended the stream
  // Stays 0 in rows that end with an error, because ReplayStream returns from there before it
  // counts.
  size_t unread;  // bytes after a response that did not keep the connection
};

// The outcome of one replay, in the same three terms as the expectations of a StreamCase, so that
// whole results can be compared.
struct StreamResult {
  std::vector<std::string> responses;
  int error = 0;
  size_t unread = 0;

  bool operator==(const StreamResult& o) const {
    return responses == o.responses && error == o.error && unread == o.unread;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a mismatch would be printed as raw bytes.
void PrintTo(const StreamResult& r, std::ostream* os) {
  *os << ::testing::PrintToString(r.responses) << " error " << r.error << " unread " << r.unread;
}

// cuts are the stream offsets at which a piece ends. They must be ascending and within the input,
// since each piece is taken as the bytes from sent to point. Two states alternate in the inner
// loop, waiting for a head and reading a body, and pending holds what no call has taken yet.
StreamResult ReplayStream(const StreamCase& c, const std::vector<size_t>& cuts) {
  StreamResult out;
  CZBHTTPCommand m;
  // This has to be set before the head is parsed, as it decides whether the message is complete
  // right after its head.
  m.SetHEADResponse(c.head);
  CZBString body;
  std::string pending;
  // True from the moment a head was taken until its response is recorded. It decides which parser
  // call gets the next bytes, and at the close whether a response is still open.
  bool inBody = false;
  bool ended = false;  // a response that closes the connection is complete
  // Reads the status and the keep-alive flag from the message, so it must run before Reset, which
  // sets the status back to 0.
  auto record = [&] {
    out.responses.push_back(std::to_string(m.GetStatus()) + (m.IsKeepAlive() ? " keep: " : " close: ") +
                            std::string(body.GetData(), body.GetLength()));
  };
  std::vector<size_t> points = cuts;
  // The end of the input is added as the last point, so the bytes after the last cut arrive too,
  // and an empty cuts list means one single piece.
  points.push_back(c.input.size());
  size_t sent = 0;
  for (size_t point : points) {
    pending.append(c.input, sent, point - sent);
    sent = point;
    // Takes as much as possible from the bytes at hand before the next piece arrives. One piece
    // may finish several responses, as in the rows with two answers replayed whole.
    while (!ended) {
      if (!inBody) {
        if (pending.empty()) break;
        Exact e(pending, pending.size());
        int r = m.ParseResponse(e.data(), e.size());
        if (r < 0) {
          out.error = r;
          return out;
        }
        // The head is not complete. The bytes stay in pending, because the next call has to see
        // them again together with what follows.
        if (r == 0) break;
        pending.erase(0, static_cast<size_t>(r));
        inBody = true;
        // ParseContent appends to the string it is given, so the body of the response before has
        // to go first.
        body.Empty();
      }
      // This comes before the check for empty pending on purpose. A 204 or a HEAD answer is
      // complete with its head, and if it is the last thing on the stream no further byte will
      // come to trigger the check.
      if (m.IsCompleted()) {
        record();
        inBody = false;
        if (!m.IsKeepAlive()) {
          // Ends the reading but not the outer loop: later pieces are still added to pending, so
          // the unread count does not depend on the cuts. In the row that closes after "ok", the
          // 19 bytes left are "HTTP/1.1 200 OK" (15) and two line ends (4).
          ended = true;
          break;
        }
        m.Reset();
        // Reset has cleared the HEAD flag, which is good for one answer, so it is set again for
        // the next one.
        m.SetHEADResponse(c.head);
        continue;
      }
      if (pending.empty()) break;
      Exact e(pending, pending.size());
      int r = m.ParseContent(e.data(), e.size(), &body);
      if (r < 0) {
        out.error = r;
        return out;
      }
      // The parser needs more bytes before it can take any, for example when a chunk size line has
      // not reached its line end.
      if (r == 0) break;
      // erase would quietly accept a count past the end of pending, so a parser that claims more
      // than it was given has to be caught here.
      EXPECT_LE(r, e.size());
      pending.erase(0, static_cast<size_t>(r));
    }
  }
  // A response that closes the connection was recorded inside the loop, so there is nothing left
  // to finish and the close is not reported to the message.
  if (ended) {
    out.unread = pending.size();
    return out;
  }
  // The server closed here.
  if (inBody || !pending.empty()) {
    // Reached when a response is open or an incomplete head is pending. A close between two
    // responses is skipped, since ParseClose without a head returns ZB_E_READ. That same code is
    // expected for the cut head, the length of 10 with only 3 bytes, and the unfinished chunk.
    int r = m.ParseClose();
    if (r < 0) {
      out.error = r;
      return out;
    }
    // Only a body that runs until the close gets this far without an error: framed bodies either
    // completed in the loop or failed just above.
    EXPECT_TRUE(m.IsCompleted());
    record();
  }
  return out;
}

const std::vector<StreamCase>& StreamCases() {
  // Many rows show the same thing from two sides: whether bytes that look like an answer are one.
  // After an unframed 200 a second status line is body, even with "Connection: keep-alive". After
  // a HEAD answer that announces 5000 bytes, the very next byte starts a new head.
  static const std::vector<StreamCase> cases = {
      {"body until the close",
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello",
       {"200 close: hello"},
       0,
       0},
      {"empty body until the close", false, "HTTP/1.1 200 OK\r\n\r\n", {"200 close: "}, 0, 0},
      {"a second status line is body",
       false,
       "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK",
       {"200 close: HTTP/1.1 200 OK"},
       0,
       0},
      {"a whole second answer is body",
       false,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       {"200 close: HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
       0,
       0},
      {"HTTP/1.0 body until the close",
       false,
       "HTTP/1.0 200 OK\r\n\r\nab\r\n\r\ncd",
       {"200 close: ab\r\n\r\ncd"},
       0,
       0},
      {"HTTP/1.0 keep-alive without a length",
       false,
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nab",
       {"200 close: ab"},
       0,
       0},
      {"Connection: close without a length",
       false,
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\noops",
       {"500 close: oops"},
       0,
       0},
      {"error page without a length",
       false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>no</p>",
       {"404 close: <p>no</p>"},
       0,
       0},
      {"length body, then an answer until the close",
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n\r\nrest",
       {"200 keep: abc", "200 close: rest"},
       0,
       0},
      {"chunked body, then the next answer",
       false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\nHTTP/1.1 204 No "
       "Content\r\n\r\n",
       {"200 keep: hi", "204 keep: "},
       0,
       0},
      {"204 without a length",
       false,
       "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {"204 keep: ", "200 keep: ok"},
       0,
       0},
      {"304 with a length has no body",
       false,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "1\r\n\r\nz",
       {"304 keep: ", "200 keep: z"},
       0,
       0},
      {"interim answer",
       false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal",
       {"100 keep: ", "200 keep: final"},
       0,
       0},
      {"HEAD answer with a length",
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       {"200 keep: ", "200 keep: "},
       0,
       0},
      {"HEAD answer chunked",
       true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: "
       "0\r\n\r\n",
       {"200 keep: ", "404 keep: "},
       0,
       0},
      {"HEAD answer without a length",
       true,
       "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       {"200 keep: ", "200 keep: "},
       0,
       0},
      {"RTSP answers without a length",
       false,
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n",
       {"200 keep: ", "200 keep: "},
       0,
       0},
      {"framed answer that closes leaves the rest unread",
       false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
       {"200 close: ok"},
       0,
       19},
      {"length cut short by the close",
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       {},
       ZB_E_READ,
       0},
      {"chunks cut short by the close",
       false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       {},
       ZB_E_READ,
       0},
      {"head cut short by the close", false, "HTTP/1.1 200 OK\r\nContent-Le", {}, ZB_E_READ, 0},
  };
  return cases;
}

TEST(CZBHTTPCommandResponseEnd, TableWholeByteByByteAndSplit) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.note);
    // The row's last three columns become one value, which each replay has to equal whatever its
    // cuts are.
    StreamResult expected;
    expected.responses = c.responses;
    expected.error = c.error;
    expected.unread = c.unread;
    ReplayEveryWay(c.input.size(), expected,
                   [&](const std::vector<size_t>& cuts) { return ReplayStream(c, cuts); });
  }
}

// A body that runs until the close is not complete before it, whatever
// arrives; the close is what completes it, once.
TEST(CZBHTTPCommandResponseEnd, CloseCompletesOnlyTheUnframedBody) {
  CZBHTTPCommand m;
  const char* head = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(m.ParseResponse(head, static_cast<int>(std::strlen(head))), static_cast<int>(std::strlen(head)));
  EXPECT_TRUE(m.IsCloseDelimited());
  EXPECT_FALSE(m.IsKeepAlive());
  // A call without bytes is not an end of the body; only ParseClose says that the connection is
  // gone.
  EXPECT_EQ(m.ParseContent("", 0, nullptr), 0);
  // With a null string the data goes to the message's own content, which is read back through
  // GetContent below.
  EXPECT_EQ(m.ParseContent("abc", 3, nullptr), 3);
  EXPECT_FALSE(m.IsCompleted());
  // Counts the body bytes taken so far. For a body without a length this is the only size known
  // before the close.
  EXPECT_EQ(m.GetContentDone(), 3u);
  // Here the close is the regular end, so the result is ZB_OK. With a length or chunks still owed
  // it would be ZB_E_READ.
  EXPECT_EQ(m.ParseClose(), ZB_OK);
  EXPECT_TRUE(m.IsCompleted());
  EXPECT_EQ(m.ParseContent("more", 4, nullptr), 0) << "nothing is taken after the close";
  EXPECT_EQ(std::string(m.GetContent().GetData(), m.GetContent().GetLength()), "abc");
  m.Reset();
  EXPECT_FALSE(m.IsCloseDelimited());
  EXPECT_EQ(m.ParseClose(), ZB_E_READ) << "no head at all";

  // The caller's HEAD flag is for one answer: Reset clears it.
  m.SetHEADResponse(true);
  m.Reset();
  EXPECT_FALSE(m.IsHEADResponse());
  const char* framed = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  ASSERT_GT(m.ParseResponse(framed, static_cast<int>(std::strlen(framed))), 0);
  // This is what proves that the flag is gone: had it survived Reset, an answer with a length of 4
  // would be complete without its body.
  EXPECT_FALSE(m.IsCompleted());
  EXPECT_EQ(m.GetContentLength(), 4u);

  // A request without a length has no body; its close changes nothing.
  CZBHTTPCommand request;
  const char* get = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_GT(request.ParseRequest(get, static_cast<int>(std::strlen(get))), 0);
  EXPECT_FALSE(request.IsCloseDelimited());
  EXPECT_TRUE(request.IsCompleted());
  EXPECT_TRUE(request.IsKeepAlive());
  // Bytes after a request without a length belong to the next request. The call takes none of them
  // and leaves them to the caller.
  EXPECT_EQ(request.ParseContent("GET", 3, nullptr), 0);
  EXPECT_EQ(request.ParseClose(), ZB_OK);
}

// One message per head: parsing stops at the empty line even if more bytes follow, and a second
// head needs a Reset in between. Sessions that keep a connection open rely on both.
TEST(CZBHTTPCommandHead, StopsAtTheHeadAndWantsReset) {
  CZBHTTPCommand m;
  std::string text = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /next HTTP/1.1\r\n\r\n";
  std::string head = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  // The body and the following request are in the buffer, but only the head's size is returned, so
  // the caller knows where the body starts.
  EXPECT_EQ(Parse(m, false, text, text.size()), static_cast<int>(head.size()));
  // The refusal is about the state, not the data: the same bytes were accepted a moment ago.
  EXPECT_EQ(Parse(m, false, text, text.size()), ZB_E_STATE);
  m.Reset();
  EXPECT_EQ(m.GetStatus(), 0);
  // After Reset the getters give null again and not an empty string, which is how callers tell "no
  // such field" from "empty field".
  EXPECT_EQ(m.GetMethod(), nullptr);
  EXPECT_EQ(m.GetContentLength(), 0u);
  // 18 is the whole text: 14 bytes for the request line and 4 for the two line ends.
  EXPECT_EQ(Parse(m, false, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  EXPECT_STREQ(m.GetMethod(), "GET");

  // The authority belongs to the head that carried it.
  m.Reset();
  std::string absolute = "GET http://cam:81/a HTTP/1.1\r\n\r\n";
  ASSERT_EQ(Parse(m, false, absolute, absolute.size()), static_cast<int>(absolute.size()));
  EXPECT_STREQ(m.GetAuthority(), "cam:81");
  m.Reset();
  EXPECT_EQ(m.GetAuthority(), nullptr);
  EXPECT_EQ(Parse(m, false, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  // The second request names its target by path alone, so an authority seen here could only be
  // left over from the absolute-form request.
  EXPECT_EQ(m.GetAuthority(), nullptr);
}

// Fields are read the same way whatever the direction, so one request head can also carry those
// that normally come in a response, such as Set-Cookie and WWW-Authenticate. That lets a single
// text cover many getters.
TEST(CZBHTTPCommandHead, KnownFields) {
  CZBHTTPCommand m;
  std::string text =
      "DESCRIBE rtsp://cam/1 RTSP/1.0\r\n"
      "www-authenticate: Digest realm=\"a\"\r\n"
      "WWW-Authenticate: Basic realm=\"a\"\r\n"
      "WWW-Authenticate: third\r\n"
      "Session: 12345678 ; timeout=60\r\n"
      "Set-Cookie: id=1; Path=/\r\n"
      "Content-Encoding: gzip\r\n"
      "Accept: application/sdp\r\n"
      "Authorization: Basic eDp5\r\n"
      "Transport: RTP/AVP;unicast\r\n"
      "Range: npt=0-\r\n"
      "Location: /else\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Description: cam\r\n"
      "Content-Type: application/sdp\r\n"
      "User-Agent: ua\r\n"
      "CSeq: 7\r\n"
      "\r\n";
  ASSERT_EQ(Parse(m, false, text, text.size()), static_cast<int>(text.size()));
  // Challenges keep the order of their lines, and the label is matched without case. The third
  // line in the text checks that one more than the two read here does not upset the rest of the
  // head.
  EXPECT_STREQ(m.GetWWWAuthenticate(0), "Digest realm=\"a\"");
  EXPECT_STREQ(m.GetWWWAuthenticate(1), "Basic realm=\"a\"");
  // The Session value is split at the semicolon: the id loses the blank before it, and the timeout
  // parameter becomes a number of its own.
  EXPECT_STREQ(m.GetSession(), "12345678");
  EXPECT_EQ(m.GetSessionTimeout(), 60u);
  EXPECT_STREQ(m.GetSetCookie(), "id=1; Path=/");
  EXPECT_TRUE(m.IsGZip());
  EXPECT_STREQ(m.GetContentEncoding(), "gzip");
  EXPECT_STREQ(m.GetAccept(), "application/sdp");
  EXPECT_STREQ(m.GetAuthorization(), "Basic eDp5");
  EXPECT_STREQ(m.GetTransport(), "RTP/AVP;unicast");
  EXPECT_STREQ(m.GetRange(), "npt=0-");
  EXPECT_STREQ(m.GetLocation(), "/else");
  EXPECT_STREQ(m.GetMIMEVersion(), "1.0");
  EXPECT_STREQ(m.GetContentDescription(), "cam");
  EXPECT_STREQ(m.GetContentType(), "application/sdp");
  EXPECT_STREQ(m.GetUserAgent(), "ua");
  EXPECT_EQ(m.GetCSeq(), 7);
}

// The field is a list of codings with optional weights, where a weight of 0 means "not acceptable"
// however many zeros it is written with. An entry for gzip itself decides over the star, so "*,
// gzip;q=0" is a no although the star alone is a yes. Names must match whole: "gzipx" does not
// count, the alias "x-gzip" does.
TEST(CZBHTTPCommandHead, AcceptingGZip) {
  struct {
    const char* value;
    bool accepted;
  } cases[] = {
      {"gzip", true},      {"deflate, GZIP;q=0.5", true},
      {"gzip;q=0", false}, {"gzip; q=0.000", false},
      {"deflate", false},  {"*", true},
      {"*;q=0", false},    {"*, gzip;q=0", false},
      {"x-gzip", true},    {"gzipx", false},
      {"identity", false}, {" gzip ;q=1.0 ", true},
  };
  for (const auto& c : cases) {
    CZBHTTPCommand m;
    // The value is set directly, without a head, so the rows test the reading of the list alone.
    m.SetAcceptEncoding(c.value);
    EXPECT_EQ(m.IsAcceptingGZip(), c.accepted) << c.value;
  }
  // A client that does not send the field has not agreed to compressed data, so the default is no.
  CZBHTTPCommand none;
  EXPECT_FALSE(none.IsAcceptingGZip());
}

// Control bytes anywhere in long lines: values are checked eight bytes at a
// time, so the rows put the byte at every offset within such a block.
TEST(CZBHTTPCommandHead, ControlBytesDeepInLongLines) {
  const std::string value(40, 'v');
  struct Row {
    std::string input;
    int result;
  };
  std::vector<Row> rows;
  // 16 neighbouring positions put the byte at each of the 8 offsets of a block twice, wherever in
  // the line the value starts. The 40 letters leave 16 ordinary bytes before it and at least 8
  // after it (40 - 31 - 1), so it is not near an edge of the value.
  for (size_t at = 16; at < 32; ++at) {
    // The ends of the forbidden range and its special cases: NUL, which would end a C string, 0x1f
    // just below the blank, DEL above the printable characters, and a carriage return with no line
    // feed behind it.
    for (char bad : {'\0', '\x01', '\x1f', '\x7f', '\r'}) {
      std::string v = value;
      v[at] = bad;
      rows.push_back({"GET / HTTP/1.1\r\nX-Long: " + v + "\r\n\r\n", ZB_E_BAD_DATA});
      // The same byte inside the request target, which is checked apart from the field values.
      rows.push_back({"GET /" + v + " HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA});
    }
    std::string tab = value;
    // Tab is the exception among the control bytes: it is allowed in a field value but still
    // refused in a request target, so one text gives two opposite rows.
    tab[at] = '\t';
    rows.push_back({"GET / HTTP/1.1\r\nUser-Agent: " + tab + "\r\n\r\n", kWhole});
    rows.push_back({"GET /" + tab + " HTTP/1.1\r\n\r\n", ZB_E_BAD_DATA});
  }
  std::string high = value;
  // A byte with its top bit set is allowed in a value. Where char is signed it is negative, so a
  // plain "less than blank" comparison would take it for a control byte.
  high[20] = '\xe9';
  rows.push_back({"GET / HTTP/1.1\r\nUser-Agent: " + high + "\r\n\r\n", kWhole});
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.input));
    for (size_t k = 1; k <= row.input.size(); ++k) {
      CZBHTTPCommand m;
      // For the last k there is no first call and r stays 0, so the row is also parsed in a single
      // call by a fresh message.
      int r = k < row.input.size() ? Parse(m, false, row.input, k) : 0;
      // Even with the bad byte already in the buffer, the parser has to wait for the end of the
      // head before it refuses.
      ASSERT_EQ(r, 0) << "judged at " << k;
      r = Parse(m, false, row.input, row.input.size());
      ASSERT_EQ(r, row.result == kWhole ? static_cast<int>(row.input.size()) : row.result);
      // An accepted request has status 200, while a refused one must leave the message as empty as
      // before.
      EXPECT_EQ(m.GetStatus(), row.result == kWhole ? 200 : 0);
    }
  }
}

// Known fields are matched on the whole name without case; a name that only
// shares a length, a first letter or a prefix with one is not that field.
TEST(CZBHTTPCommandHead, KnownFieldNamesMatchWhole) {
  // One field line per row and what the message must hold after it. A null host or agent means
  // that the line was not taken for that field. The near misses differ in one way each: a letter
  // more, a letter less, one letter changed, a prefix, or another name of the same length.
  struct {
    const char* line;
    const char* host;
    const char* agent;
    unsigned int length;
    bool keep;
  } cases[] = {
      {"hOsT: h", "h", nullptr, 0, true},
      {"Hosts: h", nullptr, nullptr, 0, true},
      {"Hos: h", nullptr, nullptr, 0, true},
      {"Hxst: h", nullptr, nullptr, 0, true},
      {"CSeq: h", nullptr, nullptr, 0, true},
      {"X-Host: h", nullptr, nullptr, 0, true},
      {"USER-AGENT:ua", nullptr, "ua", 0, true},
      {"User-Agenx: ua", nullptr, nullptr, 0, true},
      {"Connectiox: close", nullptr, nullptr, 0, true},
      {"CONNECTION: close", nullptr, nullptr, 0, false},
      {"Content-Lengthy: 5", nullptr, nullptr, 0, true},
      {"content-length: 5", nullptr, nullptr, 5, true},
      {"Content-Length-Content-Length-Content-Length: 5", nullptr, nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = std::string("GET / HTTP/1.1\r\n") + c.line + "\r\n\r\n";
    CZBHTTPCommand m;
    ASSERT_EQ(Parse(m, false, text, text.size()), static_cast<int>(text.size()));
    // EXPECT_STREQ treats two null pointers as equal and null as different from an empty string,
    // so the rows with null really ask for an absent field.
    EXPECT_STREQ(m.GetHost(), c.host);
    EXPECT_STREQ(m.GetUserAgent(), c.agent);
    EXPECT_EQ(m.GetContentLength(), c.length);
    // HTTP/1.1 keeps the connection unless told otherwise, so only a line recognised as Connection
    // can turn this to false.
    EXPECT_EQ(m.IsKeepAlive(), c.keep);
  }
}

// A derived message that hands the base a copy of each line (not the
// parser's own buffer) gets the same fields.
class CopyingCommand : public CZBHTTPCommand {
 public:
  std::string m_other;

 protected:
  bool ParseHeadLine(const char* line) override {
    std::string copy(line);
    // The base goes first, and true means that the line was one of its own fields. Only the lines
    // it leaves are looked at for Cookie.
    if (CZBHTTPCommand::ParseHeadLine(copy.c_str())) return true;
    CZBText cookie;
    // ParseLine checks the label and puts the value into the text. The line in the test has two
    // blanks before "a=1" and one after, and the stored value has none of them.
    if (ParseLine(copy.c_str(), "Cookie: ", cookie) && cookie.Get()) m_other = cookie.Get();
    return false;
  }
};

TEST(CZBHTTPCommandHead, DerivedHandlerWithItsOwnCopy) {
  CopyingCommand m;
  // Extra blanks surround some of the values, so trimming must work on the copied line just as on
  // the parser's own buffer.
  std::string text =
      "GET / HTTP/1.1\r\nHost:  cam \r\nCookie:  a=1 \r\nContent-Length: 12\r\nUser-Agent: ua\r\n\r\n";
  ASSERT_EQ(Parse(m, false, text, text.size()), static_cast<int>(text.size()));
  EXPECT_STREQ(m.GetHost(), "cam");
  EXPECT_STREQ(m.GetUserAgent(), "ua");
  EXPECT_EQ(m.GetContentLength(), 12u);
  EXPECT_EQ(m.m_other, "a=1");
}

// A message parsed again and again reuses its field memory; what it holds
// is always the newest head, whether the new value is longer or shorter.
TEST(CZBHTTPCommandHead, ReusedMessageHoldsOnlyTheNewHead) {
  CZBHTTPCommand m;
  // The order matters: a longer value after a short one makes the field memory grow, the shorter
  // one after it must not keep the tail of the old text, and the empty one stands for a head
  // without the field.
  const char* agents[] = {"short", "a much longer user agent text than before", "mid-size", ""};
  for (const char* agent : agents) {
    m.Reset();
    // The URI changes its length along with the agent, twice as long plus the slash: 11 characters
    // for "short", and a lone "/" for the empty agent.
    std::string uri = "/" + std::string(std::strlen(agent) * 2, 'u');
    std::string text = "GET " + uri + " HTTP/1.1\r\n" +
                       (*agent ? std::string("User-Agent: ") + agent + "\r\n" : std::string()) + "\r\n";
    ASSERT_EQ(Parse(m, false, text, text.size()), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(m.GetURI()), uri);
    if (*agent) {
      EXPECT_STREQ(m.GetUserAgent(), agent);
    } else {
      // The field memory may be kept between heads, but its old text must not come back as a value
      // when the new head lacks the field.
      EXPECT_EQ(m.GetUserAgent(), nullptr);
    }
  }
}

// Source and destination may be the same memory. If Set freed or overwrote its buffer before it
// had read the source, the first two checks would give damaged text.
TEST(CZBText, SetFromItsOwnText) {
  CZBText t;
  ASSERT_TRUE(t.Set("value of some length"));
  // Skips "value of ", which is 9 characters, so the new text starts inside the buffer it is about
  // to replace.
  ASSERT_TRUE(t.Set(t.Get() + 9));
  EXPECT_STREQ(t.Get(), "some length");
  // The form with a length takes a part of a longer text, here again from its own buffer, and has
  // to end it with a NUL itself.
  ASSERT_TRUE(t.Set(t.Get(), 4));
  EXPECT_STREQ(t.Get(), "some");
  t.Clear();
  // Cleared and empty are two states: Get gives null after Clear and "" after Set(""), while
  // IsEmpty is true for both. The parser tests use this difference to tell a missing field from an
  // empty one.
  EXPECT_EQ(t.Get(), nullptr);
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_TRUE(t.Set(""));
  EXPECT_STREQ(t.Get(), "");
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_TRUE(t.Set("longer than anything stored before"));
  EXPECT_STREQ(t.Get(), "longer than anything stored before");
  // Setting null counts as a success and has the effect of Clear.
  ASSERT_TRUE(t.Set(nullptr));
  EXPECT_EQ(t.Get(), nullptr);
}

// ---- Bodies. ----

// Feeds body bytes the way a session does: bytes arrive in pieces, each call
// sees everything not yet taken, taken bytes are dropped.
struct Feed {
  int error = 0;
  size_t taken = 0;
  std::vector<std::string> parts;  // what each successful call appended
  std::vector<std::string> types;  // multipart: the part type after each part ("-" for none)
};

// m must already hold its head. Besides the data, the result records how many body bytes were
// taken and where the message stopped, so the callers can check that the bytes after the body are
// left alone. The cuts follow the rules of ReplayStream: ascending offsets, with the end added.
Feed FeedBody(CZBHTTPCommand& m, const std::string& body, const std::vector<size_t>& cuts) {
  Feed f;
  std::string pending;
  size_t sent = 0;
  std::vector<size_t> points = cuts;
  points.push_back(body.size());
  for (size_t point : points) {
    pending.append(body, sent, point - sent);
    sent = point;
    for (;;) {
      // A completed message ends the loop even if bytes remain. These belong to the next message
      // and are what a BodyCase counts in its rest column.
      if (pending.empty() || m.IsCompleted()) break;
      // A new string for each call keeps the parts apart. For a multipart body one string is one
      // part; for a chunked body it is just what that call gave, which depends on the cuts.
      CZBString content;
      Exact e(pending, pending.size());
      int r = m.ParseContent(e.data(), e.size(), &content);
      if (r < 0) {
        f.error = r;
        return f;
      }
      if (r == 0) break;
      EXPECT_LE(r, e.size());
      // The call that takes the closing delimiter of a multipart body completes the message and
      // adds no data. An empty part looks alike but leaves the message open, so it is still
      // recorded as "".
      bool ended = m.IsCompleted() && content.GetLength() == 0;
      if (!ended || !m.GetBoundary()) f.parts.emplace_back(content.GetData(), content.GetLength());
      // The type belongs to the part just given, so it has to be read before the next ParseContent
      // call. It is added under the same condition as the part, which keeps the two lists in step.
      if (!ended && m.GetBoundary()) f.types.emplace_back(Or(m.GetPartType()));
      pending.erase(0, static_cast<size_t>(r));
      f.taken += static_cast<size_t>(r);
    }
  }
  return f;
}

// How chunked data is divided among the calls depends on the cuts, so only the joined text can be
// compared.
std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// Rows with an error leave the last two columns at "" and 0. ExpectedBody ignores them, as the
// data given out before the error varies with the cuts.
struct BodyCase {
  const char* note;
  std::string body;
  int error;             // 0: the body parses
  std::string expected;  // de-chunked data
  size_t rest;           // bytes after the body left untaken
};

const std::vector<BodyCase>& ChunkedCases() {
  // The size limit is that of 64 bits: a 1 with 16 zeros in hex is 2^64 and is refused, though a
  // size may have many leading zeros. In the row with a next request the text has 29 bytes, of
  // which 11 are the body, and the other 18 must stay untaken.
  static const std::vector<BodyCase> cases = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0, "hello world", 0},
      {"hex sizes any case", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", 0, "0123456789abcdefghijk",
       0},
      {"extensions", "3;name=value\r\nabc\r\n0;last\r\n\r\n", 0, "abc", 0},
      {"space before extension", "3 ;x\r\nabc\r\n0\r\n\r\n", 0, "abc", 0},
      {"trailers", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", 0, "hi", 0},
      {"bare LF", "2\nhi\n0\n\n", 0, "hi", 0},
      {"leading zeros", "00000000000000000000004\r\nabcd\r\n0\r\n\r\n", 0, "abcd", 0},
      {"next request left", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0, "x", 18},
      {"empty body", "0\r\n\r\n", 0, "", 0},
      {"size does not fit", "10000000000000000\r\nx\r\n", ZB_E_BAD_DATA, "", 0},
      {"no size", "\r\nabc\r\n", ZB_E_BAD_DATA, "", 0},
      {"negative size", "-1\r\nabc\r\n", ZB_E_BAD_DATA, "", 0},
      {"garbage after size", "3x\r\nabc\r\n0\r\n\r\n", ZB_E_BAD_DATA, "", 0},
      {"data longer than size", "3\r\nabcd\r\n0\r\n\r\n", ZB_E_BAD_DATA, "", 0},
      {"bare CR after data", "3\r\nabc\rX0\r\n\r\n", ZB_E_BAD_DATA, "", 0},
      {"control byte in extension", "3;\x01\r\nabc\r\n0\r\n\r\n", ZB_E_BAD_DATA, "", 0},
      {"NUL in trailer", std::string("0\r\nX: \0\r\n\r\n", 11), ZB_E_BAD_DATA, "", 0},
      {"size line too long", "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", ZB_E_BAD_DATA, "", 0},
  };
  return cases;
}

// What feeding a chunked body gave, as a row states it: the error (and no
// completed message), or the de-chunked data, the bytes taken and the
// message's count of body bytes.
struct BodyResult {
  int error = 0;
  bool completed = false;
  std::string data;
  size_t taken = 0;
  size_t done = 0;

  bool operator==(const BodyResult& o) const {
    return error == o.error && completed == o.completed && data == o.data && taken == o.taken &&
           done == o.done;
  }
};

void PrintTo(const BodyResult& r, std::ostream* os) {
  *os << "error " << r.error << (r.completed ? " completed" : " incomplete") << " data "
      << ::testing::PrintToString(r.data) << " taken " << r.taken << " done " << r.done;
}

BodyResult ExpectedBody(const BodyCase& c) {
  BodyResult r;
  r.error = c.error;
  // For an error only the code and the missing completion are expected; the other fields keep
  // their defaults to match BodyOf.
  if (c.error) return r;
  r.completed = true;
  r.data = c.expected;
  // Bytes on the wire, with size lines, extensions and trailers, against the plain data counted in
  // done. For "two chunks" done is 11, the length of "hello world", while taken is the whole
  // encoded text.
  r.taken = c.body.size() - c.rest;
  r.done = c.expected.size();
  return r;
}

BodyResult BodyOf(const CZBHTTPCommand& m, const Feed& f) {
  BodyResult r;
  r.error = f.error;
  // Set before the error check, so a row with an error also asserts that the message was not
  // marked complete.
  r.completed = m.IsCompleted();
  // Data, taken and done are left out after an error. A replay in small pieces may have handed out
  // "abc" before it met the wrong byte, and the results would then differ between cuts although
  // the parser is right.
  if (f.error) return r;
  r.data = Join(f.parts);
  r.taken = f.taken;
  r.done = m.GetContentDone();
  return r;
}

void ChunkedRequest(CZBHTTPCommand& m) {
  const char* head = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(m.ParseRequest(head, static_cast<int>(std::strlen(head))), static_cast<int>(std::strlen(head)));
  // Even an empty chunked body has a last chunk to read, so the message cannot be complete after
  // its head.
  EXPECT_FALSE(m.IsCompleted());
}

TEST(CZBHTTPCommandChunked, Table) {
  for (const BodyCase& c : ChunkedCases()) {
    SCOPED_TRACE(c.note);
    ReplayEveryWay(c.body.size(), ExpectedBody(c), [&](const std::vector<size_t>& cuts) {
      CZBHTTPCommand m;
      ChunkedRequest(m);
      Feed f = FeedBody(m, c.body, cuts);
      return BodyOf(m, f);
    });
  }
}

// ParseChunkSize returns the length of the line with its line end, 0 while the line end has not
// arrived, or a refusal. "1f" with CRLF gives 4 and the size 31, and 16 digits f give 18 and the
// largest 64-bit value. A lone CR at the end still waits, as a line feed may follow, but a line of
// 4097 bytes is refused instead of waiting on.
TEST(CZBHTTPCommandChunked, ChunkSizeLine) {
  struct {
    std::string line;
    int result;
    unsigned long long size;
  } cases[] = {
      {"1f\r\n", 4, 0x1f},
      {"ffffffffffffffff\r\n", 18, ~0ULL},
      {"0\n", 2, 0},
      {"1f", 0, 0},
      {"1f\r", 0, 0},
      {"g\r\n", ZB_E_BAD_DATA, 0},
      {"1\r2\r\n", ZB_E_BAD_DATA, 0},
      {std::string(4097, 'a'), ZB_E_BAD_DATA, 0},
  };
  for (const auto& c : cases) {
    // A start value that no row expects. With 0 here, the row for the last chunk would pass even
    // if the size was never written.
    unsigned long long size = 12345;
    Exact e(c.line, c.line.size());
    EXPECT_EQ(CZBHTTPCommand::ParseChunkSize(e.data(), e.size(), size), c.result) << c.line.substr(0, 20);
    // The size counts only when a line was taken, so it is not checked after a 0 or a refusal.
    if (c.result > 0) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(CZBHTTPCommandBody, ContentLengthStopsAtItsLength) {
  CZBHTTPCommand m;
  std::string text = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /next HTTP/1.1\r\n\r\n";
  int head = static_cast<int>(std::strlen("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n"));
  Exact e(text, text.size());
  // Head and body in one call, the next request left over.
  EXPECT_EQ(m.RecvRequest(e.data(), e.size(), nullptr), head + 5);
  EXPECT_TRUE(m.IsCompleted());
  EXPECT_EQ(std::string(m.GetContent().GetData(), m.GetContent().GetLength()), "hello");
  EXPECT_EQ(m.ParseContent(e.data() + head + 5, e.size() - head - 5, nullptr), 0);

  CZBHTTPCommand split;
  // The call gets two bytes of the body along with the head and returns the head's size only, so
  // those two are given again to ParseContent.
  ASSERT_EQ(split.ParseRequest(e.data(), head + 2), head);
  EXPECT_FALSE(split.IsCompleted());
  EXPECT_EQ(split.ParseContent(e.data() + head, 2, nullptr), 2);
  // 20 bytes are offered, but only 3 of the 5 are still owed: 5 - 2 = 3. The other 17 belong to
  // what follows.
  EXPECT_EQ(split.ParseContent(e.data() + head + 2, 20, nullptr), 3);
  EXPECT_TRUE(split.IsCompleted());
  EXPECT_STREQ(split.GetContent().GetData(), "hello");
}

// ---- Multipart. ----

struct PartCase {
  // Unlike chunked data, a part is given out whole or not at all, whatever the cuts. That is why
  // rows with an error can still name the parts that came before it.
  const char* note;
  std::string body;
  int error;
  std::vector<std::string> parts;
  // Compared with IsCompleted. A push stream that just stops after a part leaves it false without
  // being an error.
  bool ended;                           // closing delimiter seen
  std::vector<std::string> types = {};  // part type after each part; not checked when empty
};

const std::vector<PartCase>& PartCases() {
  // Two kinds of part differ in where they end. One with a length ends after its bytes, and the
  // next delimiter may follow at once, as in "z--B--". One without a length ends at a line break
  // followed by the delimiter, so "x--Bx" in the middle of a line is data, while a line that
  // starts with "--Bx" is refused. A part that is still arriving gives no data and no error.
  static const std::vector<PartCase> cases = {
      {"pushed parts back to back",
       "--B\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc--B\r\nContent-Length: 2\r\n\r\nde",
       0,
       {"abc", "de"},
       false},
      {"parts with CRLF between and a closing delimiter",
       "--B\r\nContent-Length: 4\r\n\r\nab\r\n\r\n--B\r\nContent-Length: 0\r\n\r\n\r\n--B--\r\n",
       0,
       {"ab\r\n", ""},
       true},
      {"parts without length",
       "preamble\r\n--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B\r\n\r\nworld\r\n--B--",
       0,
       {"hello", "world"},
       true},
      {"body holding a near delimiter", "--B\r\n\r\nx--Bx\r\n--B--", 0, {"x--Bx"}, true},
      {"bare LF", "--B\nContent-Length: 1\n\nz--B--", 0, {"z"}, true},
      {"part length not digits", "--B\r\nContent-Length: 1x\r\n\r\nz", ZB_E_BAD_DATA, {}, false},
      {"garbage between parts",
       "--B\r\nContent-Length: 1\r\n\r\nzjunk\r\n--B--",
       ZB_E_BAD_DATA,
       {"z"},
       false},
      {"bad delimiter end", "--B\r\nContent-Length: 1\r\n\r\nz--B-x", ZB_E_BAD_DATA, {"z"}, false},
      {"control byte in part head", "--B\r\nX: \x02\r\n\r\nz--B--", ZB_E_BAD_DATA, {}, false},
      {"preamble lines that start like the delimiter",
       "--\r\n-B\r\n--x\n\r\r\n\r\n--B\r\n\r\nz\r\n--B--",
       0,
       {"z"},
       true},
      {"blanks after the delimiter",
       "--B \t\r\nContent-Length: 1\r\n\r\nz\r\n--B\t\n\r\ny\n--B--",
       0,
       {"z", "y"},
       true},
      {"closing mark after blanks", "--B \r\n\r\nz\r\n--B --", ZB_E_BAD_DATA, {"z"}, false},
      {"text after the delimiter", "--B\r\n\r\nz\r\n--Bx\r\n", ZB_E_BAD_DATA, {"z"}, false},
      {"bare CR after the delimiter", "--B\rX\r\n\r\nz", ZB_E_BAD_DATA, {}, false},
      {"part lengths that agree",
       "--B\r\nContent-Length: 2\r\ncontent-length:2\r\n\r\nab--B--",
       0,
       {"ab"},
       true},
      {"part lengths that differ",
       "--B\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       ZB_E_BAD_DATA,
       {},
       false},
      {"sized part still arriving", "--B\r\nContent-Length: 9\r\n\r\nabc", 0, {}, false},
      {"part without length still arriving", "--B\r\n\r\nabc\r\n--", 0, {}, false},
      {"part head still arriving", "--B\r\nContent-Type: a\r\nContent-Len", 0, {}, false},
      {"empty body before its delimiter line", "--B\r\n\r\n\r\n--B\r\n\r\nq\n--B--", 0, {"", "q"}, true},
      {"first part type kept and trimmed, none for the next",
       "--B\r\nContent-Type: \t image/jpeg \r\ncontent-type: text/plain\r\n\r\nJ\r\n--B\r\nX-Other: 1\r\n\r\n"
       "K\r\n--B--",
       0,
       {"J", "K"},
       true,
       {"image/jpeg", "-"}},
  };
  return cases;
}

// The boundary follows its semicolon without a blank and without quotes; the head tables cover the
// quoted form. A multipart answer without a length stays open until its closing delimiter.
void PushResponse(CZBHTTPCommand& m) {
  const char* head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=B\r\n\r\n";
  EXPECT_EQ(m.ParseResponse(head, static_cast<int>(std::strlen(head))), static_cast<int>(std::strlen(head)));
  EXPECT_STREQ(m.GetBoundary(), "B");
}

// What feeding a multipart body gave: the error, the parts, whether the
// closing delimiter was seen and, where a row names them, the part types.
struct PartsResult {
  int error = 0;
  std::vector<std::string> parts;
  bool ended = false;
  std::vector<std::string> types;

  // All fields take part, so for a row that lists no types both sides must carry an empty list.
  bool operator==(const PartsResult& o) const {
    return error == o.error && parts == o.parts && ended == o.ended && types == o.types;
  }
};

void PrintTo(const PartsResult& r, std::ostream* os) {
  *os << "error " << r.error << " parts " << ::testing::PrintToString(r.parts)
      << (r.ended ? " ended" : " open") << " types " << ::testing::PrintToString(r.types);
}

TEST(CZBHTTPCommandMultipart, Table) {
  for (const PartCase& c : PartCases()) {
    SCOPED_TRACE(c.note);
    // The values are matched to the fields by position, so the order here must follow the
    // declaration of PartsResult.
    const PartsResult expected{c.error, c.parts, c.ended, c.types};
    ReplayEveryWay(c.body.size(), expected, [&](const std::vector<size_t>& cuts) {
      CZBHTTPCommand m;
      PushResponse(m);
      Feed f = FeedBody(m, c.body, cuts);
      // Types are compared only for the rows that list them.
      return PartsResult{f.error, f.parts, m.IsCompleted(), c.types.empty() ? c.types : f.types};
    });
  }
}

TEST(CZBHTTPCommandMultipart, PartTypeOfEachPart) {
  CZBHTTPCommand m;
  PushResponse(m);
  std::string body =
      "--B\r\nContent-Type: image/jpeg\r\nContent-Length: 1\r\n\r\na--B\r\nContent-Length: 1\r\n\r\nb";
  Exact e(body, body.size());
  // One call gives one part and stops, although the second part is already in the buffer. The
  // return value is the offset at which the second call has to go on.
  int first = m.ParseContent(e.data(), e.size(), nullptr);
  ASSERT_GT(first, 0);
  EXPECT_STREQ(m.GetPartType(), "image/jpeg");
  ASSERT_GT(m.ParseContent(e.data() + first, e.size() - first, nullptr), 0);
  // The second part has no Content-Type, so the answer is null and not the type left from the
  // first part.
  EXPECT_EQ(m.GetPartType(), nullptr);
  // With no string passed in, the parts are collected one after another in the message's own
  // content.
  EXPECT_STREQ(m.GetContent().GetData(), "ab");
}

// A stream that arrives in pieces into one heap block of its full size. The
// bytes that have not arrived are poisoned, so AddressSanitizer reports a
// parser that reads past what it was given; the block is never copied, so
// feeding it costs no more than the parser does.
class Arriving {
 public:
  // The copy has to come before the poisoning, because writing into poisoned memory would itself
  // be reported.
  explicit Arriving(const std::string& all) : m_data(new char[all.size()]), m_size(all.size()) {
    std::memcpy(m_data.get(), all.data(), m_size);
    ASAN_POISON_MEMORY_REGION(m_data.get(), m_size);
  }
  // The destructor body runs before m_data frees the block, so the allocator gets it back without
  // the marks set here.
  ~Arriving() { ASAN_UNPOISON_MEMORY_REGION(m_data.get(), m_size); }
  Arriving(const Arriving&) = delete;
  Arriving& operator=(const Arriving&) = delete;

  // Bytes [0, end) have arrived.
  void ArriveTo(size_t end) {
    // The piece sizes are cycled without regard to the end, so the last piece may reach past it
    // and is cut to fit.
    if (end > m_size) end = m_size;
    if (end > m_arrived) ASAN_UNPOISON_MEMORY_REGION(m_data.get() + m_arrived, end - m_arrived);
    // Arrived bytes stay arrived: a smaller end changes nothing.
    m_arrived = std::max(m_arrived, end);
  }
  size_t Arrived() const { return m_arrived; }
  size_t Size() const { return m_size; }
  const char* At(size_t offset) const { return m_data.get() + offset; }

 private:
  std::unique_ptr<char[]> m_data;
  size_t m_size;
  size_t m_arrived = 0;
};

// What one multipart message gave, part by part.
struct Taken {
  std::vector<std::string> parts;
  std::vector<std::string> types;
  // Shows which bytes a part used up as well as what it held, so a line break wrongly taken or
  // left behind is noticed.
  std::vector<size_t> ends;  // stream offset after each part
  int error = 0;
  bool completed = false;
  unsigned long long done = 0;
  bool operator==(const Taken& o) const {
    return parts == o.parts && types == o.types && ends == o.ends && error == o.error &&
           completed == o.completed && done == o.done;
  }
};

void PrintTo(const Taken& t, std::ostream* os) {
  *os << "error " << t.error << (t.completed ? " completed" : " open") << " done " << t.done << ", parts";
  for (size_t i = 0; i < t.parts.size(); ++i)
    *os << " [" << t.parts[i].size() << " bytes, " << t.types[i] << ", to " << t.ends[i] << "]";
}

// Feeds the body of m (head parsed) in pieces of the given sizes, cycled,
// the way a session does: every call sees all bytes not yet taken.
Taken FeedInPieces(CZBHTTPCommand& m, const std::string& body, const std::vector<size_t>& pieces) {
  Taken t;
  Arriving in(body);
  size_t start = 0;
  for (size_t i = 0; in.Arrived() < in.Size() && !m.IsCompleted(); ++i) {
    in.ArriveTo(in.Arrived() + pieces[i % pieces.size()]);
    // One piece may complete several parts, so the parser is called until it wants more bytes.
    // After a part that ends with the last byte arrived, the call gets a length of 0 and must
    // return 0.
    for (;;) {
      CZBString content;
      int r = m.ParseContent(in.At(start), static_cast<int>(in.Arrived() - start), &content);
      if (r < 0) {
        t.error = r;
        return t;
      }
      // The call that completes the message took the closing delimiter, which is not a part, so it
      // leaves before anything is recorded.
      if (r == 0 || m.IsCompleted()) break;
      t.parts.emplace_back(content.GetData(), content.GetLength());
      t.types.emplace_back(Or(m.GetPartType()));
      start += static_cast<size_t>(r);
      t.ends.push_back(start);
    }
  }
  t.completed = m.IsCompleted();
  t.done = m.GetContentDone();
  return t;
}

void MultipartResponse(CZBHTTPCommand& m, const std::string& boundary) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + boundary + "\r\n\r\n";
  ASSERT_EQ(m.ParseResponse(head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
  ASSERT_STREQ(m.GetBoundary(), boundary.c_str());
}

// A large part without a length whose bytes hold everything that looks like
// the start of its delimiter, then a sized part and the closing delimiter.
TEST(CZBHTTPCommandMultipart, PartWithoutLengthInManySmallPieces) {
  const std::string boundary = "frame-7f3a9c0d";
  std::string body;
  // Each entry fails to be the delimiter for its own reason: one character short, only the first
  // dash, an extra line break, the whole boundary with no line break before it, and so on.
  const char* nearly[] = {"\n--frame-7f3a9c0", "\r\n-", "\n\n--", "--frame-7f3a9c0d", "\r\r\n--frame", "\n-"};
  for (int i = 0; body.size() < 150000; ++i) {
    body += nearly[i % 6];
    // The filler must not complete a delimiter by accident. The first entry lacks just a "d", and
    // it is used when i is a multiple of 6 and so even, while "d" needs i % 26 to be 3 and so an
    // odd i. Changing the letters or the number of entries means checking this again.
    body.append(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
  }
  const std::string lead = "preamble line\r\n--" + boundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
  const std::string stream =
      lead + body + "\r\n--" + boundary + "\r\nContent-Length: 3\r\n\r\nxyz\r\n--" + boundary + "--\r\n";

  Taken expected;
  expected.parts = {body, "xyz"};
  expected.types = {"image/jpeg", "-"};
  // The part without a length ends 2 bytes after its data, because the line break before the
  // delimiter is taken with it. The sized part ends right after "xyz". Behind it stand a line
  // break and two dashes (4), the boundary, and two dashes and a line break (4), hence the
  // boundary's size plus 8.
  expected.ends = {lead.size() + body.size() + 2, stream.size() - boundary.size() - 8};
  expected.completed = true;
  // Counts the data of both parts, the large one and the 3 bytes of "xyz", without delimiters and
  // part heads.
  expected.done = body.size() + 3;

  // From single bytes to everything at once. Two ways are built on the delimiter's length: the
  // dashes and the boundary are 16 bytes, and with the line feed in front 17.
  const std::vector<std::vector<size_t>> ways = {
      {1}, {2, 3, 5, 7, 11, 13}, {boundary.size() + 2}, {boundary.size() + 3, 1}, {4096}, {stream.size()}};
  for (const auto& pieces : ways) {
    SCOPED_TRACE("first piece " + std::to_string(pieces[0]) + " of " + std::to_string(pieces.size()) +
                 " sizes");
    CZBHTTPCommand m;
    MultipartResponse(m, boundary);
    EXPECT_EQ(FeedInPieces(m, stream, pieces), expected);
  }
}

// A caller that passes fewer bytes than were scanned (not the bytes of
// before) gets the part read again from its start, never an offset past
// what it gave.
TEST(CZBHTTPCommandMultipart, FewerBytesThanScannedStartThePartAgain) {
  const std::string stream = "--B\r\nContent-Type: a/b\r\n\r\n" + std::string(5000, 'x') + "\r\n--B--";
  // The short lengths stop at different places: nothing at all, the delimiter alone (3), inside
  // the part head (10), 4 bytes into the data (30, as the head ends at 26), and deep in the data
  // (2000).
  for (size_t shorter : {0, 3, 10, 30, 2000}) {
    SCOPED_TRACE(shorter);
    CZBHTTPCommand m;
    MultipartResponse(m, "B");
    // Without its last 3 bytes the stream ends in a line break and two dashes. The parser has gone
    // through all 5000 data bytes but cannot yet know that the part is over.
    Exact most(stream, stream.size() - 3);
    EXPECT_EQ(m.ParseContent(most.data(), most.size(), nullptr), 0);
    Exact few(stream, shorter);
    EXPECT_EQ(m.ParseContent(few.data(), few.size(), nullptr), 0);
    Exact all(stream, stream.size());
    // All but the closing "--B--" is taken, 5 bytes, and the line break before it goes with the
    // part.
    EXPECT_EQ(m.ParseContent(all.data(), all.size(), nullptr), static_cast<int>(stream.size() - 5));
    // The content must hold the 5000 bytes once. Had an earlier call already stored data, reading
    // the part again would make it longer.
    EXPECT_EQ(std::string(m.GetContent().GetData(), m.GetContent().GetLength()), std::string(5000, 'x'));
    EXPECT_STREQ(m.GetPartType(), "a/b");
  }
}

// A message reset for the next answer reads that answer's parts with the new
// boundary, whatever the last one left half read.
TEST(CZBHTTPCommandMultipart, ResetMessageTakesTheNewBoundary) {
  CZBHTTPCommand m;
  MultipartResponse(m, "first-boundary");
  std::string half = "--first-boundary\r\nContent-Type: a/b\r\n\r\nunfinished body\r\n--first";
  Exact h(half, half.size());
  // The part has no length and its delimiter is only half there, so the call takes nothing and the
  // message keeps its place in the search.
  EXPECT_EQ(m.ParseContent(h.data(), h.size(), nullptr), 0);

  m.Reset();
  MultipartResponse(m, "B");
  // The old delimiter appears at the start of a line inside the new part. A message that still
  // searched for it would end the part after "z"; with the new boundary the line is plain data.
  Feed f = FeedBody(m, "--B\r\n\r\nz\r\n--first-boundary\r\n--B--", {});
  EXPECT_EQ(f.error, 0);
  EXPECT_EQ(f.parts, std::vector<std::string>{"z\r\n--first-boundary"});
  EXPECT_EQ(f.types, std::vector<std::string>{"-"});
  EXPECT_TRUE(m.IsCompleted());
}

// ---- Builders. ----

TEST(CZBHTTPCommandBuild, RequestHead) {
  CZBHTTPCommand m;
  m.SetMethod("POST");
  m.SetURI("/api?x=1");
  m.SetProtocol("HTTP/1.1");
  m.SetHost("cam:8080");
  m.SetKeepAlive(true);
  m.SetContentType("text/plain");
  CZBString head;
  CZBString body("abc");
  // Content-Length is not set by the caller but comes from the body passed in, 3 bytes for "abc".
  // Only the head is built, and the body has to be sent after it.
  ASSERT_EQ(m.BuildRequest(&head, &body), ZB_OK);
  EXPECT_STREQ(head.GetData(),
               "POST /api?x=1 HTTP/1.1\r\nHost: cam:8080\r\nConnection: keep-alive\r\n"
               "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\n");

  // What was built parses back to the same message.
  CZBHTTPCommand back;
  ASSERT_EQ(back.ParseRequest(head.GetData(), static_cast<int>(head.GetLength())),
            static_cast<int>(head.GetLength()));
  // The status 200 was not in the request; it is what parsing a request sets.
  EXPECT_EQ(Summary(back), "POST /api?x=1 HTTP/1.1 200 keep len=3 host=cam:8080");

  // Two kinds of failure: a request line part that is missing gives ZB_E_FAILED, and a URI that
  // cannot stand in a request line gives ZB_E_INVALID_ARG. A blank would split the line into an
  // extra word, and a line break would start a field of its own.
  struct {
    const char* method;
    const char* uri;
    const char* protocol;
    int result;
  } bad[] = {
      {nullptr, "/", "HTTP/1.1", ZB_E_FAILED},
      {"GET", nullptr, "HTTP/1.1", ZB_E_FAILED},
      {"GET", "/", nullptr, ZB_E_FAILED},
      {"GET", "/a b", "HTTP/1.1", ZB_E_INVALID_ARG},
      {"GET", "/\r\nX: y", "HTTP/1.1", ZB_E_INVALID_ARG},
  };
  for (const auto& c : bad) {
    CZBHTTPCommand r;
    r.SetMethod(c.method);
    r.SetURI(c.uri);
    r.SetProtocol(c.protocol);
    CZBString out;
    EXPECT_EQ(r.BuildRequest(&out, nullptr), c.result);
    // A failed build must leave no half-written head behind that could be sent by mistake.
    EXPECT_EQ(out.GetLength(), 0u);
  }
  EXPECT_EQ(m.BuildRequest(nullptr, nullptr), ZB_E_FAILED);
}

TEST(CZBHTTPCommandBuild, ValuesWithLineBreaksAreNotWritten) {
  CZBHTTPCommand m;
  m.SetProtocol("HTTP/1.1");
  m.SetStatus(302);
  // The line break would turn the rest of the value into a separate Set-Cookie field. The whole
  // Location is left out, while the build still succeeds and writes the other fields.
  m.SetLocation("/x\r\nSet-Cookie: stolen=1");
  m.SetUserAgent("fine");
  CZBString head;
  ASSERT_EQ(m.BuildResponse(&head, nullptr), ZB_OK);
  EXPECT_EQ(std::string(head.GetData()).find("stolen"), std::string::npos);
  EXPECT_NE(std::string(head.GetData()).find("User-Agent: fine\r\n"), std::string::npos);
  // rfind with position 0 can only match at the start, so this checks that the head begins with
  // the status line. The word "Found" comes from the status code, as the test sets no reason text.
  EXPECT_EQ(std::string(head.GetData()).rfind("HTTP/1.1 302 Found\r\n", 0), 0u);
}

TEST(CZBHTTPCommandBuild, ChunkedBodyRoundTrip) {
  CZBHTTPCommand out;
  out.SetChunked(true);
  CZBString wire;
  std::string data(70000, 'q');
  // The first and last bytes differ from the filler, so data that is shifted or cut at either end
  // does not pass the comparison below.
  data[0] = 'a';
  data.back() = 'z';
  // The return value counts data bytes and not the bytes written to the wire, which also hold the
  // size line and the line ends.
  EXPECT_EQ(out.BuildContent(wire, data.data(), 5), 5);
  EXPECT_EQ(out.BuildContent(wire, data.data() + 5, data.size() - 5), static_cast<int>(data.size() - 5));
  EXPECT_FALSE(out.IsCompleted());
  // A call without data writes the last chunk. Until then a chunked message is not complete,
  // however much was written.
  EXPECT_EQ(out.BuildContent(wire, nullptr, 0), 0);
  EXPECT_TRUE(out.IsCompleted());
  EXPECT_EQ(std::string(wire.GetData(), 8), "5\r\naqqqq");
  EXPECT_EQ(out.BuildChunked(wire, nullptr, 3), ZB_E_INVALID_ARG);

  CZBHTTPCommand in;
  ChunkedRequest(in);
  std::string text(wire.GetData(), wire.GetLength());
  // The cuts fall at awkward places: after 1 byte, inside the first size line; after 3, just
  // before the data; after 9, between the CR and the LF that end the first chunk; and after 65536,
  // inside the large data.
  Feed f = FeedBody(in, text, {1, 3, 9, 65536});
  EXPECT_EQ(f.error, 0);
  EXPECT_TRUE(in.IsCompleted());
  EXPECT_EQ(Join(f.parts), data);
}

TEST(CZBHTTPCommandBuild, ContentTakesOnlyWhatTheLengthOwes) {
  CZBHTTPCommand m;
  m.SetContentLength(6);
  CZBString out;
  EXPECT_FALSE(m.IsCompleted());
  EXPECT_EQ(m.BuildContent(out, "abcd", 4), 4);
  // Of the 6 bytes promised 4 are written, so only "ef" is taken and the return value tells the
  // caller so. Writing more than the length would make the other side read the surplus as the
  // start of the next message.
  EXPECT_EQ(m.BuildContent(out, "efgh", 4), 2);
  EXPECT_TRUE(m.IsCompleted());
  EXPECT_EQ(m.BuildContent(out, "ijkl", 4), 0);
  EXPECT_STREQ(out.GetData(), "abcdef");
}

TEST(CZBHTTPCommandBuild, ReasonTexts) {
  EXPECT_STREQ(CZBHTTPCommand::GetError(200), "OK");
  EXPECT_STREQ(CZBHTTPCommand::GetError(101), "Switching Protocols");
  EXPECT_STREQ(CZBHTTPCommand::GetError(404), "Not Found");
  EXPECT_STREQ(CZBHTTPCommand::GetError(454), "Session Not Found");
  // An unknown code gives an empty text and not null, so the result can be written into a status
  // line directly. The negative code checks that the number is not used as an index without a
  // range check.
  EXPECT_STREQ(CZBHTTPCommand::GetError(299), "");
  EXPECT_STREQ(CZBHTTPCommand::GetError(-1), "");
}

// ---- Basic authorization. ----

TEST(CZBHTTPAuthen, BuildAndParse) {
  CZBHTTPAuthen a("Aladdin", "open sesame");
  CZBString value;
  ASSERT_TRUE(a.BuildBasic(value));
  EXPECT_STREQ(value.GetData(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  // The value is split at the first colon, so "u:p:q" gives the user "u" and the password "p:q".
  // Either side may be empty, but a colon has to be there. The scheme is matched without case and
  // blanks around the data are skipped, while a character outside base64 or padding in the middle
  // refuses the value.
  struct {
    const char* value;
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true, "Aladdin", "open sesame"},
      {"  basic   dTpwOnE= ", true, "u", "p:q"},
      {"Basic Ojo=", true, "", ":"},
      {"Basic dTo=", true, "u", ""},
      {"Bearer QWxhZGRpbjpvcGVuIHNlc2FtZQ==", false, nullptr, nullptr},
      {"Basic", false, nullptr, nullptr},
      {"BasicdTpw", false, nullptr, nullptr},
      {"Basic Zm9v", false, nullptr, nullptr},  // "foo": no colon
      {"Basic dTpw!", false, nullptr, nullptr},
      {"Basic dTp=w", false, nullptr, nullptr},
      {"Basic dQ1wOg==", false, nullptr, nullptr},  // "u\rp:" control byte
  };
  for (const auto& c : cases) {
    // The object starts with other credentials, because a refused value must leave them as they
    // were and not half replaced.
    CZBHTTPAuthen p("keep", "me");
    EXPECT_EQ(p.ParseBasic(c.value), c.ok) << c.value;
    EXPECT_STREQ(p.GetUser(), c.ok ? c.user : "keep") << c.value;
    EXPECT_STREQ(p.GetPassword(), c.ok ? c.password : "me") << c.value;
  }

  // A colon in the user name cannot be carried: "a:b" with "c" would be read back as the user "a"
  // with the password "b:c". So the build refuses it.
  CZBHTTPAuthen colon("a:b", "c");
  CZBString out;
  EXPECT_FALSE(colon.BuildBasic(out));
  CZBHTTPAuthen empty;
  EXPECT_FALSE(empty.BuildBasic(out));
  EXPECT_EQ(out.GetLength(), 0u);
}

// ---- Digest authorization. ----

// The worked examples of RFC 7616 (section 3.9.1, MD5 and SHA-256) and RFC
// 2617 (qop auth), the older form without qop, a -sess form and the
// SHA-512-256 example with a hashed user name (section 3.9.2; its hashes
// recomputed with Python's hashlib, since the printed ones do not follow
// from its inputs). Whole values are compared: the parameters, their
// quoting and their order.
TEST(CZBHTTPAuthen, DigestAnswersKnownChallenges) {
  // These nonces belong to the published examples. They go into the hashes, so changing a single
  // character makes the expected responses below wrong.
  const std::string kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const std::string kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
  const std::string kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  const std::string md5 =
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, nonce=\"" + kNonce +
      "\", opaque=\"" + kOpaque + "\"";
  const std::string sha =
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
      "nonce=\"" +
      kNonce + "\", opaque=\"" + kOpaque + "\"";
  // Ends right after "algorithm=", as the rows that share it go on with different algorithm names.
  const std::string answer7616 = "realm=\"http-auth@example.org\", uri=\"/dir/index.html\", algorithm=";
  const std::string tail7616 =
      "nonce=\"" + kNonce + "\", nc=00000001, cnonce=\"" + kCnonce + "\", qop=auth, response=\"";
  // The last two inputs, the request counter and the client nonce, are fixed here because
  // otherwise the answer would change with each run. The counter is written with 8 digits, so 2
  // becomes nc=00000002. The row without qop passes 7 and "ignored" to show that neither appears
  // in the older form.
  struct Row {
    const char* note;
    std::string user, password, challenge;
    const char* method;
    const char* uri;
    unsigned int nc;
    std::string cnonce, expected;
  } rows[] = {
      {"7616 MD5", "Mufasa", "Circle of Life", md5, "GET", "/dir/index.html", 1, kCnonce,
       "Digest username=\"Mufasa\", " + answer7616 + "MD5, " + tail7616 +
           "8ca523f5e9506fed4657c9700eebdbec\", opaque=\"" + kOpaque + "\""},
      {"7616 SHA-256", "Mufasa", "Circle of Life", sha, "GET", "/dir/index.html", 1, kCnonce,
       "Digest username=\"Mufasa\", " + answer7616 + "SHA-256, " + tail7616 +
           "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", opaque=\"" + kOpaque + "\""},
      {"both offered: SHA-256 wins", "Mufasa", "Circle of Life", md5 + ", " + sha, "GET", "/dir/index.html",
       1, kCnonce,
       "Digest username=\"Mufasa\", " + answer7616 + "SHA-256, " + tail7616 +
           "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", opaque=\"" + kOpaque + "\""},
      {"2617 qop auth", "Mufasa", "Circle Of Life",
       "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       "GET", "/dir/index.html", 1, "0a4f113b",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", uri=\"/dir/index.html\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", nc=00000001, cnonce=\"0a4f113b\", qop=auth, "
       "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
      {"no qop: the older form", "Mufasa", "Circle Of Life",
       "Basic realm=\"x\", digest REALM=\"testrealm@host.com\", nonce=dcd98b7102dd2f0e8b11d0f600bfb0c093",
       "GET", "/dir/index.html", 7, "ignored",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", uri=\"/dir/index.html\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", response=\"670fd8c2df070c60b045671b8b24ff02\""},
      {"SHA-256-sess, second request", "Mufasa", "Circle of Life",
       "Digest realm=\"http-auth@example.org\", qop=auth, algorithm=SHA-256-sess, nonce=\"" + kNonce + "\"",
       "GET", "/dir/index.html", 2, kCnonce,
       "Digest username=\"Mufasa\", " + answer7616 + "SHA-256-sess, nonce=\"" + kNonce +
           "\", nc=00000002, cnonce=\"" + kCnonce +
           "\", qop=auth, response=\"6bb0010aa4bdf46422a798c509ea32e256f27bd37de5cc3bdf8ed51e1d77d650\""},
      {"7616 SHA-512-256 with userhash", "J\xc3\xa4s\xc3\xb8n Doe", "Secret, or not?",
       "Digest realm=\"api@example.org\", qop=\"auth\", algorithm=SHA-512-256, "
       "nonce=\"5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK\", "
       "opaque=\"HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS\", charset=UTF-8, userhash=true",
       "GET", "/doe.json", 1, "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v",
       "Digest username=\"793263caabb707a56211940d90411ea4a575adeccb7e360aeb624ed06ece9b0b\", "
       "realm=\"api@example.org\", uri=\"/doe.json\", algorithm=SHA-512-256, "
       "nonce=\"5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK\", nc=00000001, "
       "cnonce=\"NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v\", qop=auth, "
       "response=\"3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05db9d95eeb1cec68a5\", "
       "opaque=\"HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS\", userhash=true"},
      {"quotes escaped", "a\"b", "p", "Digest realm=\"r\\\"1\", nonce=\"n\"", "GET", "/q?x=\"", 1, "c",
       "Digest username=\"a\\\"b\", realm=\"r\\\"1\", uri=\"/q?x=\\\"\", nonce=\"n\", "
       "response=\"" +
           std::string("c97bfd03a797fba09c05d2b72e92dbbf") + "\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    CZBHTTPAuthen a(row.user.c_str(), row.password.c_str());
    // Digest is reported whenever one can be answered, even if Basic is offered first, as in the
    // row without qop. When both hashes are offered the stronger one is used, although MD5 stands
    // before SHA-256 in that row.
    EXPECT_EQ(CZBHTTPAuthen::ChallengeScheme(row.challenge.c_str()), CZBHTTPAuthen::kSchemeDigest);
    CZBString out;
    ASSERT_TRUE(a.BuildAnswer(out, row.challenge.c_str(), row.method, row.uri, row.nc, row.cnonce.c_str()))
        << ZBErrorReason();
    EXPECT_EQ(std::string(out.GetData(), out.GetLength()), row.expected);
  }
  // A user name outside a quoted string's reach goes in the extended form.
  CZBHTTPAuthen wide("J\xc3\xa4s\xc3\xb8n", "p");
  CZBString out;
  ASSERT_TRUE(wide.BuildDigest(out, "Digest realm=r, nonce=n", "GET", "/", 1, "c"));
  EXPECT_EQ(std::string(out.GetData()).rfind("Digest username*=UTF-8''J%C3%A4s%C3%B8n, realm=\"r\"", 0), 0u)
      << out.GetData();
  // Without a client nonce a random one is made: two answers differ.
  CZBString r1, r2;
  // The counter and the client nonce are left to their defaults. The challenge must offer qop
  // here, since without it no client nonce is written and two answers would be the same.
  ASSERT_TRUE(wide.BuildDigest(r1, "Digest realm=r, qop=auth, nonce=n", "GET", "/"));
  ASSERT_TRUE(wide.BuildDigest(r2, "Digest realm=r, qop=auth, nonce=n", "GET", "/"));
  EXPECT_NE(std::string(r1.GetData()), std::string(r2.GetData()));
  EXPECT_NE(std::string(r1.GetData()).find(", nc=00000001, cnonce=\""), std::string::npos) << r1.GetData();
}

// Finding the scheme and being able to answer are two questions. A Digest challenge with an
// unsupported algorithm still counts as Digest, so that the reason can name the algorithm. If
// Basic is offered beside it, the scheme becomes Basic and the answer succeeds.
TEST(CZBHTTPAuthen, ChallengesItCannotAnswerSayWhy) {
  struct Row {
    const char* challenge;
    CZBHTTPAuthen::Scheme scheme;
    const char* reason;  // of BuildAnswer; null: it succeeds
  } rows[] = {
      {"Basic realm=\"cam\"", CZBHTTPAuthen::kSchemeBasic, nullptr},
      {"Digest realm=r, nonce=n, algorithm=SHA-1", CZBHTTPAuthen::kSchemeDigest,
       "the server's Digest challenge asks for algorithm SHA-1, which is not supported"},
      {"Digest realm=r, nonce=n, algorithm=SHA-1, Basic realm=r", CZBHTTPAuthen::kSchemeBasic, nullptr},
      {"Digest realm=r, nonce=n, qop=\"auth-int\"", CZBHTTPAuthen::kSchemeDigest,
       "the server's Digest challenge offers qop \"auth-int\", not \"auth\""},
      {"Digest realm=r", CZBHTTPAuthen::kSchemeDigest, "the server's Digest challenge has no realm or nonce"},
      {"Bearer realm=x", CZBHTTPAuthen::kSchemeNone,
       "the server asks for no authentication scheme this client knows (Basic or Digest)"},
      {"", CZBHTTPAuthen::kSchemeNone,
       "the server asks for no authentication scheme this client knows (Basic or Digest)"},
      {"realm=x, Digest nonce=n", CZBHTTPAuthen::kSchemeNone,
       "the server asks for no authentication scheme this client knows (Basic or Digest)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.challenge);
    EXPECT_EQ(CZBHTTPAuthen::ChallengeScheme(row.challenge), row.scheme);
    CZBHTTPAuthen a("u", "p");
    // The output starts with a text of its own, so the check below can tell that a failed answer
    // did not touch it.
    CZBString out("keep");
    // The reason text is kept outside the object and outlives a call. Without this, the reason
    // left by the row before could satisfy the check, as some rows in a row expect the same text.
    ZBClearErrorReason();
    EXPECT_EQ(a.BuildAnswer(out, row.challenge, "GET", "/"), row.reason == nullptr);
    if (row.reason) {
      EXPECT_STREQ(ZBErrorReason(), row.reason);
      EXPECT_STREQ(out.GetData(), "keep");
    }
  }
  CZBHTTPAuthen none;
  CZBString out;
  EXPECT_FALSE(none.BuildDigest(out, "Digest realm=r, nonce=n", "GET", "/"));
  EXPECT_STREQ(ZBErrorReason(), "Digest authentication needs a user name");
  CZBHTTPAuthen a("u", "p");
  // The URI is part of what is hashed, so an answer without one cannot be made.
  EXPECT_FALSE(a.BuildDigest(out, "Digest realm=r, nonce=n", "GET", nullptr));
  // A null challenge, as GetWWWAuthenticate gives for a missing field, counts as no scheme, so
  // callers may pass that result on unchecked.
  EXPECT_EQ(CZBHTTPAuthen::ChallengeScheme(nullptr), CZBHTTPAuthen::kSchemeNone);
}

}  // namespace
