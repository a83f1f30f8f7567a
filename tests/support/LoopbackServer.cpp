#include "LoopbackServer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TestNet.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#endif

namespace {

#ifdef _WIN32
using SockLen = int;
// Winsock handles are not inherited by programs the tests start unless asked.
int NewSocket(int family) {
  SOCKET s = ::socket(family, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
// Turns an int descriptor back into the type the socket calls take, so the code below reads the
// same on both platforms.
SOCKET H(int fd) {
  return static_cast<SOCKET>(fd);
}
#else
using SockLen = socklen_t;
// SOCK_CLOEXEC takes effect at creation, so a child started by another thread cannot inherit the
// socket in between.
int NewSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int H(int fd) {
  return fd;
}
#endif

SockLen LoopbackAddress(int family, unsigned short port, sockaddr_storage* ss) {
  memset(ss, 0, sizeof(*ss));
  // Both constants count as IPv6 because they can differ: the library's is 23, while AF_INET6 is
  // 10 on Linux. Any other family falls through to IPv4.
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
  if (fd < 0) return false;
  // Zeroed first, because callers compare these addresses as raw bytes.
  sockaddr_storage a{}, b{};
  SockLen al = sizeof(a), bl = sizeof(b);
  // A listening socket has a local address but no peer, so getpeername fails and it is left out.
  if (getsockname(H(fd), reinterpret_cast<sockaddr*>(&a), &al) != 0 ||
      getpeername(H(fd), reinterpret_cast<sockaddr*>(&b), &bl) != 0)
    return false;
  local->assign(reinterpret_cast<const char*>(&a), al);
  peer->assign(reinterpret_cast<const char*>(&b), bl);
  return true;
}

#ifdef _WIN32
// The open sockets of this process. Windows has no list of a process's
// sockets, but handle values are multiples of 4 handed out lowest free
// first, so the open ones sit below a few times the handle count; the
// library's own poll and wake objects are sockets too.
std::vector<int> OpenSockets() {
  std::vector<int> out;
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return out;
  // With 100 open handles the scan ends at 4 * (200 + 256) = 1824.
  const int last = static_cast<int>(4 * (2 * count + 256));
  for (int fd = 4; fd <= last; fd += 4) {
    int type = 0;
    // SO_TYPE can be read only from a socket, which filters out handles of files, threads and
    // events.
    if (SockGetOpt(fd, SOL_SOCKET, SO_TYPE, &type) == 0) out.push_back(fd);
  }
  return out;
}
#endif

}  // namespace

unsigned short FreePort(int family) {
  const bool v6 = family == ZB_AF_INET6 || family == AF_INET6;
  // Closed again on return, which frees the port for the server under test.
  ScopedFd fd(NewSocket(v6 ? AF_INET6 : AF_INET));
  if (!fd.IsValid()) return 0;
  // The wildcard address with port 0: the port handed out is bound nowhere.
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  ss.ss_family = v6 ? AF_INET6 : AF_INET;
  SockLen len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(H(fd.Get()), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  if (::getsockname(H(fd.Get()), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Release empties other before Reset closes the old socket, so a descriptor never has two
  // owners.
  if (this != &other) Reset(other.Release());
  return *this;
}

int ScopedFd::Release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

// fd must not be the descriptor already held: it would be closed and its number kept.
void ScopedFd::Reset(int fd) {
  if (m_fd >= 0) SockClose(m_fd);
  m_fd = fd;
}

LoopbackServer::LoopbackServer(int family, int backlog) : m_family(family) {
  sockaddr_storage ss;
  SockLen len = LoopbackAddress(family, 0, &ss);
  ScopedFd fd(NewSocket(ss.ss_family));
  // Each early return leaves m_listen invalid and the port 0, so callers learn of a failure from
  // IsOpen.
  if (!fd.IsValid()) return;
  if (::bind(H(fd.Get()), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
  if (::listen(H(fd.Get()), backlog) != 0) return;
  sockaddr_storage bound;
  SockLen blen = sizeof(bound);
  if (getsockname(H(fd.Get()), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return;
  m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Taken over last, so IsOpen is true only once the port is known.
  m_listen = std::move(fd);
}

std::string LoopbackServer::Address() const {
  std::string host = (m_family == ZB_AF_INET6 || m_family == AF_INET6) ? "[::1]" : "127.0.0.1";
  return host + ":" + std::to_string(m_port);
}

int LoopbackServer::Accept(int timeoutMs) {
  if (!IsOpen() || !WaitReadable(m_listen.Get(), timeoutMs)) return -1;
#ifdef _WIN32
  SOCKET s = ::accept(H(m_listen.Get()), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return ::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

int LoopbackServer::ConnectTo(unsigned short port, int family) {
  sockaddr_storage ss;
  SockLen len = LoopbackAddress(family, port, &ss);
  ScopedFd fd(NewSocket(ss.ss_family));
  if (!fd.IsValid()) return -1;
  if (::connect(H(fd.Get()), reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  // Release hands the descriptor to the caller; on the failure paths above, ScopedFd closes it.
  return fd.Release();
}

int LoopbackServer::ConnectToAddress(const char* address, unsigned short port) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  SockLen len;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return -1;
  }
  ScopedFd fd(NewSocket(ss.ss_family));
  if (!fd.IsValid()) return -1;
  if (::connect(H(fd.Get()), reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  return fd.Release();
}

bool LoopbackServer::SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A send may accept only part of the data, so the next one starts at done.
    long n = SockSend(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string LoopbackServer::RecvCount(int fd, size_t count, int timeoutMs) {
  std::string out;
  char buf[65536];
  // The timeout starts afresh for each piece, so a slow but steady peer can take longer than
  // timeoutMs in total.
  while (out.size() < count && WaitReadable(fd, timeoutMs)) {
    // Asks for no more than is missing, so bytes after count stay in the socket. For 70000 bytes
    // the first request is 65536; if that is filled, the next is 4464.
    size_t want = count - out.size() < sizeof(buf) ? count - out.size() : sizeof(buf);
    long n = SockRecv(fd, buf, want);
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
    long n = SockRecv(fd, &c, 1);
    if (n <= 0) break;
    out.push_back(c);
  }
  return out;
}

bool LoopbackServer::WaitReadable(int fd, int timeoutMs) {
  return SockPoll(fd, POLLIN, timeoutMs) > 0;
}

bool LoopbackServer::WaitPeerClosed(int fd, int timeoutMs) {
  char buf[4096];
  while (WaitReadable(fd, timeoutMs)) {
    // Data still queued is read and dropped until the stream ends. A receive error, such as a
    // reset, counts as closed too.
    if (SockRecv(fd, buf, sizeof(buf)) <= 0) return true;
  }
  return false;
}

void LoopbackServer::SetBuffers(int fd, int rcv, int snd) {
  if (rcv > 0) SockSetOpt(fd, SOL_SOCKET, SO_RCVBUF, rcv);
  if (snd > 0) SockSetOpt(fd, SOL_SOCKET, SO_SNDBUF, snd);
}

void LoopbackServer::CloseReset(int fd) {
  // Linger switched on with zero seconds makes the close drop unsent data and reset the
  // connection.
  linger lg{1, 0};
  setsockopt(H(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg));
  SockClose(fd);
}

bool LoopbackServer::IsOpenFd(unsigned long long fd) {
#ifdef _WIN32
  DWORD flags;
  return fd != 0 && fd <= 0x7fffffffULL &&
         GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd)), &flags) != 0;
#else
  // The range is checked before the cast, which would otherwise turn 0x100000003 into descriptor
  // 3.
  return fd <= 0x7fffffffULL && fcntl(static_cast<int>(fd), F_GETFD) != -1;
#endif
}

int LoopbackServer::PeerFd(int fd) {
  std::string local, peer;
  if (!Addresses(fd, &local, &peer)) return -1;
  // The two ends of a connection hold the same addresses swapped: if fd runs from port 5000 to
  // 6000, its peer runs from 6000 to 5000.
  auto isPeer = [&](int other) {
    std::string otherLocal, otherPeer;
    return other != fd && Addresses(other, &otherLocal, &otherPeer) && otherLocal == peer &&
           otherPeer == local;
  };
#ifdef _WIN32
  for (int other : OpenSockets())
    if (isPeer(other)) return other;
  return -1;
#else
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; the other names are descriptor numbers.
    if (e->d_name[0] == '.') continue;
    int other = std::atoi(e->d_name);
    if (isPeer(other)) {
      found = other;
      break;
    }
  }
  closedir(dir);
  return found;
#endif
}

std::string LoopbackServer::ConnectionOf(int fd) {
  std::string local, peer;
  return Addresses(fd, &local, &peer) ? local + peer : std::string();
}

int LoopbackServer::FdCount() {
#ifdef _WIN32
  return static_cast<int>(OpenSockets().size());
#else
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
#endif
}
