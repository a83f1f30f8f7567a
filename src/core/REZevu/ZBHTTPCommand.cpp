// Fields, head-line handlers and builders of CZBHTTPCommand. The byte parser
// itself is in ZBHTTPParser.cpp.
#include "REZevu/ZBHTTPCommand.h"

#include <strings.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "REZevu/ZBDebug.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

// Trims spaces and tabs from both ends of [*begin, *end).
void Trim(const char*& begin, const char*& end) {
  while (begin < end && IsSpace(*begin)) ++begin;
  while (end > begin && IsSpace(end[-1])) --end;
}

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). The range test must come first: '@' (0x40)
// with that bit set would become '`'. No locale takes part, unlike tolower.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// If line starts with the field name of label ("Name: " or "Name:"),
// compared without case and followed by ':', returns the text after the
// colon; null otherwise. One pass, no calls: every handler checks its line.
const char* MatchLabel(const char* line, const char* label) {
  size_t i = 0;
  for (; label[i] && label[i] != ':'; ++i) {
    // A line that ends early differs here too: label[i] is not NUL.
    if (Lower(line[i]) != Lower(label[i])) return nullptr;
  }
  // The name in the line must end exactly where the label's does: for "Accept-Encoding: br" and
  // the label "Accept: " the loop stops at index 6, where the line holds '-', so the result is
  // null.
  return line[i] == ':' ? line + i + 1 : nullptr;
}

// Stores the value with the white space around it trimmed in field, unless
// field holds one already or the value is empty. False when memory runs out.
bool StoreValue(const char* value, const char* end, CZBText& field) {
  // Only the local pointers move here. An empty value counts as success and leaves field unset, so
  // a later line of the same name can still fill it.
  Trim(value, end);
  if (field.Get() || value == end) return true;
  return field.Set(value, static_cast<size_t>(end - value));
}

// Calls fn(begin, end) for each non-empty element of a comma list, trimmed.
template <typename Fn>
void ForEachToken(const char* list, Fn fn) {
  const char* p = list;
  // The text must be zero-terminated, since the NUL ends the last element. "gzip, , br" gives two
  // calls, for "gzip" and "br"; the blank element is dropped after trimming, so fn can rely on
  // begin < end.
  while (*p) {
    const char* begin = p;
    while (*p && *p != ',') ++p;
    const char* end = p;
    Trim(begin, end);
    if (begin < end) fn(begin, end);
    if (*p == ',') ++p;
  }
}

// The lengths are compared first because the element is not zero-terminated and strncasecmp alone
// would accept a mere prefix: "gzipped" must not pass for "gzip".
bool TokenIs(const char* begin, const char* end, const char* word) {
  size_t n = std::strlen(word);
  return static_cast<size_t>(end - begin) == n && strncasecmp(begin, word, n) == 0;
}

// Decimal digits only, at least one, value at most max.
bool ParseDecimal(const char* begin, const char* end, unsigned long long max, unsigned long long& value) {
  if (begin == end) return false;
  unsigned long long v = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests before multiplying, so v * 10 + digit can neither pass max nor wrap. With max
    // 2147483647 and v 214748364, digit 7 gives the limit 214748364 and passes, while digit 8
    // gives 214748363 and is refused. The subtraction needs max to be at least 9, which holds for
    // the UINT_MAX and INT_MAX used by the callers.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // value is written only on success, so a caller's earlier number survives a refused text.
  value = v;
  return true;
}

// A q value that is zero ("0", "0.", "0.000").
bool IsZeroQ(const char* begin, const char* end) {
  // The first byte has to be '0'. "0.5" passes this test but fails in the loop at '5', so it
  // counts as accepted; an empty value is not zero either.
  if (begin == end || *begin != '0') return false;
  for (const char* p = begin + 1; p < end; ++p) {
    if (*p != '0' && *p != '.') return false;
  }
  return true;
}

struct Reason {
  int status;
  const char* text;
};

// HTTP and RTSP answers share this table. Each status stands in it once, so the first match in
// GetError is the only one; a code added twice would hide its second text.
const Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {426, "Upgrade Required"},
    {431, "Request Header Fields Too Large"},
    {451, "Parameter Not Understood"},
    {452, "Conference Not Found"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid in This State"},
    {456, "Header Field Not Valid for Resource"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read-Only"},
    {459, "Aggregate Operation Not Allowed"},
    {460, "Only Aggregate Operation Allowed"},
    {461, "Unsupported Transport"},
    {462, "Destination Unreachable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {551, "Option not supported"},
};

}  // namespace

// One known head field: a text member that takes the value, or a handler.
struct CZBHTTPCommand::FieldEntry {
  // Written with the colon and a space: the index in ParseHeadLine measures the name up to the
  // ':', so a label without one would break it, and Dump prints the label directly in front of the
  // value.
  const char* label;
  // A row sets either text or parse and leaves the other null. ParseHeadLine tries parse first and
  // uses text without a null check, so a row with neither would crash there.
  CZBText CZBHTTPCommand::*text;
  bool (CZBHTTPCommand::*parse)(const char*);
  // Read only for rows with a text member; a handler decides for itself what a repeated line
  // means.
  bool unique;  // a second line refuses the head
};

// Two WWW-Authenticate rows: the first free one takes the value.
const CZBHTTPCommand::FieldEntry CZBHTTPCommand::s_fields[] = {
    {"Host: ", &CZBHTTPCommand::m_host, nullptr, true},
    {"Connection: ", nullptr, &CZBHTTPCommand::ParseLineConnection, false},
    {"Content-Length: ", nullptr, &CZBHTTPCommand::ParseLineContentLength, false},
    {"Transfer-Encoding: ", nullptr, &CZBHTTPCommand::ParseLineTransferEncoding, false},
    {"Content-Type: ", &CZBHTTPCommand::m_contenttype, nullptr, false},
    {"Content-Encoding: ", nullptr, &CZBHTTPCommand::ParseContentEncoding, false},
    {"Accept: ", &CZBHTTPCommand::m_accept, nullptr, false},
    {"Accept-Encoding: ", &CZBHTTPCommand::m_acceptencoding, nullptr, false},
    {"User-Agent: ", &CZBHTTPCommand::m_useragent, nullptr, false},
    {"Location: ", &CZBHTTPCommand::m_location, nullptr, false},
    {"Authorization: ", &CZBHTTPCommand::m_authorization, nullptr, false},
    {"WWW-Authenticate: ", &CZBHTTPCommand::m_authenticate, nullptr, false},
    {"WWW-Authenticate: ", &CZBHTTPCommand::m_authenticate2, nullptr, false},
    {"Transport: ", &CZBHTTPCommand::m_transport, nullptr, false},
    {"Range: ", &CZBHTTPCommand::m_range, nullptr, false},
    {"MIME-Version: ", &CZBHTTPCommand::m_mimeversion, nullptr, false},
    {"Content-Description: ", &CZBHTTPCommand::m_contentdescription, nullptr, false},
    {"Session: ", nullptr, &CZBHTTPCommand::ParseLineSessionID, false},
    {"CSeq: ", nullptr, &CZBHTTPCommand::ParseLineCSeq, false},
    {"Set-Cookie: ", nullptr, &CZBHTTPCommand::ParseSetCookie, false},
};

CZBHTTPCommand::CZBHTTPCommand() = default;

CZBHTTPCommand::~CZBHTTPCommand() = default;

void CZBHTTPCommand::Dump() {
  // Get() returns null for a text that was not set, and a null argument for %s is undefined, hence
  // the empty strings.
  ZBPrintf("HTTPCommand: status = %d, method = %s, uri = %s, protocol = %s\n", m_status,
           m_method.Get() ? m_method.Get() : "", m_uri.Get() ? m_uri.Get() : "",
           m_protocol.Get() ? m_protocol.Get() : "");
  ZBPrintf("HTTPCommand: keep-alive = %d, chunked = %d, gzip = %d, length = %u, cseq = %d\n",
           m_keepalive ? 1 : 0, m_chunked ? 1 : 0, m_gzip ? 1 : 0, m_contentlength, m_cseq);
  for (const FieldEntry& f : s_fields) {
    if (f.text && (this->*f.text).Get()) ZBPrintf("HTTPCommand: %s%s\n", f.label, (this->*f.text).Get());
  }
}

template <typename F>
void CZBHTTPCommand::ForEachText(F&& f) {
  for (CZBText* t : {&m_method, &m_uri, &m_authority, &m_protocol, &m_reason, &m_session, &m_setcookie,
                     &m_contentencoding, &m_boundary, &m_parttype}) {
    f(*t);
  }
  for (const FieldEntry& e : s_fields) {
    if (e.text) f(this->*e.text);
  }
}

int CZBHTTPCommand::Reset() {
  m_status = 0;
  ForEachText([](CZBText& t) { t.Clear(); });
  m_sessiontimeout = 0;
  m_keepalive = m_chunked = m_gzip = m_headresponse = false;
  m_contentlength = 0;
  m_cseq = -1;
  m_content.Empty();
  ResetState();
  return ZB_OK;
}

void CZBHTTPCommand::ReleaseUnused() {
  ForEachText([](CZBText& t) { t.ReleaseUnused(); });
  if (m_content.GetLength() == 0 && m_content.GetSize() > 0) m_content.Clear();
  // The copy of the last head the parser cut into lines.
  if (m_lines.GetSize() > 0) m_lines.Clear();
}

size_t CZBHTTPCommand::GetTextRoom() const {
  size_t room = m_lines.GetSize();
  const_cast<CZBHTTPCommand*>(this)->ForEachText([&](CZBText& t) { room += t.GetRoom(); });
  return room;
}

// Forgets the progress of the head scan and the framing flags collected from head lines, then the
// body progress. It leaves the parsed fields alone; Reset clears those.
void CZBHTTPCommand::ResetState() {
  m_scan = 0;
  // -1 means that no start line has been found. 0 cannot serve for that, because a head may start
  // at the first byte.
  m_headstart = -1;
  m_parseerror = m_haslength = m_hascoding = m_closed = m_closedelimited = false;
  ResetBody();
}

// Shared by both directions: ParseHeadLines calls it before the new body is read, and the builders
// call it so that BuildContent counts from zero. The zero states are the parser's first steps, the
// chunk size line and a new part.
void CZBHTTPCommand::ResetBody() {
  m_chunkstate = 0;
  m_chunkleft = 0;
  m_contentdone = 0;
  // With no part counted, ParseBoundary builds its delimiter anew from the current boundary and
  // again allows a preamble.
  m_parts = 0;
  m_partstate = 0;
  m_bodydone = false;
}

// Used by the builders on text that goes into a head: a CR or LF inside a value would end its line
// early and turn the rest into a head line of its own. Null counts as having no break.
bool CZBHTTPCommand::HasLineBreak(const char* text) {
  return text && std::strpbrk(text, "\r\n") != nullptr;
}

const char* CZBHTTPCommand::GetError(int status) {
  for (const Reason& r : kReasons) {
    if (r.status == status) return r.text;
  }
  // An unknown status gives an empty text, not null, so BuildStatusLine can append the result
  // unchecked.
  return "";
}

// Index 0 and 1 are the two WWW-Authenticate rows in the order in which the lines arrived; another
// index gives null.
const char* CZBHTTPCommand::GetWWWAuthenticate(int index) const {
  if (index == 0) return m_authenticate.Get();
  if (index == 1) return m_authenticate2.Get();
  return nullptr;
}

bool CZBHTTPCommand::SetWWWAuthenticate(int index, const char* v) {
  if (index == 0) return m_authenticate.Set(v);
  if (index == 1) return m_authenticate2.Set(v);
  return false;
}

// For "/a?b=1" the part "/a" is copied into m_path and that copy is returned; without a '?' the
// result is the text of m_uri itself. The pointer is therefore good only until the next GetPath
// call or a change of the URI. Null means no URI or no memory for the copy.
const char* CZBHTTPCommand::GetPath() const {
  const char* uri = m_uri.Get();
  if (!uri) return nullptr;
  const char* mark = std::strchr(uri, '?');
  if (!mark) return uri;
  return m_path.Set(uri, static_cast<size_t>(mark - uri)) ? m_path.Get() : nullptr;
}

// Points into m_uri, just after the first '?', and copies nothing. "/a?" gives an empty text while
// "/a" gives null, so the two can be told apart.
const char* CZBHTTPCommand::GetQuery() const {
  const char* uri = m_uri.Get();
  const char* mark = uri ? std::strchr(uri, '?') : nullptr;
  return mark ? mark + 1 : nullptr;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends [begin, end) to out, percent-decoded with '+' as a space. False
// for a malformed escape or an escaped NUL; with out null it only checks.
bool DecodeFormText(const char* begin, const char* end, CZBString* out) {
  for (const char* p = begin; p < end; ++p) {
    char c = *p;
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // A '%' needs two more bytes before end, so "%4" at the end of the range is malformed. p[2]
      // is read only once p[1] has proved to be a hex digit.
      int hi = end - p > 2 ? HexDigit(p[1]) : -1;
      int lo = hi >= 0 ? HexDigit(p[2]) : -1;
      if (lo < 0 || (hi == 0 && lo == 0)) return false;
      // "%2F" gives hi 2 and lo 15, so the byte is 47, '/'. The loop's own ++p steps over one byte
      // and the line below over the two digits.
      c = static_cast<char>(hi << 4 | lo);
      p += 2;
    }
    if (out && out->AppendDAT(&c, 1) != 1) return false;
  }
  return true;
}

}  // namespace

// Finds the first parameter whose decoded name equals name, with case significant, and decodes its
// value into value. For "a=1&b=x+y" the name "b" gives "x y", and "a%62=1" is found as "ab". A
// name without '=' is found with an empty value. On any failure value is left empty.
int CZBHTTPCommand::GetQueryParam(const char* name, CZBString& value) const {
  value.Empty();
  if (CZBString::IsEmpty(name)) return ZB_E_INVALID_ARG;
  const char* query = GetQuery();
  if (!query) return ZB_E_NOT_FOUND;
  const char* end = query + std::strlen(query);
  // One malformed escape anywhere refuses the query: a value must not
  // depend on which parameter happens to be asked for first.
  if (!DecodeFormText(query, end, nullptr)) return ZB_E_BAD_DATA;
  const size_t want = std::strlen(name);
  CZBString key;
  for (const char* p = query; p < end;) {
    const char* stop = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    if (!stop) stop = end;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(stop - p)));
    const char* keyEnd = eq ? eq : stop;
    key.Empty();
    // The whole query passed the check above, and no escape can straddle a separator because '&'
    // and '=' are not hex digits. A failure here can thus only come from appending, hence
    // ZB_E_NO_ROOM.
    if (!DecodeFormText(p, keyEnd, &key)) return ZB_E_NO_ROOM;
    if (key.GetLength() == want && std::memcmp(key.GetData(), name, want) == 0) {
      if (eq && !DecodeFormText(eq + 1, stop, &value)) {
        value.Empty();
        return ZB_E_NO_ROOM;
      }
      return ZB_OK;
    }
    p = stop < end ? stop + 1 : end;
  }
  return ZB_E_NOT_FOUND;
}

bool CZBHTTPCommand::IsCompleted() const {
  // Set by the final chunk, the closing delimiter, the end of a close-delimited body or an answer
  // that carries no body, so it outranks the byte count.
  if (m_bodydone) return true;
  // For these three framings m_contentlength says nothing about the end; without this line a
  // chunked body would look finished at once, with 0 >= 0.
  if (m_chunked || m_boundary.Get() || m_closedelimited) return false;
  // A head without a length leaves m_contentlength at 0, so such a request is complete right after
  // its head. The same 0 >= 0 holds before a head was read, which is why ParseClose tests m_status
  // first.
  return m_contentdone >= m_contentlength;
}

// Weighs the elements of Accept-Encoding by whether their q is zero, not by how large it is. A
// named gzip or x-gzip decides, and '*' counts only when neither is named: "gzip;q=0, *" gives
// false, "br, *" gives true. Without the field the answer is false.
bool CZBHTTPCommand::IsAcceptingGZip() const {
  const char* list = m_acceptencoding.Get();
  if (!list) return false;
  int gzip = -1;  // -1 not named, 0 refused, 1 accepted
  int star = -1;
  ForEachToken(list, [&](const char* begin, const char* end) {
    const char* semi = static_cast<const char*>(std::memchr(begin, ';', static_cast<size_t>(end - begin)));
    const char* name_end = semi ? semi : end;
    const char* name = begin;
    Trim(name, name_end);
    bool accepted = true;
    // Walks the parameters from one ';' to the next, with p on the semicolon. memchr returns null
    // after the last one, which ends the loop; an element without parameters never enters it.
    for (const char* p = semi; p && p < end;) {
      const char* param = p + 1;
      const char* next = static_cast<const char*>(std::memchr(param, ';', static_cast<size_t>(end - param)));
      const char* param_end = next ? next : end;
      const char* eq =
          static_cast<const char*>(std::memchr(param, '=', static_cast<size_t>(param_end - param)));
      if (eq) {
        const char* key = param;
        const char* key_end = eq;
        Trim(key, key_end);
        const char* value = eq + 1;
        const char* value_end = param_end;
        Trim(value, value_end);
        if (TokenIs(key, key_end, "q") && IsZeroQ(value, value_end)) accepted = false;
      }
      p = next;
    }
    if (TokenIs(name, name_end, "gzip") || TokenIs(name, name_end, "x-gzip")) {
      // A refusal sticks: in "gzip;q=0, x-gzip" the second name cannot undo the first.
      if (gzip != 0) gzip = accepted ? 1 : 0;
    } else if (TokenIs(name, name_end, "*")) {
      star = accepted ? 1 : 0;
    }
  });
  if (gzip >= 0) return gzip == 1;
  return star == 1;
}

// True means that the line carries this label, not that its value was stored: a field already set
// keeps its first value. Lack of memory is reported through SetParseError, which makes
// ParseHeadLines refuse the head.
bool CZBHTTPCommand::ParseLine(const char* line, const char* label, CZBText& field) {
  if (!line || !label) return false;
  const char* value = MatchLabel(line, label);
  if (!value) return false;
  // While ParseHeadLines hands over a line it also records its length, which saves a strlen. The
  // hint holds for that very pointer only; other text is measured here.
  const char* end = line == m_hintline ? line + m_hintlength : value + std::strlen(value);
  if (!StoreValue(value, end, field)) SetParseError();
  return true;
}

namespace {

// Longest field name the known-field index covers; longer names are never
// known fields.
constexpr size_t kMaxFieldName = 31;
constexpr size_t kMaxFieldRows = 64;

// The rows of the known-field table grouped by the length of their name,
// table order kept within a group: a head line is compared only with the
// few rows whose name is as long as its own, first letters first.
struct FieldIndex {
  unsigned char begin[kMaxFieldName + 2];  // group of length L: rows[begin[L]] .. rows[begin[L + 1] - 1]
  unsigned char rows[kMaxFieldRows];
};

// The first n bytes of line and label are equal without case.
bool SameName(const char* line, const char* label, size_t n) {
  // There is no check for a NUL, so both texts must hold at least n bytes. ParseHeadLine ensures
  // this by comparing only rows whose name length equals n.
  for (size_t i = 0; i < n; ++i) {
    if (Lower(line[i]) != Lower(label[i])) return false;
  }
  return true;
}

}  // namespace

// Finds the known field of a line by name length, then first letter, then full name, and either
// calls its handler or stores the value. True means the name is known, even if the value was
// dropped or refused; errors are told by m_parseerror alone. The line must be zero-terminated.
bool CZBHTTPCommand::ParseHeadLine(const char* line) {
  if (!line) return false;
  static const FieldIndex index = [] {
    constexpr size_t kRows = sizeof(s_fields) / sizeof(s_fields[0]);
    static_assert(kRows <= kMaxFieldRows, "known-field table larger than its index");
    size_t lengths[kRows];
    size_t count[kMaxFieldName + 2] = {};
    for (size_t r = 0; r < kRows; ++r) {
      lengths[r] = static_cast<size_t>(std::strchr(s_fields[r].label, ':') - s_fields[r].label);
      // A longer name would not fit the index: a fault in the table itself.
      if (lengths[r] > kMaxFieldName) std::abort();
      // Counted one slot up on purpose: after the running sum, count[L] holds the number of
      // shorter names, which is where group L starts. "Host" and "CSeq" are the only names of
      // length 4 and none is shorter, so begin[4] is 0 and begin[5] is 2.
      ++count[lengths[r] + 1];
    }
    FieldIndex x{};
    for (size_t n = 1; n < kMaxFieldName + 2; ++n) {
      count[n] += count[n - 1];
      x.begin[n] = static_cast<unsigned char>(count[n]);
    }
    // count[L] now serves as the next free place of group L. Going through the rows in table order
    // keeps that order within a group, which the two WWW-Authenticate rows depend on.
    for (size_t r = 0; r < kRows; ++r) x.rows[count[lengths[r]]++] = static_cast<unsigned char>(r);
    return x;
  }();

  size_t n = 0;
  size_t length = 0;  // 0: not known yet
  if (line == m_hintline) {
    n = m_hintcolon;
    length = m_hintlength;
  } else {
    while (n <= kMaxFieldName && line[n] && line[n] != ':') ++n;
  }
  // The length test must stay first, as it keeps n within index.begin. A line without a colon has
  // its NUL at n and also ends up in ParseOther.
  if (n > kMaxFieldName || line[n] != ':') return ParseOther(line);
  const char first = Lower(line[0]);
  const char* value = line + n + 1;
  bool matched = false;
  for (unsigned k = index.begin[n]; k < index.begin[n + 1]; ++k) {
    const FieldEntry& f = s_fields[index.rows[k]];
    if (Lower(f.label[0]) != first || !SameName(line, f.label, n)) continue;
    if (f.parse) return (this->*f.parse)(line);
    // The field is known but may be taken already, so the search goes on: a second
    // WWW-Authenticate line finds its free row this way. A third finds none and is dropped, yet
    // still returns true and does not reach ParseOther.
    matched = true;
    CZBText& field = this->*f.text;
    if (!field.Get()) {
      if (!StoreValue(value, length ? line + length : value + std::strlen(value), field)) SetParseError();
      return true;
    }
    // A repeated Host line would leave two readings of the target host, so the head is refused
    // instead of keeping the first.
    if (f.unique) {
      SetParseError();
      return true;
    }
  }
  return matched ? true : ParseOther(line);
}

// Gets the lines that match no known field and takes none of them. ParseHeadLines ignores the
// result, so an unknown field does not refuse the head.
bool CZBHTTPCommand::ParseOther(const char*) {
  return false;
}

bool CZBHTTPCommand::ParseLineConnection(const char* line) {
  const char* value = line ? MatchLabel(line, "Connection:") : nullptr;
  if (!value) return false;
  // "close" wins whatever the order, also across several Connection lines, because m_closed bars a
  // later keep-alive. If neither is named, the default that ParseStartLine took from the protocol
  // version stays.
  ForEachToken(value, [this](const char* begin, const char* end) {
    if (TokenIs(begin, end, "close")) {
      m_closed = true;
      m_keepalive = false;
    } else if (TokenIs(begin, end, "keep-alive") && !m_closed) {
      m_keepalive = true;
    }
  });
  return true;
}

bool CZBHTTPCommand::ParseLineTransferEncoding(const char* line) {
  const char* value = line ? MatchLabel(line, "Transfer-Encoding:") : nullptr;
  if (!value) return false;
  // Set even if no coding is recognised: FinishHead then refuses a head whose codings do not end
  // in chunked, or that also gives a Content-Length.
  m_hascoding = true;
  ForEachToken(value, [this](const char* begin, const char* end) {
    const char* semi = static_cast<const char*>(std::memchr(begin, ';', static_cast<size_t>(end - begin)));
    if (semi) {
      end = semi;
      Trim(begin, end);
    }
    // chunked must be the last coding and appear once.
    if (m_chunked) {
      SetParseError();
    } else if (TokenIs(begin, end, "chunked")) {
      m_chunked = true;
    }
  });
  return true;
}

bool CZBHTTPCommand::ParseLineContentLength(const char* line) {
  const char* value = line ? MatchLabel(line, "Content-Length:") : nullptr;
  if (!value) return false;
  const char* end = value + std::strlen(value);
  Trim(value, end);
  unsigned long long length = 0;
  // A repeated line is accepted only with the same number. "5, 5" in one line is refused, since
  // the comma is not a digit, and so is an empty value or one above UINT_MAX.
  if (!ParseDecimal(value, end, UINT_MAX, length) || (m_haslength && length != m_contentlength)) {
    SetParseError();
    return true;
  }
  m_haslength = true;
  m_contentlength = static_cast<unsigned int>(length);
  return true;
}

// "Session: 12ab;timeout=60" stores "12ab" in m_session and 60 in m_sessiontimeout. Once a session
// is set, further Session lines are taken without effect.
bool CZBHTTPCommand::ParseLineSessionID(const char* line) {
  const char* value = line ? MatchLabel(line, "Session:") : nullptr;
  if (!value) return false;
  if (m_session.Get()) return true;
  const char* end = value + std::strlen(value);
  const char* semi = static_cast<const char*>(std::memchr(value, ';', static_cast<size_t>(end - value)));
  const char* id = value;
  const char* id_end = semi ? semi : end;
  Trim(id, id_end);
  if (id < id_end && !m_session.Set(id, static_cast<size_t>(id_end - id))) SetParseError();
  if (semi) {
    const char* param = semi + 1;
    const char* eq = std::strchr(param, '=');
    if (eq) {
      const char* key_end = eq;
      Trim(param, key_end);
      const char* v = eq + 1;
      const char* v_end = end;
      Trim(v, v_end);
      unsigned long long seconds = 0;
      if (TokenIs(param, key_end, "timeout") && ParseDecimal(v, v_end, UINT_MAX, seconds))
        m_sessiontimeout = static_cast<unsigned int>(seconds);
    }
  }
  return true;
}

bool CZBHTTPCommand::ParseLineCSeq(const char* line) {
  const char* value = line ? MatchLabel(line, "CSeq:") : nullptr;
  if (!value) return false;
  const char* end = value + std::strlen(value);
  Trim(value, end);
  unsigned long long cseq = 0;
  // A CSeq that is no number or exceeds INT_MAX does not refuse the head; m_cseq just keeps its
  // value.
  if (ParseDecimal(value, end, INT_MAX, cseq)) m_cseq = static_cast<int>(cseq);
  return true;
}

bool CZBHTTPCommand::ParseSetCookie(const char* line) {
  return line ? ParseLine(line, "Set-Cookie: ", m_setcookie) : false;
}

bool CZBHTTPCommand::ParseContentEncoding(const char* line) {
  if (!line || !ParseLine(line, "Content-Encoding: ", m_contentencoding)) return false;
  const char* value = MatchLabel(line, "Content-Encoding:");
  // Runs for each such line, even when ParseLine kept an earlier value, so gzip named in a second
  // line still sets m_gzip.
  ForEachToken(value, [this](const char* begin, const char* end) {
    if (TokenIs(begin, end, "gzip") || TokenIs(begin, end, "x-gzip")) m_gzip = true;
  });
  return true;
}

// Head lines are copied, not formatted: answer heads are built per request.
bool CZBHTTPCommand::BuildLine(CZBString& head, const char* label, const char* value) {
  // BuildHeadLine depends on the refusal of empty values: it passes every field without asking
  // whether it is set, and an unset one writes nothing.
  if (!label || CZBString::IsEmpty(value) || HasLineBreak(label) || HasLineBreak(value)) return false;
  return head.AppendSTR(label) >= 0 && head.AppendSTR(value) >= 0 && head.AppendDAT("\r\n", 2) >= 0;
}

bool CZBHTTPCommand::BuildLine(CZBString& head, const char* label, unsigned int value) {
  if (!label || HasLineBreak(label)) return false;
  // Filled from the back, as the lowest digit comes first; a 32-bit value needs at most 10 of the
  // 12 bytes. The do loop makes sure that 0 is written as "0".
  char digits[12];
  char* p = digits + sizeof(digits);
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return head.AppendSTR(label) >= 0 &&
         head.AppendDAT(p, static_cast<size_t>(digits + sizeof(digits) - p)) >= 0 &&
         head.AppendDAT("\r\n", 2) >= 0;
}

// Appends the field lines only; the empty line that ends the head is left to BuildRequest and
// BuildResponse, so more lines can go in between.
bool CZBHTTPCommand::BuildHeadLine(CZBString& head) {
  BuildLine(head, "Host: ", m_host.Get());
  BuildLine(head, "Connection: ", m_keepalive ? "keep-alive" : "close");
  if (m_cseq >= 0) BuildLine(head, "CSeq: ", static_cast<unsigned int>(m_cseq));
  BuildLine(head, "Session: ", m_session.Get());
  BuildLine(head, "Location: ", m_location.Get());
  BuildLine(head, "Authorization: ", m_authorization.Get());
  BuildLine(head, "WWW-Authenticate: ", m_authenticate.Get());
  BuildLine(head, "WWW-Authenticate: ", m_authenticate2.Get());
  BuildLine(head, "Set-Cookie: ", m_setcookie.Get());
  BuildLine(head, "User-Agent: ", m_useragent.Get());
  BuildLine(head, "Accept: ", m_accept.Get());
  BuildLine(head, "Accept-Encoding: ", m_acceptencoding.Get());
  BuildLine(head, "Transport: ", m_transport.Get());
  BuildLine(head, "Range: ", m_range.Get());
  BuildLine(head, "MIME-Version: ", m_mimeversion.Get());
  BuildLine(head, "Content-Description: ", m_contentdescription.Get());
  BuildLine(head, "Content-Type: ", m_contenttype.Get());
  // A chunked body must not announce a length as well; FinishHead refuses a head that carries
  // both.
  if (m_chunked) {
    BuildLine(head, "Transfer-Encoding: ", "chunked");
  } else if (m_contentlength != 0) {
    BuildLine(head, "Content-Length: ", m_contentlength);
    const char* encoding = m_contentencoding.Get();
    BuildLine(head, "Content-Encoding: ", encoding ? encoding : (m_gzip ? "gzip" : nullptr));
  }
  return true;
}

namespace {

// A request-line element: at least one byte, no space and no control byte.
bool IsLineWord(const char* text) {
  if (CZBString::IsEmpty(text)) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p <= 0x20 || *p == 0x7f) return false;
  }
  return true;
}

}  // namespace

int CZBHTTPCommand::BuildRequest(CZBString* head, CZBString* content) {
  if (!head || !m_method.Get() || !m_uri.Get() || !m_protocol.Get()) return ZB_E_FAILED;
  // The elements are split at single spaces by the receiver, so a blank inside the URI would shift
  // the protocol. This runs before anything is appended, so a refused request leaves head
  // untouched.
  if (!IsLineWord(m_method.Get()) || !IsLineWord(m_uri.Get()) || !IsLineWord(m_protocol.Get()))
    return ZB_E_INVALID_ARG;
  ResetBody();
  if (head->Append("%s %s %s\r\n", m_method.Get(), m_uri.Get(), m_protocol.Get()) < 0) return ZB_E_NO_ROOM;
  // content only supplies the length here and its bytes are not appended. With a null content the
  // length set beforehand stands, which lets the body follow piece by piece through BuildContent.
  if (content && !m_chunked) m_contentlength = static_cast<unsigned int>(content->GetLength());
  BuildHeadLine(*head);
  if (head->AppendSTR("\r\n") < 0) return ZB_E_NO_ROOM;
  return ZB_OK;
}

// Writes the first line only, so a caller can add its own lines after it; BuildResponse adds the
// known fields and the empty line.
int CZBHTTPCommand::BuildStatusLine(CZBString* head, CZBString* content) {
  if (!head || !m_protocol.Get()) return ZB_E_FAILED;
  if (HasLineBreak(m_protocol.Get())) return ZB_E_INVALID_ARG;
  ResetBody();
  // "HTTP/1.1 200 OK": the status by its digits, without formatting.
  char code[12];
  // Built backwards, with a space on both sides of the number: 200 becomes " 200 ". Ten digits and
  // two spaces fill the 12 bytes exactly.
  char* p = code + sizeof(code);
  unsigned int status = static_cast<unsigned int>(m_status);
  *--p = ' ';
  do {
    *--p = static_cast<char>('0' + status % 10);
    status /= 10;
  } while (status != 0);
  *--p = ' ';
  if (head->AppendSTR(m_protocol.Get()) < 0 ||
      head->AppendDAT(p, static_cast<size_t>(code + sizeof(code) - p)) < 0 ||
      head->AppendSTR(GetError(m_status)) < 0 || head->AppendDAT("\r\n", 2) < 0)
    return ZB_E_NO_ROOM;
  if (content) m_contentlength = static_cast<unsigned int>(content->GetLength());
  return ZB_OK;
}

int CZBHTTPCommand::BuildResponse(CZBString* head, CZBString* content) {
  int r = BuildStatusLine(head, content);
  if (r != ZB_OK) return r;
  BuildHeadLine(*head);
  if (head->AppendSTR("\r\n") < 0) return ZB_E_NO_ROOM;
  return ZB_OK;
}

int CZBHTTPCommand::BuildChunked(CZBString& out, const char* data, unsigned long long length) {
  // A length of 0 writes the last chunk and ends the body, so it must not be passed merely because
  // no data is ready yet.
  if (length == 0) {
    if (out.AppendSTR("0\r\n\r\n") < 0) return ZB_E_NO_ROOM;
    m_bodydone = true;
    return 0;
  }
  if (!data) return ZB_E_INVALID_ARG;
  // The result is an int, so one call takes at most INT_MAX bytes; the caller passes the rest
  // again, going by the returned count.
  size_t take = length > INT_MAX ? static_cast<size_t>(INT_MAX) : static_cast<size_t>(length);
  // Room for the size line, the data and its CRLF at once, so a chunk is
  // never left half-written.
  if (!out.AllocBuffer(take + 24)) return ZB_E_NO_ROOM;
  // The size is in hexadecimal, as ParseChunkSize reads it: 26 bytes are announced as "1a". The
  // count covers the data without its CRLF.
  out.Append("%zx\r\n", take);
  out.AppendDAT(data, take);
  out.AppendSTR("\r\n");
  m_contentdone += take;
  return static_cast<int>(take);
}

int CZBHTTPCommand::BuildContent(CZBString& out, const char* data, unsigned long long length) {
  if (m_chunked) return BuildChunked(out, data, length);
  unsigned long long take = length;
  if (!m_boundary.Get()) {
    // Never lets the body outgrow the announced length: with m_contentlength 10 and 8 bytes done,
    // a call with 5 bytes takes 2 and returns 2. A multipart body has no such limit, as its
    // delimiter marks the end.
    unsigned long long left = m_contentdone < m_contentlength ? m_contentlength - m_contentdone : 0;
    if (take > left) take = left;
  }
  if (take > INT_MAX) take = INT_MAX;
  // Comes before the null test, so an empty piece with null data is no error. Here 0 means nothing
  // was taken, whereas in chunked mode it means the body has ended.
  if (take == 0) return 0;
  if (!data) return ZB_E_INVALID_ARG;
  if (out.AppendDAT(data, static_cast<size_t>(take)) < 0) return ZB_E_NO_ROOM;
  m_contentdone += take;
  return static_cast<int>(take);
}
