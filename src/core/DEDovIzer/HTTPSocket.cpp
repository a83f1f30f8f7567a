/*
 * Supplies the defaults of the socket interface and the plain TCP socket built on them. Connect or
 * Accept fills m_handle and Close empties it; the TCP transfer calls refuse to run without it. The
 * timed Send and Recv wait for readiness through WaitSocket and then make one attempt through
 * their untimed overloads, while the CZBString overloads sit on top of the virtual calls, so
 * derived sockets can share them. A result of 0 means no progress for now, and the end of the
 * stream arrives as ZB_E_READ. A connect that cannot finish at once continues in WaitConnect.
 */
#include "HTTPSocket.h"

#include <climits>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBSocketSET.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBTime.h"

namespace {

// Receive and send buffer size of every connection.
const int kSocketBuffer = 131072;

// A plain cast would turn a large timeout negative: 3000000000 becomes 2147483647 here instead of
// -1294967296.
int WaitMs(unsigned int timeout) {
  return timeout > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(timeout);
}

}  // namespace

// ---- IZBHTTPSocket: the interface and its defaults ----

IZBHTTPSocket::IZBHTTPSocket(bool client) : m_client(client), m_connected(false) {}

IZBHTTPSocket::~IZBHTTPSocket() = default;

// Close runs before the delete because it is virtual: from the base destructor it would no longer
// reach the derived class. Once this returns 0 the object is gone and must not be touched.
int IZBHTTPSocket::Release() {
  int left = IZBRef::Release();
  if (left != 0) return left;
  Close();
  delete this;
  return 0;
}

bool IZBHTTPSocket::IsSSL() const {
  return false;
}

int IZBHTTPSocket::Close() {
  m_connected = false;
  return ZB_OK;
}

int IZBHTTPSocket::Connect(CZBSocketAddress&, CZBSocketAddress&, unsigned int) {
  return ZB_E_UNSUPPORTED;
}

int IZBHTTPSocket::Connect(const char*, const char*, const char*, unsigned int) {
  return ZB_E_UNSUPPORTED;
}

int IZBHTTPSocket::Accept(int, const char*, const char*, unsigned int) {
  return ZB_E_UNSUPPORTED;
}

int IZBHTTPSocket::Accept(unsigned long long, unsigned int) {
  return ZB_E_UNSUPPORTED;
}

// The timeout limits idle time, not the whole call: with 1000 ms, a peer that takes some bytes
// every 900 ms can keep it running far longer. When it gives up, the return value has room only
// for the error code, so the part already written is accounted for through data.Flush(sent).
int IZBHTTPSocket::Send(CZBString& data, unsigned int timeout) {
  const char* p = data.GetData();
  size_t left = data.GetLength();
  if (left == 0) return 0;
  CZBTimeout idle(timeout);
  size_t sent = 0;
  while (left > 0) {
    // The count comes back as an int, so one write must not exceed INT_MAX. With a 64-bit size_t,
    // 5368709120 bytes would go as two chunks of 2147483647 and one of 1073741826 if each were
    // taken whole.
    unsigned int chunk = left > static_cast<size_t>(INT_MAX) ? static_cast<unsigned int>(INT_MAX)
                                                             : static_cast<unsigned int>(left);
    int r = Send(p, chunk, timeout);
    if (r > 0) {
      p += r;
      sent += static_cast<size_t>(r);
      left -= static_cast<size_t>(r);
      idle.Update(0);
      continue;
    }
    if (r < 0 && r != ZB_E_TIMEOUT && r != ZB_E_PENDING) return r;
    // No progress. A zero timeout only writes what fits now; otherwise give
    // up once the socket has taken nothing for timeout ms.
    if (timeout == 0) {
      data.Flush(sent);
      return static_cast<int>(sent > static_cast<size_t>(INT_MAX) ? INT_MAX : sent);
    }
    if (idle.Check(0, false)) {
      data.Flush(sent);
      return ZB_E_TIMEOUT;
    }
  }
  data.Flush(sent);
  return static_cast<int>(sent > static_cast<size_t>(INT_MAX) ? INT_MAX : sent);
}

// Receives straight into the free space behind the buffer's content, and Add counts only bytes
// that really arrived. The buffer is not enlarged here: a full one gives 0, just like no data, so
// the caller must make room first.
int IZBHTTPSocket::Recv(CZBString& buffer, unsigned int timeout) {
  char* tail = buffer.GetTail();
  size_t room = buffer.GetSpace();
  if (!tail || room == 0) return 0;
  unsigned int size = room > static_cast<size_t>(INT_MAX) ? static_cast<unsigned int>(INT_MAX)
                                                          : static_cast<unsigned int>(room);
  int r = Recv(tail, size, timeout);
  if (r > 0) buffer.Add(static_cast<size_t>(r));
  return r;
}

// ---- IHTTPSocket: plain TCP ----

IHTTPSocket::IHTTPSocket(bool client) : IZBHTTPSocket(client), m_handle(INVALID_SOCKET) {}

IHTTPSocket::~IHTTPSocket() {
  if (m_handle != INVALID_SOCKET) CZBSocket::Close(m_handle);
}

// Both flags are false after a timeout or a failed wait, so callers can test them without looking
// at the result first.
int IHTTPSocket::WaitSocket(bool read, bool write, unsigned int timeout, bool* readable, bool* writable) {
  CZBSocketSET set(m_handle, read, write);
  int r = set.Wait(WaitMs(timeout));
  if (readable) *readable = r > 0 && set.CheckRecv(m_handle);
  if (writable) *writable = r > 0 && set.CheckSend(m_handle);
  return r;
}

int IHTTPSocket::Close() {
  if (m_handle != INVALID_SOCKET) {
    CZBSocket::Close(m_handle);
    // Resetting the handle makes a second Close harmless and keeps the destructor from closing a
    // number the system may have given to another socket by then.
    m_handle = INVALID_SOCKET;
  }
  m_connected = false;
  return ZB_OK;
}

void IHTTPSocket::ConnectFailed(int error, const char* what) {
  char address[ZB_ADDRSTRLEN];
  ZBSetErrorReason("connect to %s: %s", m_remote.ToString(address), what);
  ZBPrintf("Connect Error(%d) %s\n", error, ZBErrorReason());
}

// Can be called again to continue a pending connect: no answer leaves the handle open and gives
// ZB_E_PENDING for a zero timeout, ZB_E_TIMEOUT otherwise. A connect that failed closes the
// handle, so a new Connect is needed.
int IHTTPSocket::WaitConnect(unsigned int timeout) {
  ZBClearErrorReason();
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (m_connected) return ZB_OK;
  bool writable = false;
  int r = WaitSocket(false, true, timeout, nullptr, &writable);
  if (r < 0) {
    int err = CZBSocket::GetLastError();
    ConnectFailed(err, ZBSystemErrorText(err));
    Close();
    return ZB_E_TIMEOUT;
  }
  if (writable) {
    // Writable also means "the connect failed": the socket error tells.
    int err = CZBSocket::GetSocketError(m_handle);
    if (err != 0) {
      ConnectFailed(err, ZBSystemErrorText(err));
      Close();
      return ZB_E_FAILED;
    }
    m_connected = true;
    return ZB_OK;
  }
  if (timeout == 0) return ZB_E_PENDING;
  char address[ZB_ADDRSTRLEN];
  ZBSetErrorReason("connect to %s: no answer within %u ms", m_remote.ToString(address), timeout);
  return ZB_E_TIMEOUT;
}

int IHTTPSocket::Connect(CZBSocketAddress& local, CZBSocketAddress& peer, unsigned int timeout) {
  ZBClearErrorReason();
  if (m_handle != INVALID_SOCKET) return ZB_E_STATE;
  if (!peer.IsValid()) {
    ZBSetErrorReason("connect: no valid address to connect to");
    return ZB_E_BAD_ADDRESS;
  }
  m_remote = peer;
  // The local address takes the peer's family, since an IPv4 socket cannot connect to an IPv6
  // address or the reverse.
  local.Init(peer.GetFamily());
  ZBSOCKET s = CZBSocket::TCPOpen(local);
  if (s == INVALID_SOCKET) {
    int err = CZBSocket::GetLastError();
    ZB_TRACE("IHTTPSocket::Connect");
    char address[ZB_ADDRSTRLEN];
    ZBSetErrorReason("connect to %s: no socket: %s", m_remote.ToString(address), ZBSystemErrorText(err));
    return ZB_E_FAILED;
  }
  m_handle = s;
  // Set before connecting, because TCP agrees on its window scaling during the opening handshake.
  CZBSocket::SetBuffers(m_handle, kSocketBuffer, kSocketBuffer);
  if (CZBSocket::Connect(m_handle, peer) == 0) {
    m_connected = true;
    return ZB_OK;
  }
  // Fetched before anything else runs, as later socket calls may overwrite the last error.
  // Would-block is the normal answer of a non-blocking connect, not a failure.
  int err = CZBSocket::GetLastError();
  if (CZBSocket::IsWouldBlock(err)) return WaitConnect(timeout);
  ConnectFailed(err, ZBSystemErrorText(err));
  Close();
  return ZB_E_FAILED;
}

int IHTTPSocket::Connect(const char* url, const char*, const char*, unsigned int timeout) {
  // Parse sets the reason of an address that does not resolve.
  CZBSocketAddress peer;
  if (!peer.Parse(url)) return ZB_E_BAD_ADDRESS;
  CZBSocketAddress local(peer.GetFamily());
  return Connect(local, peer, timeout);
}

int IHTTPSocket::Accept(int, const char*, const char*, unsigned int) {
  return ZB_E_UNSUPPORTED;
}

// Takes over a native socket whose TCP connection already exists, so there is nothing to wait for.
// On success this object closes it; on an error it was not taken and remains the caller's.
int IHTTPSocket::Accept(unsigned long long socket, unsigned int) {
  if (m_client || m_handle != INVALID_SOCKET) return ZB_E_STATE;
  if (socket == INVALID_SOCKET) return ZB_E_INVALID_ARG;
  m_handle = socket;
  m_connected = true;
  return ZB_OK;
}

// May write less than length; the caller goes on from the returned count.
int IHTTPSocket::Send(const char* data, unsigned int length) {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (!data || length == 0) return 0;
  int n = CZBSocket::Send(m_handle, data, length);
  if (n >= 0) return n;
  return CZBSocket::IsWouldBlock(CZBSocket::GetLastError()) ? 0 : ZB_E_WRITE;
}

// The count runs across slice borders: with slices of 100 and 50 bytes, a result of 120 leaves the
// last 30 bytes of the second to send.
int IHTTPSocket::SendGather(const CZBSendSlice* slices, int count) {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (!slices || count <= 0) return 0;
  int n = CZBSocket::SendGather(m_handle, slices, count);
  if (n >= 0) return n;
  return CZBSocket::IsWouldBlock(CZBSocket::GetLastError()) ? 0 : ZB_E_WRITE;
}

int IHTTPSocket::Send(const char* data, unsigned int length, unsigned int timeout) {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  // Without a wait the write itself tells whether there is room.
  if (timeout == 0) return Send(data, length);
  // Only room to write ends the wait: waking on unread input as well would
  // spin while a peer that sends but does not read holds the buffer full.
  bool writable = false;
  int r = WaitSocket(false, true, timeout, nullptr, &writable);
  if (r < 0) {
    // A failed wait ends the connection, so later calls give ZB_E_STATE.
    Close();
    return r;
  }
  return writable ? Send(data, length) : 0;
}

// The system reports the peer's end as 0 bytes, which is turned into ZB_E_READ so that 0 can mean
// nothing has arrived yet.
int IHTTPSocket::Recv(char* buffer, unsigned int size) {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (!buffer || size == 0) return 0;
  int n = CZBSocket::Recv(m_handle, buffer, size);
  if (n > 0) return n;
  // Also rewritten when the read would merely block, so the flag has a meaning only right after
  // ZB_E_READ.
  m_orderlyEnd = n == 0;  // the peer closed; otherwise a reset or a failure
  if (n == 0) return ZB_E_READ;
  return CZBSocket::IsWouldBlock(CZBSocket::GetLastError()) ? 0 : ZB_E_READ;
}

int IHTTPSocket::Recv(char* buffer, unsigned int size, unsigned int timeout) {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (timeout == 0) return Recv(buffer, size);
  bool readable = false;
  int r = WaitSocket(true, false, timeout, &readable, nullptr);
  if (r < 0) return ZB_E_FAILED;
  // A closed peer makes the socket readable too, so its end is found by the read itself.
  return readable ? Recv(buffer, size) : 0;
}

bool IHTTPSocket::GetAddressL(CZBSocketAddress& address) {
  return m_handle != INVALID_SOCKET && address.SetSocketName(m_handle) == 0;
}

// An address given through SetPeer wins over the connection's own, but only while a handle is
// held; after Close both ways give false.
bool IHTTPSocket::GetAddressP(CZBSocketAddress& address) {
  if (m_proxyset && m_handle != INVALID_SOCKET) {
    address = m_proxypeer;
    return true;
  }
  return m_handle != INVALID_SOCKET && address.SetSocketPeer(m_handle) == 0;
}
