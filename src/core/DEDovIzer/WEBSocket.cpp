/*
 * Runs the WebSocket opening handshake and afterwards passes bytes straight between the caller and
 * m_transport. A client goes through Connect, which queues the request in m_send, then
 * WaitConnect, which writes it, collects the answer in m_recv and has CheckAnswer judge it. A
 * server calls AcceptUpgrade, then optionally Preload and SetExtensionAnswer, then Accept. Both
 * sides share the two buffers: each Send first drains m_send, each Recv first drains m_recv, and
 * m_connected opens the way for payload.
 */
#include "WEBSocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "HTTPSocketSSL.h"
#include "IZBNETHTTPCommand.h"
#include "REZevu/ZBCodec.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBTime.h"
#include "WEBSocketDeflate.h"

namespace {

// Initial room of both buffers, and also the limit at which WaitConnect gives up on an answer head
// that does not end.
const size_t kBufferSize = 32768;
// Fixed by the WebSocket protocol: both ends append this text to the key before hashing, so
// changing it breaks every handshake.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The key is the Base64 text of a 16-byte nonce.
const size_t kNonceSize = 16;

}  // namespace

// Client or server is fixed here for the object's life; Connect, WaitConnect and SetExtensionOffer
// need a client, AcceptUpgrade, Preload and SetExtensionAnswer a server.
IWEBSocket::IWEBSocket(bool client) : IZBHTTPSocket(client) {
  m_send.Init(kBufferSize);
  m_recv.Init(kBufferSize);
}

// Drops the transport reference without ShutdownSend, which this class calls for itself only from
// Close; an owner that wants an orderly end calls Close first.
IWEBSocket::~IWEBSocket() = default;

// Hashes key followed by kGuid with SHA-1 and appends the digest as Base64: 20 bytes become 28
// characters. The key's text is hashed as it stands, not decoded. Accept uses this to prove it
// read the key, CheckAnswer to compute what the server must send.
int IWEBSocket::MakeAcceptValue(const char* key, CZBString& out) {
  if (!key) return ZB_E_INVALID_ARG;
  CZBString text;
  if (text.AppendSTR(key) < 0 || text.AppendSTR(kGuid) < 0) return ZB_E_FAILED;
  unsigned char digest[ZB_SHA1_SIZE];
  if (ZBSHA1(text.GetData(), text.GetLength(), digest) != ZB_SHA1_SIZE) return ZB_E_FAILED;
  return REZEVU64Encode(digest, sizeof digest, &out) > 0 ? ZB_OK : ZB_E_FAILED;
}

bool IWEBSocket::IsSSL() const {
  return false;
}

int IWEBSocket::Close() {
  if (m_transport) {
    ZB_TRACE("IWEBSocket::Close");
    // A WebSocket ends with the transport's own end (TLS: the closing alert),
    // not with a bare TCP close under it.
    if (m_connected) ShutdownSend(m_transport.Get());
    // Comes after ShutdownSend, which needs the transport, and before m_connected is cleared,
    // which decided whether to call it. With no transport, Close does nothing more and still
    // succeeds.
    m_transport.Reset();
  }
  m_connected = false;
  return ZB_OK;
}

int IWEBSocket::Connect(CZBSocketAddress&, CZBSocketAddress&, unsigned int) {
  return ZB_E_UNSUPPORTED;
}

int IWEBSocket::Accept(unsigned long long, unsigned int) {
  return ZB_E_UNSUPPORTED;
}

// Validates the request and keeps what Accept will need: key, extension offer and URL. Nothing is
// written to the peer here, so after an error the caller still has to answer over its own socket.
// The transport is stored last, so a failed call leaves none held.
int IWEBSocket::AcceptUpgrade(IZBHTTPSocket* transport, IZBNETHTTPCommand* request) {
  if (m_client || m_transport) return ZB_E_STATE;
  if (!transport || !request) return ZB_E_INVALID_ARG;
  ZBPrintf("Accept a new websocket(%s)\n", request->GetURI() ? request->GetURI() : "");

  unsigned int version = GetRequestVersion(request);
  if (version != 13) {
    ZBPrintf("Invalid WEBSocket Version( version = %d)\n", static_cast<int>(version));
    return ZB_E_UNSUPPORTED;
  }
  const char* key = request->GetHeadItem("Sec-WebSocket-Key");
  m_key.Empty();
  if (CZBString::IsEmpty(key)) {
    ZBPrintf("Invalid WEBSocket Key.\n");
    return ZB_E_UNSUPPORTED;
  }
  if (m_key.AppendSTR(key) < 0) return ZB_E_FAILED;
  m_extOffer.Empty();
  m_extAnswer.Empty();
  const char* offer = request->GetHeadItem("Sec-WebSocket-Extensions");
  if (offer && m_extOffer.AppendSTR(offer) < 0) return ZB_E_FAILED;

  CZBSocketAddress local;
  bool ssl = transport->IsSSL();
  CZBString url;
  url.AppendSTR(ssl ? "wss://" : "ws://");
  if (transport->GetAddressL(local)) {
    // The port is written only when it differs from the scheme's default: a plain connection on
    // local port 8001 keeps ":8001", one on port 80 has none. The address is the local end of the
    // connection, not the request's Host header.
    bool port = local.GetPort() != (ssl ? 443 : 80);
    // An IPv6 address needs its brackets even without a port to stay a URL.
    if (!port && local.GetFamily() == ZB_AF_INET6) url.AppendSTR("[");
    local.ToString(url, port);
    if (!port && local.GetFamily() == ZB_AF_INET6) url.AppendSTR("]");
  }
  url.AppendSTR(request->GetURI() ? request->GetURI() : "");
  ZBPrintf("url: %s\n", url.GetData());
  m_url = url.GetData();

  // Clears bytes left from earlier use, which is why Preload may only follow this call.
  m_recv.Empty();
  // Adds a reference of its own; the caller's reference stays with the caller.
  m_transport = ZBAddRef(transport);
  return ZB_OK;
}

unsigned int IWEBSocket::GetRequestVersion(const IZBNETHTTPCommand* request) {
  const char* text = request ? request->GetHeadItem("Sec-WebSocket-Version") : nullptr;
  // Reads the leading number only, so "13, 8" gives 13. A result of 0 fails the version check in
  // AcceptUpgrade like any other wrong version.
  unsigned int version = 0;
  if (!text || std::sscanf(text, "%u", &version) != 1) version = 0;
  return version;
}

int IWEBSocket::Preload(const char* data, size_t length) {
  if (m_client || !m_transport) return ZB_E_STATE;
  if (length == 0) return ZB_OK;
  return m_recv.AppendDAT(data, length) < 0 ? ZB_E_FAILED : ZB_OK;
}

// Unwraps a WebSocket first, recursively, because its GetSocket returns the handle of the
// transport below: going straight to that handle would skip the TLS closing alert.
int IWEBSocket::ShutdownSend(IZBHTTPSocket* socket) {
  if (!socket) return ZB_E_STATE;
  if (IWEBSocket* ws = dynamic_cast<IWEBSocket*>(socket))
    return ws->m_transport ? ShutdownSend(ws->m_transport.Get()) : ZB_E_STATE;
  if (IHTTPSocketSSL* tls = dynamic_cast<IHTTPSocketSSL*>(socket)) return tls->ShutdownSend();
  unsigned long long handle = socket->GetSocket();
  if (handle == INVALID_SOCKET) return ZB_E_STATE;
  // 1 selects the sending direction; receiving stays possible.
  CZBSocket::Shutdown(static_cast<ZBSOCKET>(handle), 1);
  return ZB_OK;
}

// Looks at each layer, so a WebSocket over TLS reports both its own m_recv and records pending in
// the TLS socket. A caller that waits on the handle alone could sleep while these bytes lie ready.
bool IWEBSocket::HasBuffered(IZBHTTPSocket* socket) {
  if (IWEBSocket* ws = dynamic_cast<IWEBSocket*>(socket))
    return ws->m_recv.GetLength() > 0 || (ws->m_transport && HasBuffered(ws->m_transport.Get()));
  IHTTPSocketSSL* tls = dynamic_cast<IHTTPSocketSSL*>(socket);
  return tls && tls->HasPending();
}

bool IWEBSocket::HasUnsent(IZBHTTPSocket* socket) {
  IWEBSocket* ws = dynamic_cast<IWEBSocket*>(socket);
  return ws && ws->m_transport && ws->m_send.GetLength() > 0;
}

int IWEBSocket::Accept(int status, const char* headers, const char* protocol, unsigned int timeout) {
  if (!m_transport || m_connected) return ZB_E_STATE;
  // Starts the answer from an empty buffer. Whatever the transport does not take at once stays in
  // m_send, and later Send calls write it.
  m_send.Empty();
  // m_recv keeps what followed the upgrade request (Preload).
  if (status != 200) {
    const char* reason = CZBHTTPCommand::GetError(status);
    m_send.Append("HTTP/1.1 %d %s\r\n", status, reason ? reason : "");
    // Inserted as given, so each header line the caller passes must bring its own CRLF. The blank
    // line that ends the head is added below.
    if (headers) m_send.AppendSTR(headers);
    m_send.AppendSTR("\r\n");
    // m_connected stays false after a refusal: later Send calls only finish writing this text, and
    // Recv returns ZB_E_STATE.
    return m_transport->Send(m_send, timeout);
  }
  m_send.AppendSTR("HTTP/1.1 101 Switching Protocols\r\n");
  m_send.AppendSTR("Upgrade: websocket\r\n");
  m_send.AppendSTR("Connection: Upgrade\r\n");
  if (headers) m_send.AppendSTR(headers);
  if (!CZBString::IsEmpty(m_url.GetUrl())) m_send.Append("Sec-WebSocket-Location: %s\r\n", m_url.GetUrl());
  if (!CZBString::IsEmpty(protocol)) m_send.Append("Sec-WebSocket-Protocol: %s\r\n", protocol);
  if (m_extAnswer.GetLength()) m_send.Append("Sec-WebSocket-Extensions: %s\r\n", m_extAnswer.GetData());
  m_send.AppendSTR("Sec-WebSocket-Accept: ");
  // Appends straight behind the header name in m_send. On failure the half-built answer is dropped
  // so that no later flush can send it.
  if (MakeAcceptValue(m_key.GetData(), m_send) != ZB_OK) {
    m_send.Empty();
    return ZB_E_FAILED;
  }
  m_send.AppendSTR("\r\n\r\n");
  // Set before the answer is fully written. Payload still cannot overtake it, because each Send
  // flushes m_send first.
  m_connected = true;
  ZBPrintf("WEBSocket: \n%s\n", m_send.GetData());
  return m_transport->Send(m_send, timeout);
}

bool IWEBSocket::MakeKey() {
  // Sized for the 20-byte SHA-1 digest that the fallback writes; only the first 16 bytes are
  // encoded, giving a 24-character key.
  unsigned char nonce[ZB_SHA1_SIZE];
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    // No random source: a digest of the time and this object still differs
    // per connection.
    char now[64];
    CZBString text;
    text.Append("%s-%p", CZBTime::Now().ToString(now, sizeof now), static_cast<void*>(&m_key));
    if (ZBSHA1(text.GetData(), text.GetLength(), nonce) != ZB_SHA1_SIZE) return false;
  }
  m_key.Empty();
  return REZEVU64Encode(nonce, kNonceSize, &m_key) > 0;
}

// Checks the URL and address before creating a transport, so those failures leave the object ready
// for another Connect. ZB_OK may mean that the handshake is still running; the caller then goes on
// with WaitConnect.
int IWEBSocket::Connect(const char* url, const char* user, const char* password, unsigned int timeout) {
  if (m_transport || !m_client) return ZB_E_STATE;
  m_authen.SetUser(user, password);
  m_url.Parse(url);
  if (!m_url.IsValid()) return ZB_E_BAD_ADDRESS;
  const char* scheme = m_url.GetScheme();
  bool ssl = CZBString::IsEqual(scheme, "wss");
  if (!ssl && !CZBString::IsEqual(scheme, "ws")) return ZB_E_UNSUPPORTED;
  CZBSocketAddress peer(m_url.GetHost(), m_url.GetPort());
  if (!peer.IsValid()) return ZB_E_BAD_ADDRESS;
  CZBSocketAddress local(peer.GetFamily());

  // ZBAdopt takes over the reference that CreateObject returns, without adding one. The cast below
  // relies on "https" yielding an IHTTPSocketSSL.
  m_transport = ZBAdopt(IZBHTTPSocket::CreateObject(ssl ? "https" : "http", true));
  if (!m_transport) return ZB_E_FAILED;
  m_connected = false;
  if (ssl && static_cast<IHTTPSocketSSL*>(m_transport.Get())->SetHostName(m_url.GetHost()) != ZB_OK) {
    Close();
    return ZB_E_FAILED;
  }
  int r = m_transport->Connect(local, peer, timeout);
  // ZB_E_PENDING is no failure: the connection is still being made, and WaitConnect completes it.
  if (r < 0 && r != ZB_E_PENDING) {
    m_transport.Reset();
    return r;
  }

  m_send.Empty();
  m_recv.Empty();
  if (!MakeKey()) {
    Close();
    return ZB_E_FAILED;
  }
  m_send.Append("GET %s HTTP/1.1\r\n", m_url.GetPath());
  m_send.AppendSTR("Upgrade: websocket\r\n");
  // Servers refuse an upgrade whose Connection header does not name it.
  m_send.AppendSTR("Connection: Upgrade\r\n");
  m_send.Append("Host: %s\r\n", m_url.GetHostPort());
  m_send.Append("Origin: %s\r\n", m_url.GetUrl());
  m_send.Append("Sec-WebSocket-Key: %s\r\n", m_key.GetData());
  if (m_extOffer.GetLength()) m_send.Append("Sec-WebSocket-Extensions: %s\r\n", m_extOffer.GetData());
  // CheckAnswer appends to this, so text from an earlier connection must go first.
  m_extAnswer.Empty();
  m_send.AppendSTR("Sec-WebSocket-Version: 13\r\n\r\n");
  ZBPrintf("WEBSocket Request:\n%s", m_send.GetData());
  return WaitConnect(timeout);
}

int IWEBSocket::CheckAnswer(IZBNETHTTPCommand& answer, int length) {
  ZBPrintf("WEBSocket Response:\n%.*s\n", length, m_recv.GetData());
  const char* got = answer.GetHeadItem("Sec-WebSocket-Accept");
  CZBString expected;
  if (MakeAcceptValue(m_key.GetData(), expected) != ZB_OK) return ZB_E_FAILED;
  if (got) ZBPrintf("Server: %s, Client = %s\n", got, expected.GetData());
  // Only a 101 answer that proves it read our key opens the WebSocket; a
  // refusal must not look like a connection.
  if (answer.GetStatus() != 101 || !got || std::strcmp(got, expected.GetData()) != 0) {
    ZBPrintf("WEBSocket refused(status = %d, accept = %s)\n", answer.GetStatus(), got ? got : "");
    return ZB_E_FAILED;
  }
  // An extension we did not offer, or an answer that breaks our offer,
  // cannot be honoured: the handshake fails.
  const char* extensions = answer.GetHeadItem("Sec-WebSocket-Extensions");
  INETWSDeflateParams agreed;
  // Any extension in the answer fails when none was offered. With an offer of
  // server_max_window_bits=10, an answer of 12 is refused because it exceeds what was asked. The
  // agreed values serve only this check; the answer's text is what is kept.
  if (extensions && INETWSDeflate::Agree(m_extOffer.GetData(), extensions, agreed) != ZB_OK) {
    ZBPrintf("WEBSocket refused(extensions = %s)\n", extensions);
    ZBSetErrorReason("the server's extension answer does not fit the offer (offer: %s; answer: %s)",
                     m_extOffer.GetLength() ? m_extOffer.GetData() : "none", extensions);
    return ZB_E_FAILED;
  }
  if (extensions && m_extAnswer.AppendSTR(extensions) < 0) return ZB_E_FAILED;
  return ZB_OK;
}

int IWEBSocket::SetExtensionOffer(const char* offer) {
  if (!m_client || m_transport) return ZB_E_STATE;
  m_extOffer.Empty();
  return offer && m_extOffer.AppendSTR(offer) < 0 ? ZB_E_FAILED : ZB_OK;
}

int IWEBSocket::SetExtensionAnswer(const char* answer) {
  // The answer can be set only between AcceptUpgrade and a successful Accept, which writes it.
  // Null clears it.
  if (m_client || !m_transport || m_connected) return ZB_E_STATE;
  m_extAnswer.Empty();
  return answer && m_extAnswer.AppendSTR(answer) < 0 ? ZB_E_FAILED : ZB_OK;
}

// Resumes wherever the last call stopped: transport connection, then the rest of the request, then
// the answer. Progress lives in m_send and m_recv, so it can be called repeatedly. The timeout is
// handed whole to each step, not shared out among them.
int IWEBSocket::WaitConnect(unsigned int timeout) {
  if (!m_transport || !m_client) return ZB_E_STATE;
  if (m_connected) return ZB_OK;
  int r = m_transport->WaitConnect(timeout);
  if (r != ZB_OK) return r;
  // A TLS transport reports 0 while its handshake is still running.
  if (!m_transport->IsConnect()) return ZB_OK;
  r = FlushHandshake(timeout);
  if (r <= 0) return r;

  CZBTimeout idle(timeout);
  for (;;) {
    if (m_recv.GetLength() >= kBufferSize) {
      // No answer head is this long.
      ZBPrintf("WEBSocket Response too long.\n");
      Close();
      return ZB_E_BAD_DATA;
    }
    // The length is below kBufferSize here, so the difference cannot wrap: with 30000 bytes held,
    // room for 2768 more is requested.
    if (m_recv.GetSpace() == 0 && !m_recv.AllocBuffer(kBufferSize - m_recv.GetLength())) return ZB_E_FAILED;
    r = m_transport->Recv(m_recv, timeout);
    if (r < 0) return r;
    if (r > 0) {
      idle.Update(0);
      IZBNETHTTPCommand answer;
      // Parses from the start after each read: negative means unparseable, 0 that the head is
      // incomplete, positive the head's length.
      int head = answer.ParseResponse(m_recv.GetData(), static_cast<int>(m_recv.GetLength()));
      if (head < 0) return head;
      if (head > 0) {
        int verdict = CheckAnswer(answer, head);
        // Removes the head only, and after CheckAnswer, which still prints it from m_recv. If 200
        // bytes arrived and the head took 180, the other 20 stay for the first Recv.
        m_recv.Flush(static_cast<size_t>(head));
        if (verdict != ZB_OK) {
          Close();
          return verdict;
        }
        m_connected = true;
        return ZB_OK;
      }
    }
    // A zero timeout makes one pass; otherwise wait while bytes keep coming.
    if (timeout == 0 || idle.Check(0, false)) return ZB_OK;
  }
}

int IWEBSocket::FlushHandshake(unsigned int timeout) {
  if (m_send.GetLength() == 0) return 1;
  int r = m_transport->Send(m_send, timeout);
  if (r < 0) return r;
  // What remains in m_send decides the result, not the count the transport returned.
  return m_send.GetLength() == 0 ? 1 : 0;
}

// Callers make sure that bytes are buffered and size is not 0. With 20 bytes held and a size of 8,
// it returns 8 and leaves 12 for the next call.
int IWEBSocket::TakeBuffered(char* buffer, unsigned int size) {
  size_t n = std::min<size_t>(m_recv.GetLength(), size);
  std::memcpy(buffer, m_recv.GetData(), n);
  m_recv.Flush(n);
  return static_cast<int>(n);
}

// A return of 0 can mean that the handshake is unfinished; data is then untouched, and the caller
// offers it again.
int IWEBSocket::Send(CZBString& data, unsigned int timeout) {
  if (!m_transport) return ZB_E_STATE;
  int r = FlushHandshake(timeout);
  if (r <= 0) return r;
  if (!m_connected) return 0;
  return m_transport->Send(data, timeout);
}

int IWEBSocket::Send(const char* data, unsigned int length) {
  if (!m_transport) return ZB_E_STATE;
  // This overload has no timeout, so the flush gets 0.
  int r = FlushHandshake(0);
  if (r <= 0) return r;
  if (!m_connected) return 0;
  return m_transport->Send(data, length);
}

int IWEBSocket::Send(const char* data, unsigned int length, unsigned int timeout) {
  if (!m_transport) return ZB_E_STATE;
  int r = FlushHandshake(timeout);
  if (r <= 0) return r;
  if (!m_connected) return 0;
  return m_transport->Send(data, length, timeout);
}

int IWEBSocket::Recv(CZBString& data, unsigned int timeout) {
  if (!m_transport || !m_connected) return ZB_E_STATE;
  // Buffered bytes are returned at once, without reading the transport, which keeps them ahead of
  // newer data. The address check keeps m_recv from being appended to itself. INT_MAX caps the
  // amount because the count is returned as an int.
  if (&data != &m_recv && m_recv.GetLength() > 0) {
    size_t n = std::min<size_t>(m_recv.GetLength(), INT_MAX);
    if (data.AppendDAT(m_recv.GetData(), n) < 0) return ZB_E_FAILED;
    m_recv.Flush(n);
    return static_cast<int>(n);
  }
  return m_transport->Recv(data, timeout);
}

int IWEBSocket::Recv(char* buffer, unsigned int size) {
  if (!m_transport || !m_connected) return ZB_E_STATE;
  if (!buffer || size == 0) return 0;
  if (m_recv.GetLength() > 0) return TakeBuffered(buffer, size);
  return m_transport->Recv(buffer, size);
}

int IWEBSocket::Recv(char* buffer, unsigned int size, unsigned int timeout) {
  if (!m_transport || !m_connected) return ZB_E_STATE;
  if (!buffer || size == 0) return 0;
  if (m_recv.GetLength() > 0) return TakeBuffered(buffer, size);
  return m_transport->Recv(buffer, size, timeout);
}

// The transport's own handle, for readiness waits; pair it with HasBuffered, since bytes in m_recv
// do not make it readable.
unsigned long long IWEBSocket::GetSocket() {
  return m_transport ? m_transport->GetSocket() : INVALID_SOCKET;
}

bool IWEBSocket::GetAddressL(CZBSocketAddress& address) {
  return m_transport && m_transport->GetAddressL(address);
}

bool IWEBSocket::GetAddressP(CZBSocketAddress& address) {
  return m_transport && m_transport->GetAddressP(address);
}
