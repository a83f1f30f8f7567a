#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

socklen_t LoopbackAddress(int family, unsigned short port, sockaddr_storage* ss) {
  memset(ss, 0, sizeof(*ss));
  if (family == ZB_AF_INET6 || family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  auto* in = reinterpret_cast<sockaddr_in*>(ss);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

// The local and peer addresses of fd as bytes; false when it is no
// connected socket.
bool Addresses(int fd, std::string* local, std::string* peer) {
  sockaddr_storage a{}, b{};
  socklen_t al = sizeof(a), bl = sizeof(b);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bl) != 0)
    return false;
  local->assign(reinterpret_cast<const char*>(&a), al);
  peer->assign(reinterpret_cast<const char*>(&b), bl);
  return true;
}

}  // namespace

unsigned short FreePort(int family) {
  const bool v6 = family == ZB_AF_INET6 || family == AF_INET6;
  ScopedFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) return 0;
  // The wildcard address with port 0: the port handed out is bound nowhere.
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  ss.ss_family = v6 ? AF_INET6 : AF_INET;
  socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int ScopedFd::Release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

void ScopedFd::Reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

LoopbackServer::LoopbackServer(int family, int backlog) : m_family(family) {
  sockaddr_storage ss;
  socklen_t len = LoopbackAddress(family, 0, &ss);
  ScopedFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) return;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
  if (::listen(fd.Get(), backlog) != 0) return;
  sockaddr_storage bound;
  socklen_t blen = sizeof(bound);
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return;
  m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  m_listen = std::move(fd);
}

std::string LoopbackServer::Address() const {
  std::string host = (m_family == ZB_AF_INET6 || m_family == AF_INET6) ? "[::1]" : "127.0.0.1";
  return host + ":" + std::to_string(m_port);
}

int LoopbackServer::Accept(int timeoutMs) {
  if (!IsOpen() || !WaitReadable(m_listen.Get(), timeoutMs)) return -1;
  return ::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC);
}

int LoopbackServer::ConnectTo(unsigned short port, int family) {
  sockaddr_storage ss;
  socklen_t len = LoopbackAddress(family, port, &ss);
  ScopedFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) return -1;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  return fd.Release();
}

bool LoopbackServer::SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string LoopbackServer::RecvCount(int fd, size_t count, int timeoutMs) {
  std::string out;
  char buf[65536];
  while (out.size() < count && WaitReadable(fd, timeoutMs)) {
    size_t want = count - out.size() < sizeof(buf) ? count - out.size() : sizeof(buf);
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string LoopbackServer::RecvUntil(int fd, const std::string& needle, int timeoutMs) {
  std::string out;
  char c;
  // Byte by byte so nothing after the needle is consumed.
  while (out.find(needle) == std::string::npos && WaitReadable(fd, timeoutMs)) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.push_back(c);
  }
  return out;
}

bool LoopbackServer::WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool LoopbackServer::WaitPeerClosed(int fd, int timeoutMs) {
  char buf[4096];
  while (WaitReadable(fd, timeoutMs)) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
  return false;
}

void LoopbackServer::SetBuffers(int fd, int rcv, int snd) {
  if (rcv > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  if (snd > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd));
}

void LoopbackServer::CloseReset(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(fd);
}

bool LoopbackServer::IsOpenFd(unsigned long long fd) {
  return fd <= 0x7fffffffULL && fcntl(static_cast<int>(fd), F_GETFD) != -1;
}

int LoopbackServer::PeerFd(int fd) {
  std::string local, peer;
  if (!Addresses(fd, &local, &peer)) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int other = std::atoi(e->d_name);
    std::string otherLocal, otherPeer;
    if (other != fd && Addresses(other, &otherLocal, &otherPeer) && otherLocal == peer &&
        otherPeer == local) {
      found = other;
      break;
    }
  }
  closedir(dir);
  return found;
}

std::string LoopbackServer::ConnectionOf(int fd) {
  std::string local, peer;
  return Addresses(fd, &local, &peer) ? local + peer : std::string();
}

int LoopbackServer::FdCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}
