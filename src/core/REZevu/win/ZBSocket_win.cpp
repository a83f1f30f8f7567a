// Winsock first: the other Windows headers build on it.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <mstcpip.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "ZBPoll_win.h"

// Winsock sockets. Errors are WSAGetLastError() codes; the checks below read
// them as the POSIX build reads errno, so callers see the same results.
// Handles are inherited by no child: WSA_FLAG_NO_HANDLE_INHERIT.

namespace {

SOCKET ToNative(ZBSOCKET socket) {
  return static_cast<SOCKET>(socket);
}

int SetInt(ZBSOCKET socket, int level, int name, int value) {
  return ::setsockopt(ToNative(socket), level, name, reinterpret_cast<const char*>(&value), sizeof(value)) ==
                 0
             ? 0
             : -1;
}

int NonBlocking(SOCKET s, bool on) {
  u_long value = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &value) == 0 ? 0 : -1;
}

}  // namespace

ZBSOCKET CZBSocket::TCPOpen(CZBSocketAddress& local) {
  return TCPOpen(local, false);
}

ZBSOCKET CZBSocket::TCPOpen(CZBSocketAddress& local, bool reusePort) {
  if (reusePort) {
    SetReusePort(INVALID_SOCKET);
    WSASetLastError(WSAEOPNOTSUPP);
    return INVALID_SOCKET;
  }
  if (!local.IsValid()) {
    WSASetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  int native = local.GetFamily() == ZB_AF_INET6 ? AF_INET6 : AF_INET;
  SOCKET s = ::WSASocketW(native, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  auto fail = [s]() {
    int err = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(err);
    return static_cast<ZBSOCKET>(INVALID_SOCKET);
  };
  // Exclusive use of the address: Winsock's SO_REUSEADDR would let a second
  // listener take a port that is in use, which the POSIX option never does.
  // A port left in TIME_WAIT can be bound again on Windows without it.
  int one = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof(one)) !=
      0) {
    const int err = WSAGetLastError();
    ZBSetErrorReason("exclusive use of the address refused: %s", ZBSystemErrorText(err));
    ZBPrintf("TCPOpen: SO_EXCLUSIVEADDRUSE failed(%d): %s\n", err, ZBSystemErrorText(err));
    WSASetLastError(err);
    return fail();
  }
  if (native == AF_INET6 &&
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof(one)) != 0)
    return fail();
  if (NonBlocking(s, true) != 0) return fail();
  if (::bind(s, local.GetAddress(), static_cast<int>(local.GetLength())) != 0) return fail();
  local.SetSocketName(static_cast<ZBSOCKET>(s));
  return static_cast<ZBSOCKET>(s);
}

int CZBSocket::EnableBlock(ZBSOCKET socket, bool block) {
  return NonBlocking(ToNative(socket), !block);
}

// Through the poll sets: a closed socket leaves every set at once.
int CZBSocket::Close(ZBSOCKET socket) {
  if (socket == INVALID_SOCKET || socket > static_cast<ZBSOCKET>(INT_MAX))
    return ::closesocket(ToNative(socket)) == 0 ? 0 : -1;
  return zbwin::Close(static_cast<int>(socket)) == 0 ? 0 : -1;
}

int CZBSocket::Shutdown(ZBSOCKET socket, int how) {
  int native = how == 0 ? SD_RECEIVE : how == 1 ? SD_SEND : SD_BOTH;
  return ::shutdown(ToNative(socket), native) == 0 ? 0 : -1;
}

int CZBSocket::Listen(ZBSOCKET socket, int backlog) {
  return ::listen(ToNative(socket), backlog) == 0 ? 0 : -1;
}

ZBSOCKET CZBSocket::Accept(ZBSOCKET listen, CZBSocketAddress* peer) {
  sockaddr_storage ss{};
  int len = sizeof(ss);
  SOCKET s;
  do {
    s = ::accept(ToNative(listen), reinterpret_cast<sockaddr*>(&ss), &len);
  } while (s == INVALID_SOCKET && WSAGetLastError() == WSAEINTR);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  // An accepted socket takes the listener's non-blocking mode; say so anyway,
  // and keep it from child processes.
  if (NonBlocking(s, true) != 0) {
    int err = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(err);
    return INVALID_SOCKET;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (peer) peer->SetAddress(reinterpret_cast<sockaddr*>(&ss), static_cast<size_t>(len));
  return static_cast<ZBSOCKET>(s);
}

int CZBSocket::Connect(ZBSOCKET socket, const CZBSocketAddress& peer) {
  if (!peer.IsValid()) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  if (::connect(ToNative(socket), peer.GetAddress(), static_cast<int>(peer.GetLength())) == 0) return 0;
  return -1;
}

int CZBSocket::Send(ZBSOCKET socket, const void* data, size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) length = INT_MAX;
  int n;
  do {
    n = ::send(ToNative(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
  } while (n < 0 && WSAGetLastError() == WSAEINTR);
  return n;
}

int CZBSocket::SendGather(ZBSOCKET socket, const CZBSendSlice* slices, int count) {
  WSABUF buffers[kMaxSendSlices];
  DWORD n = 0;
  size_t total = 0;
  for (int i = 0; i < count && n < kMaxSendSlices && total < static_cast<size_t>(INT_MAX); ++i) {
    size_t length = std::min(slices[i].length, static_cast<size_t>(INT_MAX) - total);
    if (length == 0) continue;
    buffers[n].buf = static_cast<char*>(const_cast<void*>(slices[i].data));
    buffers[n].len = static_cast<ULONG>(length);
    total += length;
    ++n;
  }
  if (n == 0) return 0;
  DWORD sent = 0;
  int r;
  do {
    r = ::WSASend(ToNative(socket), buffers, n, &sent, 0, nullptr, nullptr);
  } while (r != 0 && WSAGetLastError() == WSAEINTR);
  return r == 0 ? static_cast<int>(sent) : -1;
}

namespace {
int RecvWith(ZBSOCKET socket, void* buffer, size_t size, int flags) {
  if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
  int n;
  do {
    n = ::recv(ToNative(socket), static_cast<char*>(buffer), static_cast<int>(size), flags);
  } while (n < 0 && WSAGetLastError() == WSAEINTR);
  // A reset peer reads as a closed one with an error, as on POSIX.
  return n;
}
}  // namespace

int CZBSocket::Recv(ZBSOCKET socket, void* buffer, size_t size) {
  return RecvWith(socket, buffer, size, 0);
}

int CZBSocket::Peek(ZBSOCKET socket, void* buffer, size_t size) {
  return RecvWith(socket, buffer, size, MSG_PEEK);
}

// A read and send loop: positioned reads (ReadFile at an offset) of up to
// 64 KiB, each sent as far as the socket takes it. Winsock has no SIGPIPE.
// A synchronous handle's file pointer moves with a positioned read, so it is
// put back before the call returns.
int CZBSocket::SendFile(ZBSOCKET socket, int file, unsigned long long offset, size_t length) {
  constexpr size_t kMaxSend = 0x7ffff000;
  constexpr size_t kChunk = 64 * 1024;
  // Offsets past the largest file position are refused, as on POSIX.
  if (socket == INVALID_SOCKET || file < 0 || length == 0 ||
      offset > static_cast<unsigned long long>(LLONG_MAX))
    return ZB_E_INVALID_ARG;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(file));
  if (h == INVALID_HANDLE_VALUE) return ZB_E_INVALID_ARG;
  if (length > kMaxSend) length = kMaxSend;
  LARGE_INTEGER zero{}, position{};
  const bool restore = SetFilePointerEx(h, zero, &position, FILE_CURRENT) != 0;
  std::vector<char> buffer;
  try {
    buffer.resize(length < kChunk ? length : kChunk);
  } catch (const std::bad_alloc&) {
    WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    return ZB_E_WRITE;
  }
  size_t sent = 0;
  int result = 0;
  while (sent < length) {
    OVERLAPPED at{};
    const unsigned long long from = offset + sent;
    at.Offset = static_cast<DWORD>(from & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const size_t want = length - sent < buffer.size() ? length - sent : buffer.size();
    DWORD got = 0;
    if (!ReadFile(h, buffer.data(), static_cast<DWORD>(want), &got, &at) &&
        GetLastError() != ERROR_HANDLE_EOF) {
      WSASetLastError(WSAEINVAL);
      result = sent > 0 ? 0 : ZB_E_WRITE;
      break;
    }
    if (got == 0) {
      if (sent == 0) result = ZB_E_FAILED;  // nothing at offset: the file is shorter
      break;
    }
    int n = Send(socket, buffer.data(), got);
    if (n < 0) {
      int err = WSAGetLastError();
      if (!IsWouldBlock(err) && sent == 0) result = ZB_E_WRITE;
      WSASetLastError(err);
      break;
    }
    sent += static_cast<size_t>(n);
    if (static_cast<DWORD>(n) < got) break;  // the socket is full
  }
  if (restore) SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (result < 0) return result;
  return static_cast<int>(sent);
}

int CZBSocket::SetBuffers(ZBSOCKET socket, int rcv, int snd) {
  int r = 0;
  if (rcv > 0 && SetInt(socket, SOL_SOCKET, SO_RCVBUF, rcv) != 0) r = -1;
  if (snd > 0 && SetInt(socket, SOL_SOCKET, SO_SNDBUF, snd) != 0) r = -1;
  return r;
}

int CZBSocket::SetKeepAlive(ZBSOCKET socket, bool enable, int idle, int interval, int count) {
  if (SetInt(socket, SOL_SOCKET, SO_KEEPALIVE, enable ? 1 : 0) != 0) return -1;
  if (!enable || idle <= 0) return 0;
  // One call sets idle time and interval, in milliseconds; the probe count
  // is the system's (ten) where TCP_KEEPCNT is not there.
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(idle) * 1000u;
  ka.keepaliveinterval = static_cast<ULONG>(interval > 0 ? interval : 1) * 1000u;
  DWORD returned = 0;
  if (::WSAIoctl(ToNative(socket), SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
    return -1;
#ifdef TCP_KEEPCNT
  if (count > 0) SetInt(socket, IPPROTO_TCP, TCP_KEEPCNT, count);
#else
  (void)count;
#endif
  return 0;
}

int CZBSocket::SetReusePort(ZBSOCKET) {
  ZBSetErrorReason("sharing a port between listening sockets (SO_REUSEPORT) is not available on Windows");
  return ZB_E_UNSUPPORTED;
}

int CZBSocket::SetNoDelay(ZBSOCKET socket, bool enable) {
  return SetInt(socket, IPPROTO_TCP, TCP_NODELAY, enable ? 1 : 0);
}

int CZBSocket::GetSocketError(ZBSOCKET socket) {
  int err = 0;
  int len = sizeof(err);
  if (::getsockopt(ToNative(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return WSAGetLastError();
  return err;
}

int CZBSocket::GetLastError() {
  return WSAGetLastError();
}

bool CZBSocket::IsWouldBlock(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY;
}

bool CZBSocket::IsOutOfResources(int error) {
  return error == WSAEMFILE || error == WSAENOBUFS || error == WSA_NOT_ENOUGH_MEMORY;
}

bool CZBSocket::IsAcceptRetry(int error) {
  return error == WSAECONNABORTED || error == WSAECONNRESET || error == WSAEINTR || error == WSAENETDOWN ||
         error == WSAEHOSTUNREACH || error == WSAENETUNREACH || error == WSAETIMEDOUT;
}

int CZBSocket::MaxBacklog() {
  // SOMAXCONN asks Winsock for its own maximum; the value itself is huge.
  return 511;
}

// Winsock cannot move bytes from socket to socket in the kernel: callers
// copy.
CZBPipe::~CZBPipe() {
  Close();
}

int CZBPipe::Open(size_t) {
  WSASetLastError(WSAEOPNOTSUPP);
  return ZB_E_UNSUPPORTED;
}

void CZBPipe::Close() {
  m_read = m_write = -1;
}

void CZBPipe::HoldPipeSignal() {}  // Winsock has no SIGPIPE

int CZBPipe::Fill(ZBSOCKET, size_t) {
  WSASetLastError(WSAEOPNOTSUPP);
  return ZB_E_FAILED;
}

int CZBPipe::Drain(ZBSOCKET, size_t) {
  WSASetLastError(WSAEOPNOTSUPP);
  return ZB_E_FAILED;
}
