// The byte parser of CZBHTTPCommand: heads, Content-Length bodies, chunked
// bodies, multipart parts and bodies that run until the close. Every
// function reads only the bytes it is given, returns the bytes it took, 0 for
// "not enough yet" or a negative code, and keeps what it must remember in the
// message.
#include <strings.h>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "REZevu/ZBHTTPCommand.h"

namespace {

enum ChunkState { kChunkSize = 0, kChunkData, kChunkEnd, kChunkTrailer, kChunkDone };
// Steps of a multipart part: line ends (and before the first part preamble
// lines), the delimiter, what follows it, the part head, the part body.
enum PartState {
  kPartNew = 0,
  kPartLead,
  kPartPreamble,
  kPartDelimiter,
  kPartDelimiterEnd,
  kPartPadding,
  kPartHead,
  kPartBody
};

constexpr int kMaxChunkLine = 4096;
constexpr size_t kMaxBoundary = 200;

// Byte classes, looked up once per byte instead of tested by ranges.
// kFieldByte: no control byte but horizontal tab (head values, part heads);
// kLineByte: no control byte at all (start lines).
enum : unsigned char { kTokenByte = 1, kFieldByte = 2, kLineByte = 4 };

struct ByteClasses {
  unsigned char of[256];
};

constexpr ByteClasses MakeByteClasses() {
  ByteClasses t{};
  const char kTokenMarks[] = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    for (const char* m = kTokenMarks; *m; ++m) token = token || c == *m;
    bool control = c < 0x20 || c == 0x7f;
    t.of[c] = static_cast<unsigned char>((token ? kTokenByte : 0) | (!control || c == '\t' ? kFieldByte : 0) |
                                         (!control ? kLineByte : 0));
  }
  return t;
}

constexpr ByteClasses kBytes = MakeByteClasses();

bool IsTokenChar(unsigned char c) {
  return (kBytes.of[c] & kTokenByte) != 0;
}

// True when any byte of the eight in x is below 0x20 or is 0x7f (exact for
// the block as a whole, not for which byte).
inline bool HoldsCtl(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t below = (x - kOnes * 0x20) & ~x & kHigh;
  uint64_t del = x ^ (kOnes * 0x7f);
  del = (del - kOnes) & ~del & kHigh;
  return (below | del) != 0;
}

// The control-byte scanner of every text check: the length of the run of
// bytes of class cls (kFieldByte or kLineByte) at p, n when all n are.
// Eight bytes at a time: head lines are long and almost never hold a
// control byte; a block that holds one is looked at byte by byte.
size_t SpanOf(const char* p, size_t n, unsigned char cls) {
  size_t i = 0;
  for (;;) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      std::memcpy(&x, p + i, 8);
      if (HoldsCtl(x)) break;
    }
    size_t stop = i + 8 <= n ? i + 8 : n;
    for (; i < stop; ++i) {
      if (!(kBytes.of[static_cast<unsigned char>(p[i])] & cls)) return i;
    }
    if (i >= n) return n;
  }
}

// No control byte except horizontal tab (bare CR and NUL included).
bool IsFieldText(const char* p, size_t n) {
  return SpanOf(p, n, kFieldByte) == n;
}

// "HTTP/d.d" or "RTSP/d.d".
bool IsProtocol(std::string_view p) {
  if (p.size() != 8 || (p.substr(0, 5) != "HTTP/" && p.substr(0, 5) != "RTSP/")) return false;
  return p[5] >= '0' && p[5] <= '9' && p[6] == '.' && p[7] >= '0' && p[7] <= '9';
}

// HTTP/1.1 and later keep the connection unless told otherwise; HTTP/1.0
// and older close it. RTSP connections are persistent.
bool KeepsAliveByDefault(std::string_view p) {
  if (p.substr(0, 5) != "HTTP/") return true;
  return p[5] > '1' || (p[5] == '1' && p[7] >= '1');
}

// Finds the end of the head line at p, whose LF lies in [p, p + n), and
// checks its bytes on the way: false for a control byte other than tab
// (bare CR and NUL included). One pass over the line.
bool ScanHeadLine(const char* p, size_t n, size_t& length, size_t& next) {
  size_t i = SpanOf(p, n, kFieldByte);
  if (i == n) return false;
  if (p[i] == '\n') {
    length = i;
    next = i + 1;
    return true;
  }
  if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') {
    length = i;
    next = i + 2;
    return true;
  }
  return false;
}

// Length of the line that starts at p (without CR LF or LF) and the offset
// of the next line; false when no LF is in [p, p + n).
bool NextLine(const char* p, size_t n, size_t& length, size_t& next) {
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
  if (!lf) return false;
  length = static_cast<size_t>(lf - p);
  if (length && p[length - 1] == '\r') --length;
  next = static_cast<size_t>(lf - p) + 1;
  return true;
}

bool StartsWithNoCase(std::string_view text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

// A byte of an authority's host and port: unreserved, sub-delims, ':', the
// brackets of an IP literal and '%' of an escape. Not '@': userinfo in a
// target is refused.
bool IsAuthorityByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("-._~!$&'()*+,;=:[]%", c) != nullptr;
}

enum class Target { kOther, kAbsolute, kBad };

// Splits an absolute-form target of the http or https scheme into its
// authority and the rest (path and query, possibly empty). kOther for any
// other target, which is left as it is.
Target SplitAbsoluteTarget(std::string_view uri, std::string_view& authority, std::string_view& rest) {
  size_t scheme = StartsWithNoCase(uri, "http://") ? 7 : StartsWithNoCase(uri, "https://") ? 8 : 0;
  if (scheme == 0) return Target::kOther;
  size_t end = uri.find_first_of("/?", scheme);
  if (end == std::string_view::npos) end = uri.size();
  authority = uri.substr(scheme, end - scheme);
  rest = uri.substr(end);
  if (authority.empty()) return Target::kBad;
  for (char c : authority) {
    if (c == 0 || !IsAuthorityByte(static_cast<unsigned char>(c))) return Target::kBad;
  }
  return Target::kAbsolute;
}

std::string_view TrimView(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool ParseLength(std::string_view v, unsigned long long& value) {
  v = TrimView(v);
  if (v.empty()) return false;
  unsigned long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    if (n > (~0ULL - 9) / 10) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  value = n;
  return true;
}

// The boundary parameter of a multipart Content-Type; empty when there is
// none or it is not usable.
std::string BoundaryOf(const char* type) {
  if (!type) return std::string();
  std::string_view v(type);
  if (!StartsWithNoCase(v, "multipart/")) return std::string();
  size_t pos = v.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = v.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = TrimView(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && TrimView(param.substr(0, eq)).size() == 8 &&
        StartsWithNoCase(TrimView(param.substr(0, eq)), "boundary")) {
      std::string_view value = TrimView(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (value.empty() || value.size() > kMaxBoundary || !IsFieldText(value.data(), value.size()))
        return std::string();
      return std::string(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::string();
}

}  // namespace

int CZBHTTPCommand::ParseChunkSize(const char* data, int length, unsigned long long& size) {
  if (!data || length <= 0) return 0;
  size_t n =
      static_cast<size_t>(length) < kMaxChunkLine + 1 ? static_cast<size_t>(length) : kMaxChunkLine + 1;
  size_t line = 0, next = 0;
  if (!NextLine(data, n, line, next)) return n > kMaxChunkLine ? ZB_E_BAD_DATA : 0;
  if (!IsFieldText(data, line)) return ZB_E_BAD_DATA;
  unsigned long long v = 0;
  size_t i = 0;
  for (; i < line; ++i) {
    char c = data[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      break;
    }
    if (v > (~0ULL >> 4)) return ZB_E_BAD_DATA;
    v = (v << 4) | digit;
  }
  if (i == 0) return ZB_E_BAD_DATA;
  while (i < line && (data[i] == ' ' || data[i] == '\t')) ++i;
  if (i < line && data[i] != ';') return ZB_E_BAD_DATA;
  size = v;
  return static_cast<int>(next);
}

int CZBHTTPCommand::ParseRequest(const char* data, int length) {
  return ParseHead(data, length, false);
}

int CZBHTTPCommand::ParseResponse(const char* data, int length) {
  return ParseHead(data, length, true);
}

int CZBHTTPCommand::ParseHead(const char* data, int length, bool response) {
  if (!data || length < 0) return ZB_E_INVALID_ARG;
  if (m_status != 0) return ZB_E_STATE;
  size_t n = static_cast<size_t>(length);
  if (n < m_scan) {
    // Not the bytes scanned before: start again.
    m_scan = 0;
    m_headstart = -1;
  }
  size_t pos = m_scan;
  for (;;) {
    size_t line = 0, next = 0;
    if (!NextLine(data + pos, n - pos, line, next)) {
      m_scan = pos;
      return 0;
    }
    if (line == 0) {
      if (m_headstart < 0) {
        // Empty lines before the start line are skipped.
        pos += next;
        continue;
      }
      break;
    }
    if (m_headstart < 0) m_headstart = static_cast<long>(pos);
    pos += next;
  }
  // pos is the start of the empty line that ends the head.
  size_t end = pos;
  size_t line = 0, next = 0;
  NextLine(data + end, n - end, line, next);
  int total = static_cast<int>(end + next);
  int r = ZB_E_BAD_DATA;
  try {
    r = ParseHeadLines(data, static_cast<size_t>(m_headstart), end, response);
  } catch (const std::bad_alloc&) {
    r = ZB_E_NO_ROOM;
  }
  if (r < 0) {
    Reset();
    return r;
  }
  m_scan = 0;
  m_headstart = -1;
  return total;
}

int CZBHTTPCommand::ParseHeadLines(const char* data, size_t begin, size_t end, bool response) {
  // Framing comes from this head only.
  m_chunked = m_keepalive = m_closedelimited = false;
  m_contentlength = 0;
  m_boundary.Clear();
  m_authority.Clear();
  m_parseerror = m_haslength = m_hascoding = m_closed = false;
  ResetBody();

  size_t pos = begin;
  size_t line = 0, next = 0;
  NextLine(data + pos, end - pos, line, next);
  int r = ParseStartLine(data + pos, line, response);
  if (r < 0) return r;
  pos += next;
  // The handlers take zero-terminated lines: the head is copied once into a
  // buffer the message keeps (no allocation once it has grown) and each
  // line is cut in place.
  m_lines.Empty();
  char* lines = m_lines.AllocBuffer(end - begin);
  if (!lines) return ZB_E_NO_ROOM;
  std::memcpy(lines, data + begin, end - begin);
  m_lines.Add(end - begin);
  while (pos < end) {
    const char* p = data + pos;
    if (!ScanHeadLine(p, end - pos, line, next)) return ZB_E_BAD_DATA;
    // A line that starts with white space continues the previous one
    // (obsolete folding): refused rather than guessed at.
    if (p[0] == ' ' || p[0] == '\t') return ZB_E_BAD_DATA;
    // The name runs up to the first colon and is a token; a line whose
    // colon follows a non-token byte is refused ("Name : v", "a b: c").
    size_t name = 0;
    while (name < line && IsTokenChar(static_cast<unsigned char>(p[name]))) ++name;
    if (name < line && p[name] == ':') {
      if (name == 0) return ZB_E_BAD_DATA;
    } else if (name < line && std::memchr(p + name, ':', line - name)) {
      return ZB_E_BAD_DATA;
    }
    char* copy = lines + (pos - begin);
    copy[line] = '\0';
    m_hintline = copy;
    m_hintcolon = name < line && p[name] == ':' ? name : line;
    m_hintlength = line;
    ParseHeadLine(copy);
    m_hintline = nullptr;
    if (m_parseerror) return ZB_E_BAD_DATA;
    pos += next;
  }
  return FinishHead(response);
}

int CZBHTTPCommand::ParseStartLine(const char* p, size_t n, bool response) {
  if (SpanOf(p, n, kLineByte) != n) return ZB_E_BAD_DATA;
  std::string_view v(p, n);
  if (!response) {
    // METHOD SP URI SP PROTOCOL, single spaces.
    size_t sp1 = v.find(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos) return ZB_E_BAD_DATA;
    size_t sp2 = v.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return ZB_E_BAD_DATA;
    std::string_view method = v.substr(0, sp1);
    std::string_view uri = v.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view protocol = v.substr(sp2 + 1);
    for (char c : method) {
      if (!IsTokenChar(static_cast<unsigned char>(c))) return ZB_E_BAD_DATA;
    }
    if (uri.find(' ') != std::string_view::npos || !IsProtocol(protocol)) return ZB_E_BAD_DATA;
    std::string_view authority, rest;
    Target form = SplitAbsoluteTarget(uri, authority, rest);
    if (form == Target::kBad) return ZB_E_BAD_DATA;
    bool stored = true;
    if (form == Target::kAbsolute) {
      // The origin form of the target: the path and query, "/" for an empty path.
      stored = m_authority.Set(authority.data(), authority.size()) &&
               (!rest.empty() && rest[0] == '/' ? m_uri.Set(rest.data(), rest.size())
                                                : m_uri.Set(("/" + std::string(rest)).c_str()));
    } else {
      stored = m_uri.Set(uri.data(), uri.size());
    }
    if (!stored || !m_method.Set(method.data(), method.size()) ||
        !m_protocol.Set(protocol.data(), protocol.size()))
      return ZB_E_NO_ROOM;
    m_keepalive = KeepsAliveByDefault(protocol);
    return ZB_OK;
  }
  // PROTOCOL SP 3DIGIT [SP REASON]
  if (v.size() < 12 || !IsProtocol(v.substr(0, 8)) || v[8] != ' ') return ZB_E_BAD_DATA;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (v[i] < '0' || v[i] > '9') return ZB_E_BAD_DATA;
    status = status * 10 + (v[i] - '0');
  }
  if (status < 100) return ZB_E_BAD_DATA;
  if (v.size() > 12 && v[12] != ' ') return ZB_E_BAD_DATA;
  std::string_view reason = v.size() > 13 ? v.substr(13) : std::string_view();
  if (!m_protocol.Set(v.data(), 8) || !m_reason.Set(reason.data(), reason.size())) return ZB_E_NO_ROOM;
  m_keepalive = KeepsAliveByDefault(v.substr(0, 8));
  m_status = status;
  return ZB_OK;
}

int CZBHTTPCommand::FinishHead(bool response) {
  if (m_parseerror) return ZB_E_BAD_DATA;
  // A coding other than a final "chunked" leaves the body length unknown;
  // both framings at once is how requests are smuggled.
  if (m_hascoding && (!m_chunked || m_haslength)) return ZB_E_BAD_DATA;
  if (!response) {
    m_status = 200;
    return ZB_OK;
  }
  if (m_status < 200 || m_status == 204 || m_status == 304) {
    m_chunked = false;
    m_contentlength = 0;
    return ZB_OK;
  }
  if (m_headresponse) {
    // The head describes what a GET would have got; no body follows. The
    // announced length stays readable.
    m_chunked = false;
    m_bodydone = true;
    return ZB_OK;
  }
  if (m_chunked || m_haslength) return ZB_OK;
  std::string boundary = BoundaryOf(m_contenttype.Get());
  if (!boundary.empty()) return m_boundary.Set(boundary.c_str()) ? ZB_OK : ZB_E_NO_ROOM;
  // RTSP answers without a length have no body. An HTTP answer without
  // framing runs until the server closes, so the connection cannot carry
  // another answer: whatever follows the head is this body.
  const char* protocol = m_protocol.Get();
  if (protocol && StartsWithNoCase(protocol, "HTTP/")) {
    m_closedelimited = true;
    m_keepalive = false;
  }
  return ZB_OK;
}

int CZBHTTPCommand::ParseContent(const char* data, int length, CZBString* content) {
  if (!data || length < 0) return ZB_E_INVALID_ARG;
  if (!content) content = &m_content;
  if (m_bodydone) return 0;
  if (m_chunked) return ParseChunked(data, length, content);
  if (m_boundary.Get()) return ParseBoundary(data, length, content);
  if (m_closedelimited) {
    if (length == 0) return 0;
    if (content->AppendDAT(data, static_cast<size_t>(length)) < 0) return ZB_E_NO_ROOM;
    m_contentdone += static_cast<unsigned long long>(length);
    return length;
  }
  return ParseLengthBody(data, length, content);
}

int CZBHTTPCommand::ParseClose() {
  if (m_status == 0) return ZB_E_READ;
  if (m_closedelimited) {
    m_bodydone = true;
    return ZB_OK;
  }
  return IsCompleted() ? ZB_OK : ZB_E_READ;
}

int CZBHTTPCommand::ParseLengthBody(const char* data, int length, CZBString* content) {
  unsigned long long left = m_contentdone < m_contentlength ? m_contentlength - m_contentdone : 0;
  size_t take = static_cast<size_t>(length);
  if (take > left) take = static_cast<size_t>(left);
  if (take == 0) return 0;
  if (content->AppendDAT(data, take) < 0) return ZB_E_NO_ROOM;
  m_contentdone += take;
  return static_cast<int>(take);
}

int CZBHTTPCommand::ParseChunked(const char* data, int length, CZBString* content) {
  if (!data || length < 0) return ZB_E_INVALID_ARG;
  if (!content) content = &m_content;
  size_t n = static_cast<size_t>(length);
  size_t pos = 0;
  while (pos < n) {
    switch (m_chunkstate) {
      case kChunkSize: {
        unsigned long long size = 0;
        int r = ParseChunkSize(data + pos, static_cast<int>(n - pos), size);
        if (r < 0) return r;
        if (r == 0) return static_cast<int>(pos);
        pos += static_cast<size_t>(r);
        m_chunkleft = size;
        m_chunkstate = size ? kChunkData : kChunkTrailer;
        break;
      }
      case kChunkData: {
        size_t take = n - pos;
        if (take > m_chunkleft) take = static_cast<size_t>(m_chunkleft);
        if (content->AppendDAT(data + pos, take) < 0) return ZB_E_NO_ROOM;
        pos += take;
        m_chunkleft -= take;
        m_contentdone += take;
        if (m_chunkleft == 0) m_chunkstate = kChunkEnd;
        break;
      }
      case kChunkEnd:
        if (data[pos] == '\n') {
          pos += 1;
        } else if (data[pos] == '\r') {
          if (pos + 1 == n) return static_cast<int>(pos);
          if (data[pos + 1] != '\n') return ZB_E_BAD_DATA;
          pos += 2;
        } else {
          return ZB_E_BAD_DATA;
        }
        m_chunkstate = kChunkSize;
        break;
      case kChunkTrailer: {
        // Trailer fields are checked and dropped; an empty line ends the body.
        size_t line = 0, next = 0;
        if (!NextLine(data + pos, n - pos, line, next)) return static_cast<int>(pos);
        if (!IsFieldText(data + pos, line)) return ZB_E_BAD_DATA;
        pos += next;
        if (line == 0) {
          m_chunkstate = kChunkDone;
          m_bodydone = true;
          return static_cast<int>(pos);
        }
        break;
      }
      default:
        return static_cast<int>(pos);
    }
  }
  return static_cast<int>(pos);
}

struct CZBHTTPCommand::PartCursor {
  const char* data;
  size_t n;
  size_t pos;
  // "\n--boundary" ends a body without a length; a part starts with
  // "--boundary".
  std::string_view ender;
  std::string_view delimiter;
  CZBString* content;
  int result;
};

bool CZBHTTPCommand::PartMore(PartCursor& c, size_t scan) {
  m_partscan = scan;
  c.result = 0;
  return false;
}

// Line ends between parts.
bool CZBHTTPCommand::PartLead(PartCursor& c) {
  const char* data = c.data;
  while (c.pos < c.n && (data[c.pos] == '\n' || data[c.pos] == '\r')) {
    if (data[c.pos] == '\n') {
      c.pos += 1;
    } else if (c.pos + 1 == c.n) {
      return PartMore(c, c.pos);
    } else if (data[c.pos + 1] == '\n') {
      c.pos += 2;
    } else {
      break;
    }
  }
  if (c.pos == c.n) return PartMore(c, c.pos);
  m_partmark = c.pos;
  m_partstate = kPartDelimiter;
  return true;
}

bool CZBHTTPCommand::PartDelimiter(PartCursor& c) {
  size_t matched = c.pos - m_partmark;
  while (matched < c.delimiter.size() && c.pos < c.n && c.data[c.pos] == c.delimiter[matched]) {
    ++c.pos;
    ++matched;
  }
  if (matched == c.delimiter.size()) {
    m_partstate = kPartDelimiterEnd;
    return true;
  }
  if (c.pos == c.n) return PartMore(c, c.pos);
  // Before the first part a preamble may stand; between parts nothing.
  if (m_parts > 0) {
    c.result = ZB_E_BAD_DATA;
    return false;
  }
  m_partstate = kPartPreamble;
  return true;
}

bool CZBHTTPCommand::PartPreamble(PartCursor& c) {
  const char* lf = static_cast<const char*>(std::memchr(c.data + c.pos, '\n', c.n - c.pos));
  if (!lf) return PartMore(c, c.n);
  c.pos = static_cast<size_t>(lf - c.data) + 1;
  m_partstate = kPartLead;
  return true;
}

// "--" right after the delimiter closes the body.
bool CZBHTTPCommand::PartDelimiterEnd(PartCursor& c) {
  const char* data = c.data;
  if (c.pos == c.n || (data[c.pos] == '-' && c.pos + 1 == c.n)) return PartMore(c, c.pos);
  if (data[c.pos] == '-') {
    if (data[c.pos + 1] != '-') {
      c.result = ZB_E_BAD_DATA;
      return false;
    }
    m_bodydone = true;
    m_partstate = kPartNew;
    c.result = static_cast<int>(c.pos + 2);
    return false;
  }
  m_partstate = kPartPadding;
  return true;
}

// Blanks, then the end of the delimiter line.
bool CZBHTTPCommand::PartPadding(PartCursor& c) {
  const char* data = c.data;
  while (c.pos < c.n && (data[c.pos] == ' ' || data[c.pos] == '\t')) ++c.pos;
  if (c.pos == c.n || (data[c.pos] == '\r' && c.pos + 1 == c.n)) return PartMore(c, c.pos);
  if (data[c.pos] == '\r' && data[c.pos + 1] == '\n') {
    c.pos += 2;
  } else if (data[c.pos] == '\n') {
    c.pos += 1;
  } else {
    c.result = ZB_E_BAD_DATA;
    return false;
  }
  m_partmark = c.pos;
  m_partsized = false;
  m_partlength = 0;
  m_parttypeat = m_parttypelen = 0;
  m_partstate = kPartHead;
  return true;
}

// The head line that starts at m_partmark; its LF is searched on from pos.
bool CZBHTTPCommand::PartHead(PartCursor& c) {
  const char* data = c.data;
  const char* lf = static_cast<const char*>(std::memchr(data + c.pos, '\n', c.n - c.pos));
  if (!lf) return PartMore(c, c.n);
  size_t end = static_cast<size_t>(lf - data);
  std::string_view text(data + m_partmark, end - m_partmark);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  c.pos = end + 1;
  m_partmark = c.pos;
  if (text.empty()) {
    m_partstate = kPartBody;
    return true;
  }
  c.result = ZB_E_BAD_DATA;
  if (!IsFieldText(text.data(), text.size())) return false;
  if (StartsWithNoCase(text, "Content-Length:")) {
    unsigned long long value = 0;
    if (!ParseLength(text.substr(15), value) || (m_partsized && value != m_partlength)) return false;
    m_partsized = true;
    m_partlength = value;
  } else if (StartsWithNoCase(text, "Content-Type:") && m_parttypelen == 0) {
    std::string_view type = TrimView(text.substr(13));
    m_parttypeat = static_cast<size_t>(type.data() - data);
    m_parttypelen = type.size();
  }
  return true;
}

// By its length, or up to the line end before the next delimiter (left for
// the next call). m_partmark is the body's start.
bool CZBHTTPCommand::PartBody(PartCursor& c) {
  const char* data = c.data;
  const size_t body = m_partmark;
  size_t body_end = 0;
  if (m_partsized) {
    if (m_partlength > c.n - body) return PartMore(c, body);
    body_end = body + static_cast<size_t>(m_partlength);
    c.pos = body_end;
  } else {
    // The delimiter holds no LF but its first byte, so a failed match never
    // overlaps the next candidate: linear in the bytes.
    size_t found = std::string_view(data, c.n).find(c.ender, c.pos);
    if (found == std::string_view::npos) {
      // The next search starts where a delimiter cut by the end of the
      // bytes could begin.
      size_t keep = c.ender.size() - 1;
      return PartMore(c, c.n - body > keep ? c.n - keep : body);
    }
    body_end = found > body && data[found - 1] == '\r' ? found - 1 : found;
    c.pos = found + 1;
  }
  c.result = ZB_E_NO_ROOM;
  if (c.content->AppendDAT(data + body, body_end - body) < 0) return false;
  if (!m_parttype.Set(m_parttypelen ? data + m_parttypeat : nullptr, m_parttypelen)) return false;
  m_contentdone += body_end - body;
  ++m_parts;
  m_partstate = kPartNew;
  c.result = static_cast<int>(c.pos);
  return false;
}

int CZBHTTPCommand::ParseBoundary(const char* data, int length, CZBString* content) {
  if (!data || length < 0) return ZB_E_INVALID_ARG;
  if (!content) content = &m_content;
  const char* boundary = m_boundary.Get();
  if (!boundary || m_bodydone) return 0;
  const size_t n = static_cast<size_t>(length);
  if (m_partstate == kPartNew) {
    if (m_parts == 0 || m_delimiter.GetLength() == 0) {
      m_delimiter.Empty();
      if (m_delimiter.AppendDAT("\n--", 3) < 0 || m_delimiter.AppendSTR(boundary) < 0) return ZB_E_NO_ROOM;
    }
    m_partstate = kPartLead;
    m_partscan = 0;
  } else if (n < m_partscan) {
    // Not the bytes scanned before: the part starts again.
    m_partstate = kPartLead;
    m_partscan = 0;
  }
  const std::string_view ender(m_delimiter.GetData(), m_delimiter.GetLength());
  PartCursor c{data, n, m_partscan, ender, ender.substr(1), content, 0};
  for (;;) {
    bool on = false;
    switch (m_partstate) {
      case kPartLead:
        on = PartLead(c);
        break;
      case kPartDelimiter:
        on = PartDelimiter(c);
        break;
      case kPartPreamble:
        on = PartPreamble(c);
        break;
      case kPartDelimiterEnd:
        on = PartDelimiterEnd(c);
        break;
      case kPartPadding:
        on = PartPadding(c);
        break;
      case kPartHead:
        on = PartHead(c);
        break;
      case kPartBody:
        on = PartBody(c);
        break;
      default:
        m_partstate = kPartLead;
        c.pos = 0;
        on = true;
        break;
    }
    if (!on) return c.result;
  }
}

int CZBHTTPCommand::Recv(const char* data, int length, CZBString* content, bool response) {
  if (!data || length < 0) return ZB_E_INVALID_ARG;
  int total = 0;
  if (m_status == 0) {
    total = ParseHead(data, length, response);
    if (total <= 0) return total;
  }
  int r = ParseContent(data + total, length - total, content);
  if (r < 0) return r;
  return total + r;
}

int CZBHTTPCommand::RecvRequest(const char* data, int length, CZBString* content) {
  return Recv(data, length, content, false);
}

int CZBHTTPCommand::RecvResponse(const char* data, int length, CZBString* content) {
  return Recv(data, length, content, true);
}
