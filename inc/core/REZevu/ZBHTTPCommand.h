// CZBHTTPCommand is one HTTP or RTSP message, received (parsed from bytes) or
// being built (head text and body framing). The parser never touches a socket.
// A message belongs to one thread at a time; GetError and ParseChunkSize are
// thread-safe statics.
//
// How a received response's body ends:
// - no body: 1xx, 204 and 304 answers, every answer to a HEAD request
//   (SetHEADResponse before the parse), and an RTSP answer without
//   Content-Length. Complete once the head is parsed.
// - framed: by Transfer-Encoding chunked, by Content-Length, or as
//   multipart parts (multipart Content-Type without either of the two).
//   Complete at the last chunk, the length or the closing delimiter.
// - until the close: any other HTTP answer (no Content-Length, not chunked,
//   not multipart). Every byte after the head is body; the message is never
//   keep-alive and is complete only once the caller reports the end of the
//   connection (ParseClose).
// A request without Content-Length and not chunked has no body.
#pragma once

#include <cstddef>
#include <cstring>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBString.h"

// Owned zero-terminated text, null when absent. The buffer (made with
// CZBString::Clone, freed with CZBString::Free) is kept when the text is
// cleared and reused by the next Set that fits, so a message parsed again and
// again stops allocating for its fields.
class CZBText {
 public:
  CZBText() = default;
  ~CZBText() { CZBString::Free(m_buffer); }
  CZBText(const CZBText&) = delete;
  CZBText& operator=(const CZBText&) = delete;

  const char* Get() const { return m_set ? m_buffer : nullptr; }
  bool IsEmpty() const { return !m_set || !m_buffer[0]; }
  // Stores a copy of text (null clears); text may point into the stored
  // text itself. False when memory runs out; the old text is gone then.
  bool Set(const char* text) { return text ? Set(text, std::strlen(text)) : (Clear(), true); }
  bool Set(const char* data, size_t length) {
    if (!data) {
      Clear();
      return true;
    }
    if (!m_buffer || length > m_room) {
      char* grown = CZBString::Clone(data, length);
      CZBString::Free(m_buffer);
      m_buffer = grown;
      m_room = grown ? length : 0;
      m_set = grown != nullptr;
      return m_set;
    }
    std::memmove(m_buffer, data, length);
    m_buffer[length] = '\0';
    m_set = true;
    return true;
  }
  void Clear() { m_set = false; }
  // Frees the kept buffer when no text is set (a message between uses).
  void ReleaseUnused() {
    if (m_set || !m_buffer) return;
    CZBString::Free(m_buffer);
    m_buffer = nullptr;
    m_room = 0;
  }
  // Bytes of the kept buffer (0 when none).
  size_t GetRoom() const { return m_buffer ? m_room + 1 : 0; }

 private:
  char* m_buffer = nullptr;
  size_t m_room = 0;  // bytes the buffer holds before its terminating NUL
  bool m_set = false;
};

class REZEVU_API CZBHTTPCommand : public CZBObject {
 public:
  CZBHTTPCommand();
  CZBHTTPCommand(const CZBHTTPCommand&) = delete;
  CZBHTTPCommand& operator=(const CZBHTTPCommand&) = delete;

  // ---- Virtual operations; their order is the class's slot order. ----

  ~CZBHTTPCommand() override;
  // Writes the fields as debug lines.
  virtual void Dump();
  // Appends the request line "METHOD URI PROTOCOL", the head lines and the
  // empty line to head. content, when given, only sets the content length
  // (unless chunked); the body is written by the caller (BuildContent).
  // 0; ZB_E_FAILED without head, method, URI or protocol; ZB_E_INVALID_ARG
  // when one of them holds a space or a control byte; ZB_E_NO_ROOM.
  virtual int BuildRequest(CZBString* head, CZBString* content);
  // Parses a request head from the first length bytes of data. Returns the
  // bytes the head takes (empty lines before it included) and sets the
  // status to 200 as "head received"; 0 while the head is incomplete;
  // ZB_E_BAD_DATA for input that is not a valid head; ZB_E_STATE when a head
  // was parsed already (Reset first). Between calls the caller passes the
  // same unconsumed bytes again with more appended; the message keeps how
  // far it has scanned. Never reads past length. Lines end in CRLF or a
  // bare LF. Refused: a malformed request line, control bytes (NUL, bare
  // CR) or a folded line in the head, white space before a colon, two Host
  // lines, Transfer-Encoding with Content-Length or not ending in
  // "chunked", a Content-Length that is not all digits, does not fit or
  // differs between lines. On a refusal the message is Reset.
  // An absolute-form target "http://authority/path?query" ("http" or
  // "https", any case) leaves the URI as its origin form "/path?query" ("/"
  // when the path is empty) and the authority in GetAuthority; an empty
  // authority or one holding userinfo or bytes outside host and port
  // syntax is refused. Targets of other schemes are kept as they are.
  virtual int ParseRequest(const char* data, int length);
  // Head and body in one call: parses the head if none was parsed yet, then
  // body bytes into content (the message's own content buffer when null).
  // Returns all bytes taken, 0 when nothing could be taken, or a negative
  // code from the parsers.
  virtual int RecvRequest(const char* data, int length, CZBString* content);
  // Appends the status line "PROTOCOL CODE REASON", the head lines and the
  // empty line. content, when given, sets the content length. 0; ZB_E_FAILED
  // without head or protocol.
  virtual int BuildResponse(CZBString* head, CZBString* content);
  // Parses a status line and head; results as ParseRequest. The status is
  // the received code (100..999). Which bodies follow: see the top of this
  // file. A multipart response has its parts read by ParseBoundary
  // (GetBoundary is then set); a close-delimited one sets IsCloseDelimited.
  virtual int ParseResponse(const char* data, int length);
  // Takes body bytes after the head into content (own buffer when null):
  // by Content-Length, de-chunked, one multipart part per call, or all of
  // data for a close-delimited body. Returns bytes taken from data (0 when
  // nothing can be taken yet or the body is complete), ZB_E_BAD_DATA, or
  // ZB_E_NO_ROOM when memory runs out.
  virtual int ParseContent(const char* data, int length, CZBString* content);
  // Chunked body: appends the chunk data (also of a chunk that has only
  // partly arrived) and skips sizes, extensions, CRLFs and trailers.
  virtual int ParseChunked(const char* data, int length, CZBString* content);
  // Multipart body: takes one whole part ("--boundary", part head, part body
  // by its Content-Length or up to the next delimiter) and appends the part
  // body to content; 0 until a whole part is in data. The closing delimiter
  // completes the body. As with the head, the caller passes the same
  // unconsumed bytes again with more appended; the message keeps how far it
  // has scanned, so a part costs time linear in its bytes however it is cut
  // (fewer bytes than were scanned start the part again). The boundary is
  // read when the body starts.
  virtual int ParseBoundary(const char* data, int length, CZBString* content);
  // As RecvRequest for a response.
  virtual int RecvResponse(const char* data, int length, CZBString* content);
  // Empties every field and the parser state; the content buffer keeps its
  // memory. Returns 0.
  virtual int Reset();
  // Gives back the buffers of the texts that are not set, of an empty
  // content and of the parser's copy of the last head, which Reset keeps
  // for the next message: for a message that waits unused. Owner's thread.
  void ReleaseUnused();
  // Bytes held by the texts' buffers, set or not, and the head copy.
  size_t GetTextRoom() const;

 protected:
  // Called by the parser for each head line after the start line, as a
  // zero-terminated text without its line end. Takes the known fields
  // (labels compared without case) and returns false for any other line,
  // which the parser then ignores. Overrides offer the line here first.
  virtual bool ParseHeadLine(const char* line);
  // "Connection:" token list: "close" clears keep-alive, "keep-alive" sets it.
  virtual bool ParseLineConnection(const char* line);
  // "Transfer-Encoding:" coding list; the body is chunked when "chunked" is
  // the last coding. Any other final coding is refused.
  virtual bool ParseLineTransferEncoding(const char* line);
  // "Content-Length:" digits only, fits unsigned int; repeated lines must
  // agree.
  virtual bool ParseLineContentLength(const char* line);
  // "Session:" the id before ';' and an optional "timeout=" seconds.
  virtual bool ParseLineSessionID(const char* line);
  // "CSeq:" decimal sequence number of an RTSP message.
  virtual bool ParseLineCSeq(const char* line);
  // "Set-Cookie:" first value kept.
  virtual bool ParseSetCookie(const char* line);
  // "Content-Encoding:" text kept; "gzip" sets the gzip flag.
  virtual bool ParseContentEncoding(const char* line);
  // Appends the head lines (no start line, no closing empty line).
  virtual bool BuildHeadLine(CZBString& head);

 public:
  // Appends data as one chunk "SIZE\r\nDATA\r\n"; length 0 writes the last
  // chunk "0\r\n\r\n" and completes the body. Returns the data bytes taken
  // (at most 0x7fffffff per call), ZB_E_INVALID_ARG for null data with a
  // length, ZB_E_NO_ROOM when memory runs out.
  virtual int BuildChunked(CZBString& out, const char* data, unsigned long long length);
  // Appends the next piece of body: chunked through BuildChunked, else the
  // bytes still owed to the content length (all of them for a multipart
  // message). Returns the bytes taken from data.
  virtual int BuildContent(CZBString& out, const char* data, unsigned long long length);

 protected:
  // Hook for lines ParseHeadLine does not know; false here.
  virtual bool ParseOther(const char* line);

 public:
  // ---- Non-virtual interface. ----

  // Reason text of a status code; "" for a code without one.
  static const char* GetError(int status);
  // Reads a chunk-size line "HEX[;ext...]\r\n" (bare LF accepted) from the
  // first length bytes of data. Returns the line's length with size set, 0
  // when the line is incomplete, ZB_E_BAD_DATA for a size that is missing,
  // does not fit 64 bits, or a line with control bytes or longer than 4096.
  static int ParseChunkSize(const char* data, int length, unsigned long long& size);

  // True when the body has been transferred completely, parsed or built: the
  // content length reached, the last chunk, the closing multipart
  // delimiter, or for a close-delimited body the close (ParseClose). A
  // message without a body is complete.
  bool IsCompleted() const;
  // The connection a received message came on has ended. Completes a
  // close-delimited body and returns 0; 0 as well when the message was
  // complete already; ZB_E_READ when the close cut the head or a framed body
  // short.
  int ParseClose();
  // The answer being parsed is to a HEAD request, so it has no body whatever
  // its head announces (GetContentLength still gives an announced length).
  // Set before ParseResponse; Reset clears it.
  void SetHEADResponse(bool on) { m_headresponse = on; }
  bool IsHEADResponse() const { return m_headresponse; }
  // The parsed response's body runs until the server closes the connection.
  bool IsCloseDelimited() const { return m_closedelimited; }
  // True when Accept-Encoding lists gzip (or "*") with a non-zero q value.
  bool IsAcceptingGZip() const;

  int GetStatus() const { return m_status; }
  void SetStatus(int status) { m_status = status; }
  const char* GetMethod() const { return m_method.Get(); }
  bool SetMethod(const char* method) { return m_method.Set(method); }
  const char* GetURI() const { return m_uri.Get(); }
  bool SetURI(const char* uri) { return m_uri.Set(uri); }
  // The URI without its query: everything before the first '?', as received
  // (not percent-decoded). "/api/stats" for "/api/stats?x=1". Null when
  // there is no URI. Valid until the URI changes, Reset or the next call.
  const char* GetPath() const;
  // The raw query: everything after the first '?' of the URI, not decoded;
  // "" for a URI that ends in '?'. Null when the URI has no '?' (or there is
  // no URI). Valid until the URI changes or Reset.
  const char* GetQuery() const;
  // The value of the first query parameter called name, into value (its
  // old content replaced). Parameters are separated by '&'; names and
  // values are percent-decoded with '+' as a space (the HTML form encoding)
  // and names are compared exactly after decoding. A parameter without '='
  // has the value "". ZB_OK; ZB_E_NOT_FOUND when there is no query or no
  // such parameter; ZB_E_BAD_DATA when the query holds a '%' not followed
  // by two hex digits, or "%00" (a NUL would cut the value short for C
  // string users): the whole query is refused, whatever the name;
  // ZB_E_INVALID_ARG for a null or empty name. value is left empty on every
  // failure.
  int GetQueryParam(const char* name, CZBString& value) const;
  // Authority ("host[:port]") of a request received with an absolute-form
  // target; it names the target host in place of the Host line. Null for
  // every other message.
  const char* GetAuthority() const { return m_authority.Get(); }
  const char* GetProtocol() const { return m_protocol.Get(); }
  bool SetProtocol(const char* protocol) { return m_protocol.Set(protocol); }
  // Reason text of a parsed status line; null when none.
  const char* GetReason() const { return m_reason.Get(); }

  const char* GetHost() const { return m_host.Get(); }
  bool SetHost(const char* v) { return m_host.Set(v); }
  const char* GetLocation() const { return m_location.Get(); }
  bool SetLocation(const char* v) { return m_location.Set(v); }
  const char* GetAuthorization() const { return m_authorization.Get(); }
  bool SetAuthorization(const char* v) { return m_authorization.Set(v); }
  // index 0 or 1: the two WWW-Authenticate values (null otherwise).
  const char* GetWWWAuthenticate(int index) const;
  bool SetWWWAuthenticate(int index, const char* v);
  const char* GetUserAgent() const { return m_useragent.Get(); }
  bool SetUserAgent(const char* v) { return m_useragent.Set(v); }
  const char* GetAccept() const { return m_accept.Get(); }
  bool SetAccept(const char* v) { return m_accept.Set(v); }
  const char* GetAcceptEncoding() const { return m_acceptencoding.Get(); }
  bool SetAcceptEncoding(const char* v) { return m_acceptencoding.Set(v); }
  const char* GetTransport() const { return m_transport.Get(); }
  bool SetTransport(const char* v) { return m_transport.Set(v); }
  const char* GetRange() const { return m_range.Get(); }
  bool SetRange(const char* v) { return m_range.Set(v); }
  const char* GetMIMEVersion() const { return m_mimeversion.Get(); }
  bool SetMIMEVersion(const char* v) { return m_mimeversion.Set(v); }
  const char* GetContentDescription() const { return m_contentdescription.Get(); }
  bool SetContentDescription(const char* v) { return m_contentdescription.Set(v); }
  const char* GetSession() const { return m_session.Get(); }
  bool SetSession(const char* v) { return m_session.Set(v); }
  // "timeout=" of a received Session line in seconds, 0 when absent.
  unsigned int GetSessionTimeout() const { return m_sessiontimeout; }
  const char* GetContentType() const { return m_contenttype.Get(); }
  bool SetContentType(const char* v) { return m_contenttype.Set(v); }
  const char* GetSetCookie() const { return m_setcookie.Get(); }
  bool SetSetCookie(const char* v) { return m_setcookie.Set(v); }
  const char* GetContentEncoding() const { return m_contentencoding.Get(); }
  bool SetContentEncoding(const char* v) { return m_contentencoding.Set(v); }
  // Multipart boundary of a received multipart response; null otherwise.
  const char* GetBoundary() const { return m_boundary.Get(); }
  bool SetBoundary(const char* v) { return m_boundary.Set(v); }
  // Content-Type of the last part ParseBoundary took; null when it had none.
  const char* GetPartType() const { return m_parttype.Get(); }

  // A received message lets the connection carry the next one: by its
  // protocol's default and its Connection line; never for a close-delimited
  // response.
  bool IsKeepAlive() const { return m_keepalive; }
  void SetKeepAlive(bool on) { m_keepalive = on; }
  bool IsChunked() const { return m_chunked; }
  void SetChunked(bool on) { m_chunked = on; }
  bool IsGZip() const { return m_gzip; }
  void SetGZip(bool on) { m_gzip = on; }
  unsigned int GetContentLength() const { return m_contentlength; }
  void SetContentLength(unsigned int length) { m_contentlength = length; }
  // Body bytes parsed or built so far.
  unsigned long long GetContentDone() const { return m_contentdone; }
  // RTSP sequence number; -1 when absent.
  int GetCSeq() const { return m_cseq; }
  void SetCSeq(int cseq) { m_cseq = cseq; }
  CZBString& GetContent() { return m_content; }
  const CZBString& GetContent() const { return m_content; }

 protected:
  // If line carries label (its name compared without case, the spaces after
  // the colon optional), stores the value after the colon with the
  // whitespace around it trimmed in field, unless field already holds one,
  // and returns true. An empty value leaves field as it is.
  bool ParseLine(const char* line, const char* label, CZBText& field);
  // Appends label, value and CRLF. Writes nothing (false) for a null or
  // empty value, or when label or value holds CR or LF.
  bool BuildLine(CZBString& head, const char* label, const char* value);
  bool BuildLine(CZBString& head, const char* label, unsigned int value);
  // Lets a line handler refuse the whole head (the parse returns
  // ZB_E_BAD_DATA).
  void SetParseError() { m_parseerror = true; }
  // Restarts the count of body bytes; a built head starts a new body.
  void ResetBody();
  // The status line of a response into head, and the content length from
  // content when given; the caller appends the head lines and the blank line.
  int BuildStatusLine(CZBString* head, CZBString* content);
  // True when text holds CR or LF (it would split a head line).
  static bool HasLineBreak(const char* text);

  int m_status = 0;
  CZBText m_method;
  CZBText m_uri;
  mutable CZBText m_path;  // GetPath's copy when the URI holds a query
  CZBText m_authority;
  CZBText m_protocol;
  CZBText m_reason;
  CZBText m_host;
  CZBText m_location;
  CZBText m_authorization;
  CZBText m_authenticate;
  CZBText m_authenticate2;
  CZBText m_useragent;
  CZBText m_accept;
  CZBText m_acceptencoding;
  CZBText m_transport;
  CZBText m_range;
  CZBText m_mimeversion;
  CZBText m_contentdescription;
  CZBText m_session;
  unsigned int m_sessiontimeout = 0;
  CZBText m_contenttype;
  CZBText m_setcookie;
  CZBText m_contentencoding;
  CZBText m_boundary;
  CZBText m_parttype;
  bool m_keepalive = false;
  bool m_chunked = false;
  bool m_gzip = false;
  unsigned int m_contentlength = 0;
  int m_cseq = -1;
  CZBString m_content;

 private:
  struct FieldEntry;
  static const FieldEntry s_fields[];

  int ParseHead(const char* data, int length, bool response);
  int ParseStartLine(const char* line, size_t length, bool response);
  int ParseHeadLines(const char* data, size_t begin, size_t end, bool response);
  int FinishHead(bool response);
  int ParseLengthBody(const char* data, int length, CZBString* content);
  // The multipart parser's steps, one per state (m_partstate). Each reads on
  // from the cursor's pos, or keeps it and its marks for the next call, and
  // either moves to the next state (true) or ends the call with the
  // cursor's result (false): 0 for more bytes (m_partscan kept), the bytes
  // taken once a part or the body is whole, or a negative code.
  struct PartCursor;
  bool PartLead(PartCursor& c);
  bool PartDelimiter(PartCursor& c);
  bool PartPreamble(PartCursor& c);
  bool PartDelimiterEnd(PartCursor& c);
  bool PartPadding(PartCursor& c);
  bool PartHead(PartCursor& c);
  bool PartBody(PartCursor& c);
  // Ends the call for more bytes, the part scanned up to scan.
  bool PartMore(PartCursor& c, size_t scan);
  int Recv(const char* data, int length, CZBString* content, bool response);
  void ResetState();
  // Calls f on each text field.
  template <typename F>
  void ForEachText(F&& f);

  // Parser state kept between calls.
  size_t m_scan = 0;      // head bytes already scanned for the end
  long m_headstart = -1;  // offset of the start line, -1 before it
  bool m_parseerror = false;
  bool m_haslength = false;       // a Content-Length line was received
  bool m_hascoding = false;       // a Transfer-Encoding line was received
  bool m_closed = false;          // "Connection: close" seen
  bool m_headresponse = false;    // the answer is to a HEAD request (caller's word)
  bool m_closedelimited = false;  // response body runs until the close
  int m_chunkstate = 0;
  unsigned long long m_chunkleft = 0;  // data bytes left in the current chunk
  unsigned long long m_contentdone = 0;
  unsigned int m_parts = 0;  // multipart parts taken
  bool m_bodydone = false;   // last chunk, closing delimiter or close seen, or no body
  // The multipart part being read. Its offsets count from the start of the
  // bytes passed, which is the part's start on every call.
  int m_partstate = 0;      // step within the part; 0: a new part
  size_t m_partscan = 0;    // bytes of the part already scanned
  size_t m_partmark = 0;    // start of the delimiter, head line or body being read
  size_t m_parttypeat = 0;  // the part's Content-Type value: offset and length
  size_t m_parttypelen = 0;
  unsigned long long m_partlength = 0;  // the part's Content-Length
  bool m_partsized = false;             // the part head gave a Content-Length
  CZBString m_delimiter;                // "\n--" and the boundary, built when the body starts
  CZBString m_lines;                    // copy of the head being handled, lines cut in place
  // What the parser learnt of the line it hands to ParseHeadLine (the
  // colon's offset, the line's length when it has none), so the line is not
  // scanned again; valid only for that pointer, during that call.
  const char* m_hintline = nullptr;
  size_t m_hintcolon = 0;
  size_t m_hintlength = 0;
};
