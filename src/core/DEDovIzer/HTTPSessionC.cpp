#include "HTTPSessionC.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "HTTPSessionIDs.h"
#include "HTTPSocketSSL.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBCodec.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"

namespace {

// Room given to each buffer at every new connection.
const size_t kBufferRoom = 32768;
// Ceiling of the receive buffer and of a body HTTPCommit collects.
const size_t kRecvLimit = 0x100000;
// Largest piece of request body framed into the send buffer at once.
const unsigned int kSendPiece = 32768;
// Interim (1xx) answers skipped before a final one.
const int kMaxInterim = 8;

// The wait of one socket call: the caller's timeout, cut to what is left of
// the running span (0 stays a poll).
unsigned int StepWait(unsigned int timeout, const CZBTimeout& span) {
  if (timeout == 0) return 0;
  uint64_t left = span.Remaining();
  if (left >= timeout) return timeout;
  return left == 0 ? 1 : static_cast<unsigned int>(left);
}

bool IsHTTPScheme(const char* scheme) {
  return CZBString::IsEqual(scheme, "http") || CZBString::IsEqual(scheme, "https");
}

// An interim answer that a final one follows (101 switches protocols and is
// final).
bool IsInterim(int status) {
  return status >= 100 && status < 200 && status != 101;
}

// Methods are case-sensitive: only "HEAD" asks for a head without a body.
bool IsHEAD(const char* method) {
  return method && std::strcmp(method, "HEAD") == 0;
}

}  // namespace

// ---- The state table ----

// What each state allows, one row per state: how Connect makes the
// connection usable from it, whether a new exchange (HTTPSendHead,
// HTTPCommit) may start in it, and whether HTTPPushRead may read the body
// from it. Connect, BeginCommit, HTTPSendHead and HTTPPushRead read nothing
// else; each other step accepts exactly one state, named where it is checked.
struct IHTTPSessionC::StateRule {
  unsigned int state;
  Link link;
  bool startsExchange;
  bool readsBody;
};

const IHTTPSessionC::StateRule IHTTPSessionC::s_rules[] = {
    {HTTPC_CLOSED, Link::kRefuse, false, false},
    {HTTPC_OPENED, Link::kOpen, false, false},
    {HTTPC_CONNECTING, Link::kFinish, false, false},
    // Connected, or a head that went out in part: the head is built again.
    {HTTPC_SEND_HEAD, Link::kUse, true, false},
    {HTTPC_SEND_BODY, Link::kUse, false, false},
    {HTTPC_RECV_HEAD, Link::kUse, false, false},
    {HTTPC_RECV_BODY, Link::kUse, false, true},
    // The next exchange starts on the kept connection; a body without
    // framing may still be read raw.
    {HTTPC_IDLE, Link::kProbe, true, true},
};

const IHTTPSessionC::StateRule& IHTTPSessionC::RuleOf(unsigned int state) {
  for (const StateRule& rule : s_rules)
    if (rule.state == state) return rule;
  // Only the states above are ever set; anything else allows nothing.
  static const StateRule kNone = {state, Link::kUse, false, false};
  return kNone;
}

IHTTPSessionC* IHTTPSessionC::Create() {
  return ZBNew<IHTTPSessionC>();
}

IHTTPSessionC::IHTTPSessionC() {
  SetID(HTTPNextClientSessionID());
}

IHTTPSessionC::~IHTTPSessionC() = default;

int IHTTPSessionC::Release() {
  int left = IZBNETHTTPSession::Release();
  if (left != 0) return left;
  Close();
  delete this;
  return 0;
}

bool IHTTPSessionC::IsSSL() const {
  return m_socket && m_socket->IsSSL();
}

int IHTTPSessionC::Close() {
  if (GetState() != HTTPC_CLOSED) {
    Disconnect();
    SetState(HTTPC_CLOSED);
  }
  return ZB_OK;
}

int IHTTPSessionC::Open(const char* url, const char*, const char*) {
  ZBClearErrorReason();
  Close();
  m_addrP.Clear();
  if (!url || !m_url.Parse(url)) {
    m_url.Clear();
    ZBSetErrorReason("open %s: not a URL", url ? url : "(null)");
    return ZB_E_INVALID_ARG;
  }
  // A name that does not resolve leaves the address unset (and its reason
  // set); the connect tries again and reports it.
  m_addrP.Resolve(m_url.GetHost(), m_url.GetPort());
  SetState(HTTPC_OPENED);
  return ZB_OK;
}

// ---- Connection ----

int IHTTPSessionC::Connect(unsigned int timeout) {
  if (RuleOf(GetState()).link == Link::kRefuse) return ZB_E_STATE;
  if (!m_socket) {
    int r = OpenConnection(timeout);
    if (r != ZB_E_PENDING) return r;
  }
  switch (RuleOf(GetState()).link) {
    case Link::kFinish:
      return WaitConnect(timeout);
    case Link::kProbe:
      return ProbeIdle(timeout);
    default:
      return ZB_OK;
  }
}

int IHTTPSessionC::OpenConnection(unsigned int timeout) {
  if (!IsHTTPScheme(m_url.GetScheme())) {
    ZBSetErrorReason("connect to %s: the scheme \"%s\" is not http or https", m_url.GetHostPort(),
                     m_url.GetScheme());
    SetState(HTTPC_OPENED);
    return ZB_E_UNSUPPORTED;
  }
  // A name that did not resolve at Open is looked up again: the lookup may
  // work now, and a failure says why on this call's thread.
  if (!m_addrP.IsValid() && !m_addrP.Resolve(m_url.GetHost(), m_url.GetPort())) {
    SetState(HTTPC_OPENED);
    return ZB_E_BAD_ADDRESS;
  }
  SetState(HTTPC_CONNECTING);
  // A buffer grown for a large body is given back with its connection.
  for (CZBString* buffer : {&m_sendbuf, &m_recvbuf}) {
    if (buffer->GetSize() > kBufferRoom) buffer->Clear();
    buffer->Empty();
    if (!buffer->AllocBuffer(kBufferRoom)) {
      SetState(HTTPC_OPENED);
      return ZB_E_NO_ROOM;
    }
  }
  m_socket = ZBAdopt(IZBHTTPSocket::CreateObject(m_url.GetScheme(), true));
  if (!m_socket) {
    ZBSetErrorReason("connect to %s: out of memory", m_url.GetHostPort());
    SetState(HTTPC_OPENED);
    return ZB_E_FAILED;
  }
  if (m_socket->IsSSL() &&
      static_cast<IHTTPSocketSSL*>(m_socket.Get())->SetHostName(m_url.GetHost()) != ZB_OK) {
    ZBSetErrorReason("connect to %s: out of memory", m_url.GetHostPort());
    return HTTPFinish(ZB_E_FAILED);
  }
  int r = m_socket->Connect(m_addrL, m_addrP, timeout);
  if (r == ZB_OK) {
    m_socket->GetAddressL(m_addrL);
    SetState(HTTPC_IDLE);
    return ZB_OK;
  }
  return r == ZB_E_PENDING ? r : HTTPFinish(r);
}

int IHTTPSessionC::ProbeIdle(unsigned int timeout) {
  // An idle connection may have been closed by the server meanwhile: a
  // read that does not wait tells.
  if (m_recvbuf.GetSpace() == 0 && !m_recvbuf.AllocBuffer(kBufferRoom)) return ZB_E_NO_ROOM;
  int n = ReadSocket(m_recvbuf.GetTail(), m_recvbuf.GetSpace(), 0);
  if (n < 0) {
    HTTPFinish(ZB_OK);
    return Connect(timeout);
  }
  m_recvbuf.Add(static_cast<size_t>(n));
  return ZB_OK;
}

int IHTTPSessionC::Disconnect() {
  m_socket.Reset();
  return ZB_OK;
}

int IHTTPSessionC::WaitConnect(unsigned int timeout) {
  if (GetState() != HTTPC_CONNECTING || !m_socket) return ZB_E_STATE;
  int r = m_socket->WaitConnect(timeout);
  if (r == ZB_E_TIMEOUT) return r;
  if (r >= 0) {
    m_sendbuf.Empty();
    m_recvbuf.Empty();
    m_socket->GetAddressL(m_addrL);
    SetState(HTTPC_SEND_HEAD);
    return ZB_OK;
  }
  return HTTPFinish(r);
}

int IHTTPSessionC::SendAll(CZBString& data, unsigned int timeout) {
  if (!m_socket) return ZB_E_STATE;
  CZBTimeout span(timeout);
  int total = 0;
  while (data.GetLength() > 0) {
    unsigned int piece = static_cast<unsigned int>(std::min<size_t>(data.GetLength(), INT_MAX));
    int r = m_socket->Send(data.GetData(), piece, StepWait(timeout, span));
    if (r < 0) return r;
    if (r > 0) {
      data.Flush(static_cast<size_t>(r));
      total = total > INT_MAX - r ? INT_MAX : total + r;
      span.Update();
      continue;
    }
    if (timeout == 0) return total;
    if (span.Check()) return ZB_E_TIMEOUT;
  }
  return total;
}

int IHTTPSessionC::ReadSocket(char* buffer, size_t size, unsigned int timeout) {
  if (!m_socket) return ZB_E_STATE;
  if (size == 0) return 0;
  return m_socket->Recv(buffer, static_cast<unsigned int>(std::min<size_t>(size, INT_MAX)), timeout);
}

// ---- Request ----

int IHTTPSessionC::HTTPSendHead(unsigned int timeout) {
  ZBClearErrorReason();
  unsigned int state = GetState();
  // In HTTPC_SEND_HEAD with bytes pending the head built earlier is still
  // going out.
  if (state != HTTPC_SEND_HEAD || m_sendbuf.GetLength() == 0) {
    if (state != HTTPC_SEND_HEAD) {
      int r = Connect(timeout);
      if (r < 0) {
        const char* why = ZBErrorReason();
        ZBPrintf("%s-------------->Connect Error.%s%s\n", "IHTTPSessionC::HTTPSendHead", *why ? " " : "",
                 why);
        return r;
      }
      if (!RuleOf(GetState()).startsExchange) return ZB_E_PENDING;
    }
    SetState(HTTPC_SEND_HEAD);
    m_recvbuf.Empty();
    m_sendbuf.Empty();
    // The answer to this request starts from a clean message.
    m_recv.Reset();
    int r = BuildHead(true);
    if (r < 0) return r;
    m_send.SetStatus(200);
  }
  int r = SendAll(m_sendbuf, timeout);
  if (r < 0) return r;
  if (m_sendbuf.GetLength() > 0) return ZB_OK;
  SetState(m_send.GetContentLength() > 0 || m_send.IsChunked() ? HTTPC_SEND_BODY : HTTPC_RECV_HEAD);
  return ZB_OK;
}

int IHTTPSessionC::WriteBody(const char* data, unsigned int length, unsigned int timeout,
                             unsigned int& taken) {
  taken = 0;
  if (GetState() != HTTPC_SEND_BODY) return ZB_E_STATE;
  CZBTimeout span(timeout);
  // A call without data ends a chunked body with its last chunk.
  const bool endBody = length == 0;
  for (;;) {
    bool lastChunk = endBody && m_send.IsChunked() && !m_send.IsCompleted();
    if (length == 0 && m_sendbuf.GetLength() == 0 && !lastChunk) return ZB_OK;
    if (m_sendbuf.GetLength() > 0) {
      int r = SendAll(m_sendbuf, timeout);
      if (r < 0) return r;
      if (r > 0) span.Update();
      if (m_sendbuf.GetLength() > 0) {
        if (timeout == 0 || span.Check()) return ZB_OK;
        continue;
      }
    }
    if (m_send.IsCompleted() && !m_send.GetBoundary()) {
      SetState(HTTPC_RECV_HEAD);
      return ZB_OK;
    }
    if (length == 0 && !lastChunk) return ZB_OK;
    int n = m_send.BuildContent(m_sendbuf, data, std::min(length, kSendPiece));
    if (n < 0) return n;
    if (n == 0 && !lastChunk) return ZB_OK;  // the message takes no more
    data += n;
    length -= static_cast<unsigned int>(n);
    taken += static_cast<unsigned int>(n);
  }
}

int IHTTPSessionC::HTTPSendData(const char* data, unsigned int length, unsigned int timeout) {
  unsigned int taken = 0;
  int r = WriteBody(data, length, timeout, taken);
  // Bytes already taken are in the send buffer and go out with the next
  // call: report them rather than the timeout, so nothing is sent twice.
  if (r < 0 && !(r == ZB_E_TIMEOUT && taken > 0)) return r;
  return static_cast<int>(std::min<unsigned int>(taken, INT_MAX));
}

// ---- Response ----

int IHTTPSessionC::HTTPRecvHead(unsigned int timeout) {
  if (GetState() != HTTPC_RECV_HEAD) return ZB_E_STATE;
  CZBTimeout span(timeout);
  bool parse = m_recvbuf.GetLength() > 0;
  int interim = 0;
  for (;;) {
    if (parse) {
      parse = false;
      // Set again after every interim answer's Reset.
      m_recv.SetHEADResponse(IsHEAD(m_send.GetMethod()));
      int h = m_recv.ParseResponse(m_recvbuf.GetData(),
                                   static_cast<int>(std::min<size_t>(m_recvbuf.GetLength(), INT_MAX)));
      if (h < 0) return h;
      if (h > 0) m_recvbuf.Flush(static_cast<size_t>(h));
    }
    if (m_recv.GetStatus() != 0) {
      if (IsInterim(m_recv.GetStatus())) {
        // The final answer follows; it may be buffered already. A peer that
        // only ever sends interim answers is not waited for.
        if (++interim > kMaxInterim) return ZB_E_BAD_DATA;
        m_recv.Reset();
        parse = m_recvbuf.GetLength() > 0;
        continue;
      }
      SetState(m_recv.IsCompleted() && !m_recv.GetBoundary() ? HTTPC_IDLE : HTTPC_RECV_BODY);
      return ZB_OK;
    }
    if (span.Check()) return ZB_E_TIMEOUT;
    // A head that does not fit the buffer is refused, not waited for.
    if (m_recvbuf.GetSpace() == 0) return ZB_E_NO_ROOM;
    int n = ReadSocket(m_recvbuf.GetTail(), m_recvbuf.GetSpace(), StepWait(timeout, span));
    if (n < 0) return n;
    if (n == 0) {
      if (timeout == 0) return ZB_OK;
      continue;
    }
    span.Update();
    m_recvbuf.Add(static_cast<size_t>(n));
    parse = true;
  }
}

unsigned int IHTTPSessionC::BodyLeft() const {
  unsigned long long done = m_recv.GetContentDone();
  unsigned int length = m_recv.GetContentLength();
  return done < length ? static_cast<unsigned int>(length - done) : 0;
}

int IHTTPSessionC::HTTPRecvData(CZBString& data, unsigned int timeout) {
  if (GetState() != HTTPC_RECV_BODY) return ZB_E_STATE;
  bool multipart = m_recv.GetBoundary() != nullptr;
  auto parse = [&]() {
    if (m_recvbuf.GetLength() == 0) return 0;
    int n = m_recv.ParseContent(m_recvbuf.GetData(),
                                static_cast<int>(std::min<size_t>(m_recvbuf.GetLength(), INT_MAX)), &data);
    if (n > 0) m_recvbuf.Flush(static_cast<size_t>(n));
    return n;
  };
  int n = parse();
  if (n < 0) return n;
  if (m_recv.IsCompleted() && !multipart) {
    SetState(HTTPC_IDLE);
    return n;
  }
  // Bytes already buffered are handed out before waiting for more, so a
  // timeout never hides what this call delivered.
  if (n > 0) return n;
  if (m_recvbuf.GetSpace() == 0) {
    size_t size = m_recvbuf.GetSize();
    if (size >= kRecvLimit) return ZB_E_NO_ROOM;
    if (!m_recvbuf.AllocBuffer(std::min(size, kRecvLimit - size))) return ZB_E_NO_ROOM;
  }
  int r = ReadSocket(m_recvbuf.GetTail(), m_recvbuf.GetSpace(), timeout);
  if (r == ZB_E_READ && m_recv.IsCloseDelimited()) return EndAtClose();
  if (r < 0) return r;
  if (r == 0) return timeout == 0 ? 0 : ZB_E_TIMEOUT;
  m_recvbuf.Add(static_cast<size_t>(r));
  n = parse();
  if (n < 0) return n;
  if (m_recv.IsCompleted() && !multipart) SetState(HTTPC_IDLE);
  return n;
}

int IHTTPSessionC::HTTPRecvData(char* buffer, int& size, unsigned int timeout) {
  if (GetState() != HTTPC_RECV_BODY) return ZB_E_STATE;
  if (m_recv.IsChunked() || m_recv.GetBoundary()) return ZB_E_UNSUPPORTED;
  if (m_recv.IsCompleted()) {
    SetState(HTTPC_IDLE);
    return 0;
  }
  const bool untilClose = m_recv.IsCloseDelimited();
  unsigned int left = untilClose ? UINT_MAX : BodyLeft();
  if (size < 1 || left == 0) return 0;
  if (!buffer) return ZB_E_INVALID_ARG;
  int count = TakeBytes(buffer, std::min(static_cast<unsigned int>(size), left), timeout);
  if (count == ZB_E_READ && untilClose) return EndAtClose();
  if (count < 1) return count;
  if (size > count) buffer[count] = '\0';
  if (untilClose) return count;
  // The expected length counts down with what was handed out.
  m_recv.SetContentLength(m_recv.GetContentLength() - static_cast<unsigned int>(count));
  if (BodyLeft() == 0) SetState(HTTPC_IDLE);
  return count;
}

int IHTTPSessionC::TakeBytes(char* buffer, unsigned int size, unsigned int timeout) {
  if (m_recvbuf.GetLength() > 0) {
    size_t count = std::min<size_t>({size, m_recvbuf.GetLength(), INT_MAX});
    std::memcpy(buffer, m_recvbuf.GetData(), count);
    m_recvbuf.Flush(count);
    return static_cast<int>(count);
  }
  int r = ReadSocket(buffer, size, timeout);
  if (r == 0 && timeout != 0) return ZB_E_TIMEOUT;
  return r;
}

int IHTTPSessionC::EndAtClose() {
  // Only the peer's orderly end completes such a body: after a reset what
  // came is cut short, and a success would hand over a truncated document.
  auto* socket = dynamic_cast<IHTTPSocket*>(m_socket.Get());
  if (socket && !socket->IsOrderlyEnd()) {
    ZBSetErrorReason("the connection was reset before the end of a body that runs until the close");
    return HTTPFinish(ZB_E_READ);
  }
  m_recv.ParseClose();
  return HTTPFinish(ZB_OK);
}

int IHTTPSessionC::HTTPPushRead(unsigned char* buffer, unsigned int size, unsigned int timeout) {
  unsigned int state = GetState();
  if (!RuleOf(state).readsBody) return ZB_E_STATE;
  if (state == HTTPC_IDLE) SetState(HTTPC_RECV_BODY);
  if (!buffer || size == 0) return 0;
  int r = TakeBytes(reinterpret_cast<char*>(buffer), size, timeout);
  // The close ends a body that runs until it; the caller still sees it.
  if (r == ZB_E_READ && m_recv.IsCloseDelimited()) EndAtClose();
  return r;
}

int IHTTPSessionC::HTTPPushRead(IZBHTTPPacket* packet, unsigned int timeout) {
  if (!packet) return ZB_E_INVALID_ARG;
  unsigned int& used = packet->GetUsed();
  tag_HTTPPKTHDR& head = packet->GetHead();
  CPacket*& frame = packet->GetPacket();
  int total = 0;
  if (used < HTTPPKT_HEAD_SIZE) {
    // The head arrives as wire bytes into the head's own storage and is
    // turned into host numbers once all 16 are in.
    unsigned char* raw = reinterpret_cast<unsigned char*>(&head);
    int r = HTTPPushRead(raw + used, HTTPPKT_HEAD_SIZE - used, timeout);
    if (r < 1) return r;
    used += static_cast<unsigned int>(r);
    total = r;
    if (used < HTTPPKT_HEAD_SIZE) return total;
    unsigned char wire[HTTPPKT_HEAD_SIZE];
    std::memcpy(wire, raw, sizeof wire);
    head.Decode(wire);
    // Without the magic the stream is out of step: its lengths mean nothing.
    if (head.magic != HTTPPKT_MAGIC) return ZB_E_BAD_DATA;
    if (frame) {
      frame->Release();
      frame = nullptr;
    }
    if (head.length < HTTPPKT_HEAD_SIZE) return ZB_E_NO_BUFFER;
    frame = CPacket::Acquire(head.length - HTTPPKT_HEAD_SIZE);
    if (!frame) return ZB_E_NO_BUFFER;
  }
  if (!frame) return ZB_E_NO_BUFFER;
  if (used < head.length) {
    int r = HTTPPushRead(frame->FrameGetBuffer() + (used - HTTPPKT_HEAD_SIZE), head.length - used, timeout);
    if (r < 0) return total > 0 && r == ZB_E_TIMEOUT ? total : r;
    used += static_cast<unsigned int>(r);
    total += r;
  }
  if (used == head.length && total > 0) frame->FrameInit();
  return total;
}

// ---- One whole exchange ----

int IHTTPSessionC::ReadBody(unsigned int timeout) {
  if (GetState() != HTTPC_RECV_BODY) return ZB_OK;
  CZBString& content = m_recv.GetContent();
  if (m_recv.GetBoundary()) return HTTPRecvData(content, timeout);
  // Chunks, or bytes until the server closes (which ends in HTTPC_OPENED).
  if (m_recv.IsChunked() || m_recv.IsCloseDelimited()) {
    while (GetState() == HTTPC_RECV_BODY) {
      int r = HTTPRecvData(content, timeout);
      if (r < 0) return r;
      if (content.GetLength() > kRecvLimit) return ZB_E_NO_ROOM;
      if (r == 0 && timeout == 0 && GetState() == HTTPC_RECV_BODY) return ZB_E_TIMEOUT;
    }
    return ZB_OK;
  }
  size_t need = BodyLeft();
  if (need == 0) {
    SetState(HTTPC_IDLE);
    return ZB_OK;
  }
  if (need > kRecvLimit) return ZB_E_NO_ROOM;
  // The whole body in one buffer, then one parse.
  if (m_recvbuf.GetLength() < need && !m_recvbuf.AllocBuffer(need - m_recvbuf.GetLength()))
    return ZB_E_NO_ROOM;
  CZBTimeout span(timeout);
  while (m_recvbuf.GetLength() < need) {
    int n = ReadSocket(m_recvbuf.GetTail(), need - m_recvbuf.GetLength(), StepWait(timeout, span));
    if (n < 0) return n;
    if (n == 0) {
      if (timeout == 0 || span.Check()) return ZB_E_TIMEOUT;
      continue;
    }
    m_recvbuf.Add(static_cast<size_t>(n));
    span.Update();
  }
  int p = m_recv.ParseContent(m_recvbuf.GetData(), static_cast<int>(need), &content);
  if (p < 0) return p;
  m_recvbuf.Flush(static_cast<size_t>(p));
  SetState(HTTPC_IDLE);
  return ZB_OK;
}

int IHTTPSessionC::RunExchange(const char* body, unsigned int length, unsigned int timeout,
                               bool bodyForCaller) {
  int r = HTTPSendHead(timeout);
  if (r < 0) return HTTPFinish(r);
  if (GetState() == HTTPC_SEND_BODY) {
    unsigned int taken = 0;
    r = WriteBody(body, length, timeout, taken);
    // A chunked body still needs its last chunk.
    if (r >= 0 && GetState() == HTTPC_SEND_BODY && m_send.IsChunked())
      r = WriteBody(nullptr, 0, timeout, taken);
    if (r < 0) return HTTPFinish(r);
  }
  if (GetState() != HTTPC_RECV_HEAD) return HTTPFinish(ZB_E_FAILED);
  m_recv.Reset();
  r = HTTPRecvHead(timeout);
  if (r < 0) return HTTPFinish(r);
  if (bodyForCaller && GetState() == HTTPC_RECV_BODY && (m_recv.IsChunked() || m_recv.GetBoundary()))
    return ZB_OK;
  // A packet stream has no end but the close: the caller reads it as it
  // comes (HTTPPushRead). Any other body that runs until the close is a
  // document and is collected whole.
  if (GetState() == HTTPC_RECV_BODY && m_recv.IsCloseDelimited() && m_recv.GetHeadItem(HTTPPKT_STREAM_ITEM))
    return ZB_OK;
  r = ReadBody(timeout);
  if (r < 0) return HTTPFinish(r);
  // A body that ran until the close took the connection with it.
  if (m_recv.IsCloseDelimited()) return HTTPFinish(m_recv.IsCompleted() ? ZB_OK : ZB_E_FAILED);
  if (GetState() != HTTPC_IDLE) return HTTPFinish(ZB_E_FAILED);
  if (m_recv.IsKeepAlive()) return ZB_OK;
  return HTTPFinish(ZB_OK);
}

int IHTTPSessionC::BeginCommit(unsigned int timeout, bool trace) {
  ZBClearErrorReason();
  if (GetState() == HTTPC_CLOSED) {
    ZBSetErrorReason("HTTPCommit: no URL (Open was not called)");
    return ZB_E_STATE;
  }
  int r = Connect(timeout);
  if (r >= 0) {
    if (RuleOf(GetState()).startsExchange) {
      SetState(HTTPC_SEND_HEAD);
      m_zipbuf.Empty();
      m_sendbuf.Empty();
      m_recvbuf.Empty();
      return ZB_OK;
    }
    r = ZB_E_PENDING;
  }
  if (trace) ZB_TRACE("IHTTPSessionC::HTTPCommit");
  return r;
}

int IHTTPSessionC::BuildHead(bool ready) {
  int r = ready ? m_send.BuildRequest(&m_sendbuf, nullptr) : ZB_E_NO_ROOM;
  if (r < 0) {
    // Nothing was written: the connection stays usable.
    m_sendbuf.Empty();
    SetState(HTTPC_IDLE);
  }
  return r;
}

int IHTTPSessionC::HTTPCommit(const char* method, const char* uri, const char* data, unsigned int length,
                              const char* contentType, bool gzip, unsigned int timeout) {
  int r = BeginCommit(timeout, false);
  if (r < 0) return r;
  m_send.Reset();
  m_recv.Reset();
  bool set = m_send.SetMethod(method ? method : "POST") && m_send.SetProtocol("HTTP/1.1") &&
             m_send.SetURI(uri ? uri : m_url.GetPath()) && m_send.SetHost(m_url.GetHostPort());
  m_send.SetKeepAlive(true);
  m_send.SetChunked(false);
  m_send.SetStatus(200);
  if (gzip) {
    set = set && m_send.SetAcceptEncoding("gzip");
    m_send.SetGZip(true);
  }
  const char* body = nullptr;
  unsigned int bodyLength = 0;
  if (data && length) {
    body = data;
    bodyLength = length;
    if (gzip) {
      if (ZBZIPDataCompress(data, length, &m_zipbuf) < 0 || m_zipbuf.GetLength() > UINT_MAX) set = false;
      body = m_zipbuf.GetData();
      bodyLength = static_cast<unsigned int>(m_zipbuf.GetLength());
    }
    m_send.SetContentLength(bodyLength);
    set = set && m_send.SetContentType(contentType);
  }
  r = BuildHead(set);
  if (r < 0) return r;
  return RunExchange(body, bodyLength, timeout, false);
}

int IHTTPSessionC::HTTPCommit(unsigned int timeout) {
  int r = BeginCommit(timeout, true);
  if (r < 0) return r;
  bool set = (m_send.GetProtocol() || m_send.SetProtocol("HTTP/1.1")) &&
             (m_send.GetMethod() || m_send.SetMethod("POST")) &&
             (m_send.GetURI() || m_send.SetURI(m_url.GetPath())) &&
             (m_send.GetHost() || m_send.SetHost(m_url.GetHostPort()));
  CZBString& content = m_send.GetContent();
  const char* body = content.GetData();
  size_t bodyLength = content.GetLength();
  if (m_send.IsGZip()) {
    set = set && m_send.SetAcceptEncoding("gzip");
    if (bodyLength > 0) {
      if (ZBZIPDataCompress(body, bodyLength, &m_zipbuf) < 0) set = false;
      body = m_zipbuf.GetData();
      bodyLength = m_zipbuf.GetLength();
    }
  }
  if (bodyLength > UINT_MAX) set = false;
  m_send.SetContentLength(static_cast<unsigned int>(bodyLength));
  r = BuildHead(set);
  if (r < 0) return r;
  m_send.SetStatus(200);
  return RunExchange(body, static_cast<unsigned int>(bodyLength), timeout, true);
}

int IHTTPSessionC::HTTPFinish(int result) {
  Disconnect();
  SetState(HTTPC_OPENED);
  return result;
}
