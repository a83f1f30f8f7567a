#include "REZevu/ZBHTTPSession.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <climits>
#include <cstring>

#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"

namespace {

// Most bytes one Polling call reads, so one busy peer cannot hold its
// thread; the rest stays readable for the next call.
constexpr size_t kReadPerPoll = 65536;
constexpr size_t kReadChunk = 16384;

// Keep-alive probes: first after 30 s of silence, then every 10 s, three
// unanswered ones end the connection.
constexpr int kKeepIdle = 30;
constexpr int kKeepInterval = 10;
constexpr int kKeepCount = 3;

}  // namespace

CZBHTTPSession* CZBHTTPSession::Acquire() {
  return ZBNew<CZBHTTPSession>();
}

CZBHTTPSession::CZBHTTPSession() = default;

CZBHTTPSession::~CZBHTTPSession() {
  Close();
}

int CZBHTTPSession::AddRef() {
  return IZBRef::AddRef();
}

int CZBHTTPSession::Release() {
  int left = IZBRef::Release();
  if (left == 0) delete this;
  return left;
}

int CZBHTTPSession::Accept(ZBSOCKET listen) {
  if (IsOpen()) return ZB_E_STATE;
  CZBSocketAddress peer;
  ZBSOCKET s = CZBSocket::Accept(listen, &peer);
  if (s == INVALID_SOCKET) return ZB_E_FAILED;
  m_socket = s;
  m_peer = peer;
  m_closed = m_connecting = m_stale = false;
  // Heads and bodies go out as they are built: no wait for the peer's ACK.
  CZBSocket::SetNoDelay(s, true);
  return ZB_OK;
}

int CZBHTTPSession::Open(const CZBSocketAddress& peer) {
  if (IsOpen()) return ZB_E_STATE;
  if (!peer.IsValid()) return ZB_E_FAILED;
  CZBSocketAddress local(peer.GetFamily());
  ZBSOCKET s = CZBSocket::TCPOpen(local);
  if (s == INVALID_SOCKET) return ZB_E_FAILED;
  if (CZBSocket::Connect(s, peer) != 0 && !CZBSocket::IsWouldBlock(CZBSocket::GetLastError())) {
    CZBSocket::Close(s);
    return ZB_E_FAILED;
  }
  m_socket = s;
  m_peer = peer;
  CZBSocket::SetNoDelay(s, true);
  m_connecting = true;  // Polling tells a finished connect from a refused one
  m_closed = m_stale = false;
  return ZB_OK;
}

int CZBHTTPSession::Open(const char* host, unsigned short port) {
  if (IsOpen()) return ZB_E_STATE;
  CZBSocketAddress peer;
  if (CZBString::IsEmpty(host) || !peer.Resolve(host, port)) return ZB_E_BAD_ADDRESS;
  return Open(peer);
}

void CZBHTTPSession::Close() {
  if (m_socket != INVALID_SOCKET) CZBSocket::Close(m_socket);
  m_socket = INVALID_SOCKET;
  m_connecting = false;
  m_recv.Empty();
  m_send.Empty();
  m_sendoff = 0;
}

int CZBHTTPSession::EnableKeepAlive() {
  if (!IsOpen()) return ZB_E_FAILED;
  if (CZBSocket::SetKeepAlive(m_socket, true, kKeepIdle, kKeepInterval, kKeepCount) != 0) return ZB_E_FAILED;
  return ZB_OK;
}

int CZBHTTPSession::Flush() {
  while (m_sendoff < m_send.GetLength()) {
    int n = CZBSocket::Send(m_socket, m_send.GetData() + m_sendoff, m_send.GetLength() - m_sendoff);
    if (n < 0) {
      if (CZBSocket::IsWouldBlock(CZBSocket::GetLastError())) break;
      return ZB_E_WRITE;
    }
    m_sendoff += static_cast<size_t>(n);
    m_sendtotal += static_cast<uint64_t>(n);
  }
  if (m_sendoff == m_send.GetLength()) {
    m_send.Empty();
    m_sendoff = 0;
  } else if (m_sendoff > m_send.GetLength() / 2) {
    // Drop the written prefix once it is most of the buffer, so appends do
    // not grow it and compaction stays linear overall.
    m_send.Flush(m_sendoff);
    m_sendoff = 0;
  }
  return ZB_OK;
}

int CZBHTTPSession::Queue(const CZBString& data) {
  if (m_send.AppendDAT(data.GetData(), data.GetLength()) < 0) return ZB_E_NO_ROOM;
  if (m_connecting) return ZB_OK;  // written once the connect completes
  return Flush();
}

int CZBHTTPSession::Polling(int ms) {
  if (!IsOpen()) return ZB_E_FAILED;
  if (m_closed) return ZB_E_READ;
  const bool wantWrite = m_connecting || GetSendPending() > 0;
  CZBSocketSET set(m_socket, true, wantWrite);
  int ready = set.Wait(ms);
  if (ready < 0) return ZB_E_FAILED;
  if (m_connecting) {
    if (!set.CheckSend(m_socket)) return 0;
    if (CZBSocket::GetSocketError(m_socket) != 0) return ZB_E_FAILED;
    m_connecting = false;
    CZBSocketAddress peer;
    if (peer.SetSocketPeer(m_socket) == 0) m_peer = peer;
  }
  if (GetSendPending() > 0 && Flush() != ZB_OK) return ZB_E_WRITE;
  size_t got = 0;
  if (set.CheckRecv(m_socket)) {
    while (got < kReadPerPoll) {
      char* room = m_recv.AllocBuffer(kReadChunk);
      if (!room) break;  // out of memory: read again on a later call
      int n = CZBSocket::Recv(m_socket, room, kReadChunk);
      if (n > 0) {
        m_recv.Add(static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < kReadChunk) break;  // drained for now
        continue;
      }
      if (n == 0) {
        m_closed = true;
      } else if (!CZBSocket::IsWouldBlock(CZBSocket::GetLastError())) {
        m_closed = true;
      }
      break;
    }
  }
  if (got > 0) {
    m_stale = false;
    return static_cast<int>(got);
  }
  if (m_closed) return ZB_E_READ;
  if (!m_stale && m_recv.GetLength() > 0) return 1;
  return 0;
}

int CZBHTTPSession::ParseHead(CZBHTTPCommand& command, bool response) {
  const int length = m_recv.GetLength() > INT_MAX ? INT_MAX : static_cast<int>(m_recv.GetLength());
  int r = response ? command.ParseResponse(m_recv.GetData(), length)
                   : command.ParseRequest(m_recv.GetData(), length);
  if (r < 0) return ZB_E_BAD_DATA;
  if (r == 0) {
    if (m_recv.GetLength() >= ZB_HTTP_HEAD_LIMIT) {
      command.Reset();
      return ZB_E_BAD_DATA;
    }
    m_stale = true;
    return 0;
  }
  m_recv.Flush(static_cast<size_t>(r));
  m_stale = false;
  return r;
}

int CZBHTTPSession::ParseBody(CZBHTTPCommand& command, CZBString* content, bool response) {
  (void)response;
  if (!content) content = &command.GetContent();
  const int length = m_recv.GetLength() > INT_MAX ? INT_MAX : static_cast<int>(m_recv.GetLength());
  int r = command.ParseContent(m_recv.GetData(), length, content);
  if (r < 0) return r == ZB_E_NO_ROOM ? r : ZB_E_BAD_DATA;
  if (r > 0) m_recv.Flush(static_cast<size_t>(r));
  // Bytes left behind are either the start of the next message (the body is
  // complete) or a piece the parser cannot take yet.
  m_stale = m_recv.GetLength() > 0 && !command.IsCompleted();
  return r;
}

int CZBHTTPSession::RecvRequ() {
  return ParseHead(m_requ, false);
}

int CZBHTTPSession::RecvRequContent(CZBString* content) {
  return ParseBody(m_requ, content, false);
}

int CZBHTTPSession::RecvResp() {
  return ParseHead(m_resp, true);
}

int CZBHTTPSession::RecvRespContent(CZBString* content) {
  return ParseBody(m_resp, content, true);
}

int CZBHTTPSession::SendResp() {
  if (!IsOpen()) return ZB_E_FAILED;
  CZBString head;
  int r = m_resp.BuildResponse(&head, nullptr);
  if (r != ZB_OK) return r == ZB_E_NO_ROOM ? r : ZB_E_FAILED;
  const int status = m_resp.GetStatus();
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (!m_resp.IsChunked() && m_resp.GetContentLength() == 0 && !bodyless) {
    // The builder leaves the length out when it is 0; without it the peer
    // would wait for the connection to end to find the end of the answer.
    CZBString framed;
    if (head.GetLength() < 2 || framed.AppendDAT(head.GetData(), head.GetLength() - 2) < 0 ||
        framed.AppendSTR("Content-Length: 0\r\n\r\n") < 0)
      return ZB_E_NO_ROOM;
    head.Swap(framed);
  }
  if (m_send.AppendDAT(head.GetData(), head.GetLength()) < 0) return ZB_E_NO_ROOM;
  // A body of known length follows: write head and body together.
  if (m_connecting || (!m_resp.IsChunked() && m_resp.GetContentLength() > 0 && !bodyless)) return ZB_OK;
  return Flush();
}

int CZBHTTPSession::SendRespContent(const char* data, int length) {
  if (!IsOpen()) return ZB_E_FAILED;
  if (length <= 0) return 0;
  size_t take = static_cast<size_t>(length);
  if (m_sendlimit) {
    size_t pending = GetSendPending();
    if (pending >= m_sendlimit) {
      // Give the socket a chance first: it may have drained meanwhile.
      if (!m_connecting && Flush() != ZB_OK) return ZB_E_WRITE;
      pending = GetSendPending();
      if (pending >= m_sendlimit) return 0;
    }
    if (take > m_sendlimit - pending) take = m_sendlimit - pending;
  }
  CZBString out;
  int n = m_resp.BuildContent(out, data, take);
  if (n <= 0) return n;
  int r = Queue(out);
  return r < 0 ? r : n;
}

int CZBHTTPSession::SendRequ() {
  if (!IsOpen()) return ZB_E_FAILED;
  CZBString head;
  CZBString& body = m_requ.GetContent();
  int r = m_requ.BuildRequest(&head, body.GetLength() ? &body : nullptr);
  if (r != ZB_OK) return r;
  if (body.GetLength() && head.AppendDAT(body.GetData(), body.GetLength()) < 0) return ZB_E_NO_ROOM;
  return Queue(head);
}
