#include "REZevu/ZBSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>

#include "REZevu/ZBError.h"
#include "REZevu/ZBSocketAddress.h"

namespace {

// Native descriptors are small non-negative ints; anything else is no socket.
bool ToFd(ZBSOCKET socket, int* fd) {
  if (socket > static_cast<ZBSOCKET>(INT_MAX)) {
    errno = EBADF;
    return false;
  }
  *fd = static_cast<int>(socket);
  return true;
}

int SetInt(ZBSOCKET socket, int level, int name, int value) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? ZB_OK : ZB_E_FAILED;
}

// SIGPIPE is blocked on this thread for good (CZBPipe::HoldPipeSignal).
thread_local bool t_pipeSignalHeld = false;

// sendfile and splice have no MSG_NOSIGNAL: SIGPIPE is held off on this
// thread for the call, and one the call raised is taken back before the old
// mask returns. A thread that holds it off for good needs no mask calls.
class PipeSignalHold {
 public:
  PipeSignalHold() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    if (t_pipeSignalHeld) {
      sigemptyset(&m_old);  // taken back after EPIPE, as on a thread that had not blocked it
      m_released = true;
      return;
    }
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
  }
  ~PipeSignalHold() { Release(); }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

  // After EPIPE. A thread that blocks SIGPIPE itself finds it pending, as
  // after any write of its own.
  void TakeBack() {
    if (sigismember(&m_old, SIGPIPE)) return;
    timespec zero{};
    while (sigtimedwait(&m_pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Puts the old mask back (once); errno is kept.
  void Release() {
    if (m_released) return;
    m_released = true;
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    errno = err;
  }

 private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_released = false;
};

}  // namespace

ZBSOCKET CZBSocket::TCPOpen(CZBSocketAddress& local) {
  return TCPOpen(local, false);
}

ZBSOCKET CZBSocket::TCPOpen(CZBSocketAddress& local, bool reusePort) {
  if (!local.IsValid()) {
    errno = EINVAL;
    return INVALID_SOCKET;
  }
  int native = local.GetFamily() == ZB_AF_INET6 ? AF_INET6 : AF_INET;
  int fd = ::socket(native, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return INVALID_SOCKET;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (reusePort && SetReusePort(static_cast<ZBSOCKET>(fd)) != ZB_OK) {
    int err = errno;
    ::close(fd);
    errno = err;
    return INVALID_SOCKET;
  }
  if (native == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return INVALID_SOCKET;
  }
  if (::bind(fd, local.GetAddress(), local.GetLength()) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return INVALID_SOCKET;
  }
  local.SetSocketName(static_cast<ZBSOCKET>(fd));
  return static_cast<ZBSOCKET>(fd);
}

int CZBSocket::EnableBlock(ZBSOCKET socket, bool block) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return ZB_E_FAILED;
  flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 ? ZB_OK : ZB_E_FAILED;
}

int CZBSocket::Close(ZBSOCKET socket) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  // close() releases the descriptor even when it reports EINTR: never retry.
  return ::close(fd) == 0 || errno == EINTR ? ZB_OK : ZB_E_FAILED;
}

int CZBSocket::Shutdown(ZBSOCKET socket, int how) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  int native = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd, native) == 0 ? ZB_OK : ZB_E_FAILED;
}

int CZBSocket::Listen(ZBSOCKET socket, int backlog) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  return ::listen(fd, backlog) == 0 ? ZB_OK : ZB_E_FAILED;
}

ZBSOCKET CZBSocket::Accept(ZBSOCKET listen, CZBSocketAddress* peer) {
  int fd;
  if (!ToFd(listen, &fd)) return INVALID_SOCKET;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int s;
  do {
    s = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return INVALID_SOCKET;
  if (peer) peer->SetAddress(reinterpret_cast<sockaddr*>(&ss), len);
  return static_cast<ZBSOCKET>(s);
}

int CZBSocket::Connect(ZBSOCKET socket, const CZBSocketAddress& peer) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  if (!peer.IsValid()) {
    errno = EINVAL;
    return ZB_E_FAILED;
  }
  if (::connect(fd, peer.GetAddress(), peer.GetLength()) == 0) return 0;
  // An interrupted connect goes on in the background, as one in progress.
  if (errno == EINTR) errno = EINPROGRESS;
  return ZB_E_FAILED;
}

int CZBSocket::Send(ZBSOCKET socket, const void* data, size_t length) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  if (length > static_cast<size_t>(INT_MAX)) length = INT_MAX;
  ssize_t n;
  do {
    n = ::send(fd, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int CZBSocket::SendGather(ZBSOCKET socket, const CZBSendSlice* slices, int count) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  struct iovec iov[kMaxSendSlices];
  int n = 0;
  size_t total = 0;
  for (int i = 0; i < count && n < kMaxSendSlices && total < static_cast<size_t>(INT_MAX); ++i) {
    size_t length = std::min(slices[i].length, static_cast<size_t>(INT_MAX) - total);
    if (length == 0) continue;
    iov[n].iov_base = const_cast<void*>(slices[i].data);
    iov[n].iov_len = length;
    total += length;
    ++n;
  }
  if (n == 0) return 0;
  struct msghdr message = {};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<size_t>(n);
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return static_cast<int>(sent);
}

namespace {
int RecvWith(ZBSOCKET socket, void* buffer, size_t size, int flags) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, flags);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}
}  // namespace

int CZBSocket::Recv(ZBSOCKET socket, void* buffer, size_t size) {
  return RecvWith(socket, buffer, size, 0);
}

int CZBSocket::Peek(ZBSOCKET socket, void* buffer, size_t size) {
  return RecvWith(socket, buffer, size, MSG_PEEK);
}

int CZBSocket::SendFile(ZBSOCKET socket, int file, unsigned long long offset, size_t length) {
  // The most one sendfile call moves.
  constexpr size_t kMaxSend = 0x7ffff000;
  int fd;
  if (!ToFd(socket, &fd) || file < 0 || length == 0 ||
      offset > static_cast<unsigned long long>(std::numeric_limits<off_t>::max()))
    return ZB_E_INVALID_ARG;
  if (length > kMaxSend) length = kMaxSend;
  PipeSignalHold hold;
  off_t at = static_cast<off_t>(offset);
  ssize_t n;
  do {
    n = ::sendfile(fd, file, &at, length);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  int result;
  if (n > 0) {
    result = static_cast<int>(n);
  } else if (n == 0) {
    result = ZB_E_FAILED;  // nothing at offset: the file is shorter
  } else if (IsWouldBlock(err)) {
    result = 0;
  } else {
    result = ZB_E_WRITE;
    if (err == EPIPE) hold.TakeBack();
  }
  hold.Release();
  errno = err;
  return result;
}

int CZBSocket::SetBuffers(ZBSOCKET socket, int rcv, int snd) {
  int r = ZB_OK;
  if (rcv > 0 && SetInt(socket, SOL_SOCKET, SO_RCVBUF, rcv) != 0) r = ZB_E_FAILED;
  if (snd > 0 && SetInt(socket, SOL_SOCKET, SO_SNDBUF, snd) != 0) r = ZB_E_FAILED;
  return r;
}

int CZBSocket::SetKeepAlive(ZBSOCKET socket, bool enable, int idle, int interval, int count) {
  if (SetInt(socket, SOL_SOCKET, SO_KEEPALIVE, enable ? 1 : 0) != 0) return ZB_E_FAILED;
  if (!enable || idle <= 0) return 0;
  int r = SetInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  if (interval > 0 && SetInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, interval) != 0) r = ZB_E_FAILED;
  if (count > 0 && SetInt(socket, IPPROTO_TCP, TCP_KEEPCNT, count) != 0) r = ZB_E_FAILED;
  return r;
}

int CZBSocket::SetReusePort(ZBSOCKET socket) {
  if (SetInt(socket, SOL_SOCKET, SO_REUSEPORT, 1) == ZB_OK) return ZB_OK;
  int err = errno;
  ZBSetErrorReason("sharing a port (SO_REUSEPORT): %s", ZBSystemErrorText(err));
  errno = err;
  return ZB_E_FAILED;
}

int CZBSocket::SetNoDelay(ZBSOCKET socket, bool enable) {
  return SetInt(socket, IPPROTO_TCP, TCP_NODELAY, enable ? 1 : 0);
}

int CZBSocket::GetSocketError(ZBSOCKET socket) {
  int fd;
  if (!ToFd(socket, &fd)) return EBADF;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int CZBSocket::GetLastError() {
  return errno;
}

bool CZBSocket::IsWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EALREADY;
}

bool CZBSocket::IsOutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool CZBSocket::IsAcceptRetry(int error) {
  // Linux hands the pending connection's own network errors to accept: they
  // end that connection, not the listening socket.
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

int CZBSocket::MaxBacklog() {
  return SOMAXCONN > 511 ? SOMAXCONN : 511;
}

// ---- CZBPipe ----

CZBPipe::~CZBPipe() {
  Close();
}

int CZBPipe::Open(size_t capacity) {
  Close();
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return ZB_E_FAILED;
  m_read = fds[0];
  m_write = fds[1];
  if (capacity > static_cast<size_t>(INT_MAX)) capacity = INT_MAX;
  int size = ::fcntl(m_write, F_GETPIPE_SZ);
  if (size < 0 || static_cast<size_t>(size) < capacity) {
    if (::fcntl(m_write, F_SETPIPE_SZ, static_cast<int>(capacity)) < 0) {
      int err = errno;
      Close();
      errno = err;
      return ZB_E_FAILED;
    }
  }
  return ZB_OK;
}

void CZBPipe::HoldPipeSignal() {
  if (t_pipeSignalHeld) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  t_pipeSignalHeld = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

void CZBPipe::Close() {
  if (m_read >= 0) ::close(m_read);
  if (m_write >= 0) ::close(m_write);
  m_read = m_write = -1;
}

int CZBPipe::Fill(ZBSOCKET socket, size_t length) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  if (m_write < 0) {
    errno = EBADF;
    return ZB_E_FAILED;
  }
  if (length > static_cast<size_t>(INT_MAX)) length = INT_MAX;
  ssize_t n;
  do {
    n = ::splice(fd, nullptr, m_write, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return ZB_E_UNSUPPORTED;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ZB_E_FAILED;
  // splice stops at an urgent byte's mark for good, with the stream going on
  // behind it: it reports the close there (or, before the peer's close,
  // would-block with an empty pipe). A read steps over the mark, so when
  // bytes wait that splice will not move, the caller must read instead.
  int err = n == 0 ? 0 : errno;
  int inPipe = 0;
  if (n < 0 && (::ioctl(m_read, FIONREAD, &inPipe) != 0 || inPipe > 0)) {
    errno = err;
    return ZB_E_FAILED;  // a full pipe: would-block as it said
  }
  char c;
  ssize_t more;
  do {
    more = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (more < 0 && errno == EINTR);
  if (more > 0) {
    errno = EOPNOTSUPP;
    return ZB_E_UNSUPPORTED;
  }
  if (n == 0) return 0;
  errno = err;
  return ZB_E_FAILED;
}

int CZBPipe::Drain(ZBSOCKET socket, size_t length) {
  int fd;
  if (!ToFd(socket, &fd)) return ZB_E_FAILED;
  if (m_read < 0) {
    errno = EBADF;
    return ZB_E_FAILED;
  }
  if (length > static_cast<size_t>(INT_MAX)) length = INT_MAX;
  PipeSignalHold hold;
  ssize_t n;
  do {
    n = ::splice(m_read, nullptr, fd, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) hold.TakeBack();
  return n < 0 ? ZB_E_FAILED : static_cast<int>(n);
}
