#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "CZBNetWebSocket.h"
#include "IZBHTTPSocket.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"
#include "REZevu/ZBTime.h"
#include "WEBSocket.h"
#include "WEBSocketDeflate.h"
#include "WEBSocketFrame.h"

namespace {

// Free room made before each read.
const size_t kReadRoom = 65536;
// Socket reads (and, while closing, dropped messages) of one call without a
// timeout: a peer that keeps sending cannot hold the caller's thread.
const int kReadsPerPoll = 16;
// Pongs are skipped while this much output waits, so a peer that pings
// without reading cannot make the output grow without bound.
const size_t kPongRoom = 1 << 20;
// A failed connection waits at most this long for the peer to end it.
const unsigned int kLingerMS = 1000;
// What a failed connection reads and drops at most before it closes.
const size_t kDrainMax = 16u << 20;
// A close frame's 125 bytes less the code.
const size_t kMaxReason = 123;

// What is left of a call's timeout; 0 stays 0 (one pass without waiting).
unsigned int Left(const CZBTimeout& limit, unsigned int timeout) {
  if (timeout == 0) return 0;
  uint64_t left = limit.Remaining(0);
  return left > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(left);
}

// Inflates the compressed message the reader joined into message; a fault
// fails the reader with its close code, which the caller sends.
int Inflate(INETWSDeflate& deflate, INETWSFrameReader& reader, size_t max, CZBString& message) {
  CZBString& packed = reader.GetMessage();
  int r = deflate.Decompress(packed.GetData(), packed.GetLength(), max, message);
  packed.Empty();
  if (r == ZB_E_NO_ROOM) return reader.Reject(r, ZB_WS_CLOSE_TOO_BIG);
  if (r == ZB_E_BAD_DATA) return reader.Reject(r, ZB_WS_CLOSE_PROTOCOL);
  if (r != ZB_OK) return reader.Reject(ZB_E_FAILED, ZB_WS_CLOSE_INTERNAL);
  if (reader.GetMessageType() == ZB_WS_TEXT && !INETUTF8::IsValid(message.GetData(), message.GetLength()))
    return reader.Reject(ZB_E_BAD_DATA, ZB_WS_CLOSE_BAD_DATA);
  return ZB_OK;
}

const ZBWSDeflateOptions kDefaultDeflate{};

}  // namespace

CZBNetWebSocket::CZBNetWebSocket()
    : m_socket(nullptr),
      m_reader(ZBNew<INETWSFrameReader>(true)),
      m_inpos(0),
      m_state(kNone),
      m_max(ZB_WS_MAX_MESSAGE),
      m_peerCode(0),
      m_sentCode(0),
      m_pongs(0),
      m_sendType(0),
      m_sendUtf8(0),
      m_starved(false),
      m_keepalive(0),
      m_heard(0),
      m_pinged(false),
      m_deflate(nullptr) {}

CZBNetWebSocket::~CZBNetWebSocket() {
  if (m_socket) m_socket->Release();
  delete m_reader;
  delete m_deflate;
}

int CZBNetWebSocket::Attach(IZBHTTPSocket* socket) {
  if (!socket) return ZB_E_INVALID_ARG;
  if (m_socket || !socket->IsConnect()) return ZB_E_STATE;
  if (!m_reader) return ZB_E_FAILED;
  // A handshake that agreed permessage-deflate left both texts on the socket.
  delete m_deflate;
  m_deflate = nullptr;
  IWEBSocket* upgraded = dynamic_cast<IWEBSocket*>(socket);
  if (upgraded && *upgraded->GetExtensionAnswer()) {
    INETWSDeflateParams agreed;
    if (INETWSDeflate::Agree(upgraded->GetExtensionOffer(), upgraded->GetExtensionAnswer(), agreed) != ZB_OK)
      return ZB_E_BAD_DATA;
    m_deflate = ZBNew<INETWSDeflate>();
    if (!m_deflate || m_deflate->Start(agreed, !socket->IsClient()) != ZB_OK) {
      delete m_deflate;
      m_deflate = nullptr;
      return ZB_E_FAILED;
    }
  }
  m_reader->SetCompression(m_deflate != nullptr);
  m_reader->Reset(!socket->IsClient());
  m_reader->SetMaxMessage(m_max);
  m_in.Empty();
  m_inpos = 0;
  m_out.Empty();
  m_peerReason.Empty();
  m_peerCode = 0;
  m_sentCode = 0;
  m_pongs = 0;
  m_sendType = 0;
  m_sendUtf8 = 0;
  m_starved = false;
  m_heard = CZBTime::GetTimeMS();
  m_pinged = false;
  socket->AddRef();
  m_socket = socket;
  m_state = kOpen;
  return ZB_OK;
}

int CZBNetWebSocket::SetMaxMessage(size_t bytes) {
  if (bytes > static_cast<size_t>(INT_MAX)) return ZB_E_INVALID_ARG;
  m_max = bytes;
  if (m_reader) m_reader->SetMaxMessage(bytes);
  return ZB_OK;
}

int CZBNetWebSocket::SetKeepAlive(unsigned int interval) {
  m_keepalive = interval;
  m_heard = CZBTime::GetTimeMS();
  m_pinged = false;
  return ZB_OK;
}

uint64_t CZBNetWebSocket::KeepAliveDue() const {
  if (!m_keepalive || !m_socket || (m_state != kOpen && m_state != kClosing)) return UINT64_MAX;
  uint64_t now = CZBTime::GetTimeMS();
  // While closing no ping may go out; the peer's close frame has the same
  // two intervals to come.
  bool pinged = m_pinged || m_state == kClosing;
  uint64_t at = m_heard + static_cast<uint64_t>(m_keepalive) * (pinged ? 2 : 1);
  return at > now ? at - now : 0;
}

int CZBNetWebSocket::KeepAlive() {
  if (KeepAliveDue() != 0) return ZB_OK;
  if (!m_pinged && m_state == kOpen) {
    // Queued behind whatever output waits (control frames may come between
    // fragments); a peer that reads nothing gets no ping and goes the same way.
    m_pinged = true;
    if (m_out.GetLength() < kPongRoom && Queue(INETWSFrame::kPing, true, nullptr, 0) == ZB_OK) {
      int w = WriteOut(0);
      if (w < 0 && w != ZB_E_TIMEOUT) return ZB_E_READ;
    }
    return ZB_OK;
  }
  ZBPrintf("WEBSocket: no answer within %u ms, closed.\n", m_keepalive * 2);
  Drop(ZB_WS_CLOSE_ABNORMAL);
  return ZB_E_READ;
}

bool CZBNetWebSocket::HasOutput() const {
  return m_socket && (m_out.GetLength() > 0 || IWEBSocket::HasUnsent(m_socket));
}

bool CZBNetWebSocket::IsReadyNow() const {
  if (!m_socket || m_state == kNone || m_state == kClosed) return true;
  if (m_inpos < m_in.GetLength() && !m_starved) return true;
  return IWEBSocket::HasBuffered(m_socket) || KeepAliveDue() == 0;
}

bool CZBNetWebSocket::IsOpen() const {
  return m_socket && m_state == kOpen;
}

void CZBNetWebSocket::Drop(int peerCode) {
  if (m_socket) {
    // The transport's own end first (TLS: its closing alert).
    IWEBSocket::ShutdownSend(m_socket);
    m_socket->Close();
    m_socket->Release();
    m_socket = nullptr;
  }
  if (peerCode && m_peerCode == 0) m_peerCode = peerCode;
  m_state = kClosed;
  m_in.Empty();
  m_inpos = 0;
  m_out.Empty();
  m_sendType = 0;
  delete m_deflate;
  m_deflate = nullptr;
}

int CZBNetWebSocket::AcceptDeflate(IZBHTTPSocket* socket, const ZBWSDeflateOptions* options) {
  if (!socket) return ZB_E_INVALID_ARG;
  const ZBWSDeflateOptions& use = options ? *options : kDefaultDeflate;
  if (!INETWSDeflate::IsValid(use)) return ZB_E_INVALID_ARG;
  IWEBSocket* upgraded = dynamic_cast<IWEBSocket*>(socket);
  if (!upgraded) return ZB_E_STATE;
  int r = upgraded->SetExtensionAnswer(nullptr);
  if (r != ZB_OK) return r;
  CZBString answer;
  r = INETWSDeflate::Answer(upgraded->GetExtensionOffer(), use, answer);
  if (r == ZB_E_NOT_FOUND)
    ZBSetErrorReason("the client offered no permessage-deflate that can be taken (offer: %s)",
                     upgraded->GetExtensionOffer());
  return r == ZB_OK ? upgraded->SetExtensionAnswer(answer.GetData()) : r;
}

int CZBNetWebSocket::OfferDeflate(IZBHTTPSocket* socket, const ZBWSDeflateOptions* options) {
  if (!socket) return ZB_E_INVALID_ARG;
  CZBString offer;
  if (INETWSDeflate::MakeOffer(options ? *options : kDefaultDeflate, offer) != ZB_OK) return ZB_E_INVALID_ARG;
  IWEBSocket* upgraded = dynamic_cast<IWEBSocket*>(socket);
  return upgraded ? upgraded->SetExtensionOffer(offer.GetData()) : ZB_E_STATE;
}

// ---- Output ----

int CZBNetWebSocket::Queue(int opcode, bool fin, const char* data, size_t length, bool compressed) {
  unsigned char mask[4];
  const unsigned char* key = nullptr;
  if (m_socket->IsClient()) {
    // Clients mask every frame with a fresh unpredictable key.
    if (RAND_bytes(mask, sizeof mask) != 1) return ZB_E_FAILED;
    key = mask;
  }
  return INETWSFrame::Append(m_out, opcode, fin, data, length, key, compressed);
}

int CZBNetWebSocket::QueueClose(int code, const char* reason, size_t length) {
  char payload[2 + kMaxReason];
  size_t n = 0;
  if (code != ZB_WS_CLOSE_NO_STATUS) {
    payload[n++] = static_cast<char>(code >> 8);
    payload[n++] = static_cast<char>(code & 0xFF);
    if (length > kMaxReason) length = kMaxReason;
    if (length) std::memcpy(payload + n, reason, length);
    n += length;
  }
  return Queue(INETWSFrame::kClose, true, payload, n);
}

int CZBNetWebSocket::WriteOut(unsigned int timeout) {
  // An empty send still writes what is left of the socket's handshake answer.
  if (m_out.GetLength() == 0 && !IWEBSocket::HasUnsent(m_socket)) return ZB_OK;
  int r = m_socket->Send(m_out, timeout);
  if (r < 0 && r != ZB_E_TIMEOUT) {
    Drop(ZB_WS_CLOSE_ABNORMAL);
    return r;
  }
  return m_out.GetLength() || IWEBSocket::HasUnsent(m_socket) ? ZB_E_TIMEOUT : ZB_OK;
}

int CZBNetWebSocket::Take(const char* data, unsigned int length, int opcode, bool fin, unsigned int timeout) {
  CZBTimeout limit(timeout);
  // Whole frames only: a new one waits until what an earlier call left has
  // gone out, so a caller that retries after ZB_E_TIMEOUT sends it once.
  if (m_out.GetLength()) {
    int r = WriteOut(timeout);
    if (r != ZB_OK) return r;
  }
  if (m_deflate && !(opcode & 0x08)) {
    // Compressed once taken: the compressor's window moves with each call.
    CZBString packed;
    int n = m_deflate->Compress(data, length, fin, packed);
    if (n < 0 || Queue(opcode, fin, packed.GetData(), static_cast<size_t>(n),
                       opcode != INETWSFrame::kContinuation) != ZB_OK) {
      // The peer's window would no longer match ours.
      Drop(ZB_WS_CLOSE_ABNORMAL);
      return ZB_E_FAILED;
    }
  } else if (Queue(opcode, fin, data, length) != ZB_OK) {
    return ZB_E_FAILED;
  }
  int r = WriteOut(Left(limit, timeout));
  if (r < 0 && r != ZB_E_TIMEOUT) return r;
  return static_cast<int>(length);
}

int CZBNetWebSocket::SendMessage(int type, const char* data, unsigned int length, unsigned int timeout) {
  if (!m_socket || m_state != kOpen || m_sendType) return ZB_E_STATE;
  if (type != ZB_WS_TEXT && type != ZB_WS_BINARY) return ZB_E_INVALID_ARG;
  if ((!data && length) || length > static_cast<unsigned int>(INT_MAX)) return ZB_E_INVALID_ARG;
  if (type == ZB_WS_TEXT && !INETUTF8::IsValid(data, length)) return ZB_E_INVALID_ARG;
  return Take(data, length, type, true, timeout);
}

int CZBNetWebSocket::SendFragment(int type, const char* data, unsigned int length, bool last,
                                  unsigned int timeout) {
  if (!m_socket || m_state != kOpen) return ZB_E_STATE;
  if (type != ZB_WS_TEXT && type != ZB_WS_BINARY) return ZB_E_INVALID_ARG;
  if ((!data && length) || length > static_cast<unsigned int>(INT_MAX)) return ZB_E_INVALID_ARG;
  if (m_sendType && type != m_sendType) return ZB_E_INVALID_ARG;
  unsigned int utf8 = m_sendType ? m_sendUtf8 : 0;
  if (type == ZB_WS_TEXT) {
    if (!INETUTF8::Feed(utf8, reinterpret_cast<const unsigned char*>(data), length)) return ZB_E_INVALID_ARG;
    if (last && !INETUTF8::IsComplete(utf8)) return ZB_E_INVALID_ARG;
  }
  int opcode = m_sendType ? static_cast<int>(INETWSFrame::kContinuation) : type;
  int r = Take(data, length, opcode, last, timeout);
  if (r < 0) return r;
  m_sendType = last ? 0 : type;
  m_sendUtf8 = utf8;
  return r;
}

int CZBNetWebSocket::SendPing(const char* data, unsigned int length, unsigned int timeout) {
  if (!m_socket || m_state != kOpen) return ZB_E_STATE;
  if ((!data && length) || length > INETWSFrame::kMaxControl) return ZB_E_INVALID_ARG;
  return Take(data, length, INETWSFrame::kPing, true, timeout);
}

int CZBNetWebSocket::Flush(unsigned int timeout) {
  if (!m_socket) return ZB_E_STATE;
  return WriteOut(timeout);
}

// ---- Input ----

int CZBNetWebSocket::Fail(int result, unsigned int timeout) {
  int code = m_reader->GetCloseCode();
  if (m_state == kOpen && QueueClose(code, nullptr, 0) == ZB_OK) m_sentCode = code;
  m_state = kClosing;
  unsigned int linger = timeout < kLingerMS ? timeout : kLingerMS;
  WriteOut(linger);
  if (m_socket) {
    // Our end of the stream ends behind the close frame; then read what the
    // peer still sends until it closes too, so that closing with unread
    // bytes does not reset the connection before the peer read our frame.
    // (Through the socket object: over TLS the closing alert goes first.)
    IWEBSocket::ShutdownSend(m_socket);
    CZBTimeout limit(linger);
    char scratch[4096];
    size_t drained = 0;
    while (drained < kDrainMax) {
      int r = m_socket->Recv(scratch, sizeof scratch, Left(limit, linger));
      if (r < 0) break;
      drained += static_cast<size_t>(r);
      if (linger == 0 ? r == 0 : limit.Check(0, false)) break;
    }
  }
  Drop(0);
  return result;
}

int CZBNetWebSocket::PeerClose(unsigned int timeout) {
  m_peerCode = m_reader->GetCloseCode();
  m_peerReason.Empty();
  m_peerReason.AppendDAT(m_reader->GetCloseReason(), m_reader->GetCloseReasonLength());
  if (m_state == kOpen) {
    // Answer with the peer's code, as the handshake expects.
    if (QueueClose(m_peerCode, nullptr, 0) == ZB_OK) m_sentCode = m_peerCode;
    m_state = kClosing;
  }
  WriteOut(timeout);
  Drop(0);
  return ZB_E_READ;
}

int CZBNetWebSocket::Process(CZBString& message, int& type, unsigned int timeout, bool& done) {
  done = true;
  while (m_inpos < m_in.GetLength()) {
    int r = m_reader->Read(m_in.GetData() + m_inpos, m_in.GetLength() - m_inpos);
    if (r == 0) {
      m_starved = true;
      break;
    }
    if (r < 0) return Fail(r, timeout);
    m_inpos += static_cast<size_t>(r);
    switch (m_reader->GetEvent()) {
      case INETWSFrameReader::kMessage:
        if (m_reader->IsMessageCompressed()) {
          r = m_deflate ? Inflate(*m_deflate, *m_reader, m_max, message)
                        : m_reader->Reject(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
          if (r < 0) return Fail(r, timeout);
        } else {
          message.Swap(m_reader->GetMessage());
        }
        type = m_reader->GetMessageType();
        return static_cast<int>(message.GetLength());
      case INETWSFrameReader::kPing:
        // No frame may follow our close frame, a pong neither.
        if (m_state == kOpen && m_out.GetLength() < kPongRoom &&
            Queue(INETWSFrame::kPong, true, m_reader->GetControl(), m_reader->GetControlLength()) == ZB_OK) {
          int w = WriteOut(0);
          if (w < 0 && w != ZB_E_TIMEOUT) return ZB_E_READ;
        }
        break;
      case INETWSFrameReader::kPong:
        ++m_pongs;
        break;
      case INETWSFrameReader::kClose:
        return PeerClose(timeout);
      case INETWSFrameReader::kNone:
        break;
    }
  }
  done = false;
  return 0;
}

int CZBNetWebSocket::Pump(CZBString& message, int& type, unsigned int timeout) {
  if (!m_socket || m_state == kNone || m_state == kClosed) return ZB_E_STATE;
  CZBTimeout limit(timeout);
  if (HasOutput()) {
    int r = WriteOut(0);
    if (r < 0 && r != ZB_E_TIMEOUT) return ZB_E_READ;
  }
  for (int reads = 0;; ++reads) {
    bool done = false;
    int r = Process(message, type, Left(limit, timeout), done);
    if (done) return r;
    if (timeout == 0 && reads == kReadsPerPoll) return ZB_E_TIMEOUT;
    if (m_inpos) {
      m_in.Flush(m_inpos);
      m_inpos = 0;
    }
    unsigned int wait = Left(limit, timeout);
    if (timeout && wait == 0) return ZB_E_TIMEOUT;
    // A wait ends in time for the keep-alive's next step.
    uint64_t due = KeepAliveDue();
    if (wait > due) wait = due == 0 ? 1 : static_cast<unsigned int>(due);
    if (!m_in.AllocBuffer(kReadRoom)) {
      Drop(0);
      return ZB_E_FAILED;
    }
    int n = m_socket->Recv(m_in, wait);
    if (n < 0) {
      Drop(ZB_WS_CLOSE_ABNORMAL);
      return ZB_E_READ;
    }
    if (n > 0) {
      m_starved = false;
      m_heard = CZBTime::GetTimeMS();
      m_pinged = false;
    } else if (KeepAlive() != ZB_OK) {
      return ZB_E_READ;
    }
    // Without a timeout keep reading while bytes are there; one empty read
    // ends the poll.
    if (n == 0 && timeout == 0) return ZB_E_TIMEOUT;
  }
}

int CZBNetWebSocket::RecvMessage(CZBString& message, int& type, unsigned int timeout) {
  return Pump(message, type, timeout);
}

int CZBNetWebSocket::Close(int code, const char* reason, unsigned int timeout) {
  if (m_state == kClosed) return ZB_OK;
  if (!m_socket || m_state == kNone) return ZB_E_STATE;
  size_t length = reason ? std::strlen(reason) : 0;
  if (code != ZB_WS_CLOSE_NO_STATUS && !INETWSFrame::IsValidCloseCode(code)) return ZB_E_INVALID_ARG;
  if (length > (code == ZB_WS_CLOSE_NO_STATUS ? 0 : kMaxReason) || !INETUTF8::IsValid(reason, length))
    return ZB_E_INVALID_ARG;
  CZBTimeout limit(timeout);
  if (m_state == kOpen) {
    if (QueueClose(code, reason, length) != ZB_OK) return ZB_E_FAILED;
    m_sentCode = code;
    m_state = kClosing;
  }
  int r = WriteOut(timeout);
  if (r < 0 && r != ZB_E_TIMEOUT) return r;
  CZBString dropped;
  int type = 0;
  for (int drops = 0;; ++drops) {
    r = Pump(dropped, type, Left(limit, timeout));
    if (r >= 0) {
      // A message that came before the peer's close is dropped.
      if (timeout ? limit.Check(0, false) : drops == kReadsPerPoll) return ZB_E_TIMEOUT;
      continue;
    }
    // The peer's close frame ended it; a cut leaves the abnormal code.
    if (r == ZB_E_READ && m_peerCode != 0 && m_peerCode != ZB_WS_CLOSE_ABNORMAL) return ZB_OK;
    return r;
  }
}

// ---- CZBNetWebSocketSet ----

int CZBNetWebSocketSet::Add(CZBNetWebSocket* ws) {
  if (!ws) return ZB_E_INVALID_ARG;
  if (std::find(m_members.begin(), m_members.end(), ws) != m_members.end()) return ZB_E_EXISTS;
  try {
    m_members.push_back(ws);
    m_ready.reserve(m_members.size());
    m_polled.reserve(m_members.size());
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int CZBNetWebSocketSet::Remove(CZBNetWebSocket* ws) {
  auto it = std::find(m_members.begin(), m_members.end(), ws);
  if (it == m_members.end()) return ZB_E_NOT_FOUND;
  m_members.erase(it);
  m_ready.erase(std::remove(m_ready.begin(), m_ready.end(), ws), m_ready.end());
  return ZB_OK;
}

bool CZBNetWebSocketSet::IsReady(const CZBNetWebSocket* ws) const {
  return std::find(m_ready.begin(), m_ready.end(), ws) != m_ready.end();
}

int CZBNetWebSocketSet::Wait(unsigned int timeout) {
  // m_ready and m_polled have room for every member (Add reserved it): no
  // allocation below.
  m_ready.clear();
  m_polled.assign(m_members.size(), 0);
  CZBSocketSET set;
  uint64_t wait = timeout;
  for (size_t i = 0; i < m_members.size(); ++i) {
    CZBNetWebSocket* ws = m_members[i];
    unsigned long long handle = ws->m_socket ? ws->m_socket->GetSocket() : INVALID_SOCKET;
    if (ws->IsReadyNow() || handle == INVALID_SOCKET) {
      m_ready.push_back(ws);
      continue;
    }
    if (set.Select(static_cast<ZBSOCKET>(handle), true, ws->HasOutput()) != ZB_OK) {
      m_ready.push_back(ws);
      continue;
    }
    m_polled[i] = 1;
    wait = std::min(wait, ws->KeepAliveDue());
  }
  // Members ready already: the others are only looked at.
  if (!m_ready.empty()) wait = 0;
  if (set.GetCount() == 0) {
    // Nothing to poll (an empty set): the caller's loop still waits its
    // time instead of spinning.
    if (m_ready.empty() && wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    return static_cast<int>(m_ready.size());
  }
  int r = set.Wait(static_cast<int>(std::min<uint64_t>(wait, INT_MAX)));
  if (r < 0) return m_ready.empty() ? ZB_E_FAILED : static_cast<int>(m_ready.size());
  for (size_t i = 0; i < m_members.size(); ++i) {
    if (!m_polled[i]) continue;
    CZBNetWebSocket* ws = m_members[i];
    ZBSOCKET handle = static_cast<ZBSOCKET>(ws->m_socket->GetSocket());
    bool ready = (r > 0 && (set.CheckRecv(handle) || (ws->HasOutput() && set.CheckSend(handle)))) ||
                 ws->KeepAliveDue() == 0;
    if (ready) m_ready.push_back(ws);
  }
  return static_cast<int>(m_ready.size());
}
