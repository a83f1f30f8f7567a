/*
 * Wraps Winsock and POSIX socket calls behind int descriptors and uniform results, with -1 for
 * failure. Handle and FromHandle convert at the boundary, and the send, receive and poll wrappers
 * repeat a call that a signal interrupted. Connected pairs are built from a one-shot loopback
 * listener: LoopbackListener opens it, then AcceptPair connects, accepts and closes it.
 * NoNewSockets changes process-wide state in its constructor and restores it in its destructor.
 */
#include "TestNet.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#endif

namespace {

#ifdef _WIN32
SOCKET Handle(int fd) {
  return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
}
#else
int Handle(int fd) {
  return fd;
}
#endif

// The parameter takes whatever type Handle returns, SOCKET on Windows and int elsewhere, so
// callers need no platform branch.
int FromHandle(decltype(Handle(0)) s) {
#ifdef _WIN32
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return s;
#endif
}

// Reads the thread's last socket error, so it must run straight after the failed call, before
// another call can overwrite it.
bool Interrupted() {
#ifdef _WIN32
  return WSAGetLastError() == WSAEINTR;
#else
  return errno == EINTR;
#endif
}

// A listener on 127.0.0.1 at a port of the system's choice, its address in
// addr; -1 on failure.
int LoopbackListener(sockaddr_in* addr) {
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int listener = FromHandle(::socket(AF_INET, SOCK_STREAM, 0));
  if (listener < 0) return -1;
  socklen_t len = sizeof(*addr);
  // The zeroed address asks bind for port 0, which makes the system pick a free port; getsockname
  // then writes the real one into addr for the client to connect to.
  if (::bind(Handle(listener), reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0 ||
      ::listen(Handle(listener), 1) != 0 ||
      ::getsockname(Handle(listener), reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    SockClose(listener);
    return -1;
  }
  return listener;
}

// Connects client to listener (at addr) and accepts it: fds = {client, its
// peer}. Closes the listener, and the client on failure; a -1 on either
// side fails.
bool AcceptPair(int listener, const sockaddr_in* addr, int client, int fds[2]) {
  // One thread can connect and then accept, because the system completes the handshake through the
  // listener's backlog before accept is called.
  bool ok = listener >= 0 && client >= 0 &&
            ::connect(Handle(client), reinterpret_cast<const sockaddr*>(addr), sizeof(*addr)) == 0;
  int server = ok ? FromHandle(::accept(Handle(listener), nullptr, nullptr)) : -1;
  SockClose(listener);
  if (server < 0) {
    SockClose(client);
    return false;
  }
  fds[0] = client;
  fds[1] = server;
  return true;
}

}  // namespace

int SockClose(int fd) {
  if (fd < 0) return -1;
#ifdef _WIN32
  return ::closesocket(Handle(fd)) == 0 ? 0 : -1;
#else
  return ::close(fd);
#endif
}

long SockSend(int fd, const void* data, size_t n, int flags) {
  long r;
  do {
#ifdef _WIN32
    r = ::send(Handle(fd), static_cast<const char*>(data), static_cast<int>(n), flags);
#else
    // The result may be less than n; the loop repeats only failed, interrupted calls and does not
    // send the remainder.
    r = static_cast<long>(::send(fd, data, n, flags | MSG_NOSIGNAL));
#endif
  } while (r < 0 && Interrupted());
  return r;
}

long SockRecv(int fd, void* data, size_t n, int flags) {
  long r;
  do {
#ifdef _WIN32
    r = ::recv(Handle(fd), static_cast<char*>(data), static_cast<int>(n), flags);
#else
    r = static_cast<long>(::recv(fd, data, n, flags));
#endif
  } while (r < 0 && Interrupted());
  return r;
}

int SockShutdown(int fd, int how) {
  return ::shutdown(Handle(fd), how) == 0 ? 0 : -1;
}

int SockPoll(int fd, short events, int timeoutMs) {
  pollfd p{};
  p.fd = Handle(fd);
  p.events = events;
  int n;
  do {
#ifdef _WIN32
    n = ::WSAPoll(&p, 1, timeoutMs);
#else
    n = ::poll(&p, 1, timeoutMs);
#endif
  } while (n < 0 && Interrupted());
  if (n < 0) return -1;
  // revents can also hold POLLERR, POLLHUP or POLLNVAL, which poll reports without being asked.
  return n == 0 ? 0 : p.revents;
}

bool SockSetNonBlocking(int fd, bool on) {
#ifdef _WIN32
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(Handle(fd), FIONBIO, &mode) == 0;
#else
  // Reads the current flags first so that only O_NONBLOCK changes and the other status flags
  // survive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
#endif
}

int SockSetOpt(int fd, int level, int name, int value) {
#ifdef _WIN32
  return ::setsockopt(Handle(fd), level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0
             ? 0
             : -1;
#else
  return ::setsockopt(fd, level, name, &value, sizeof(value));
#endif
}

int SockGetOpt(int fd, int level, int name, int* value) {
  *value = 0;
#ifdef _WIN32
  int len = sizeof(*value);
  return ::getsockopt(Handle(fd), level, name, reinterpret_cast<char*>(value), &len) == 0 ? 0 : -1;
#else
  socklen_t len = sizeof(*value);
  return ::getsockopt(fd, level, name, value, &len);
#endif
}

int SockLastError() {
#ifdef _WIN32
  return ::WSAGetLastError();
#else
  return errno;
#endif
}

bool SockWouldBlock(int err) {
#ifdef _WIN32
  return err == WSAEWOULDBLOCK;
#else
  // POSIX lets these two codes differ, so both are tested.
  return err == EAGAIN || err == EWOULDBLOCK;
#endif
}

bool SockPair(int fds[2]) {
  // AcceptPair fills fds only on success, so after a failure both entries are still -1.
  fds[0] = fds[1] = -1;
  sockaddr_in addr{};
  int listener = LoopbackListener(&addr);
  int client = listener >= 0 ? FromHandle(::socket(AF_INET, SOCK_STREAM, 0)) : -1;
  return AcceptPair(listener, &addr, client, fds);
}

bool SockPairReusing(int reuse, int fds[2]) {
  fds[0] = fds[1] = -1;
#ifdef _WIN32
  sockaddr_in addr{};
  // Opened before reuse is closed, so that the listener cannot take the freed number itself.
  int listener = LoopbackListener(&addr);
  bool ok = listener >= 0;
  SockClose(reuse);
  // Another thread may hold the freed value for a moment (the library's
  // waits make events): sockets that got a lower value are kept until the
  // number comes back, higher ones are closed and tried again.
  int client = -1;
  std::vector<int> lower;
  for (int attempt = 0; ok && client != reuse && attempt < 1000; ++attempt) {
    int s = FromHandle(::socket(AF_INET, SOCK_STREAM, 0));
    if (s == reuse || s < 0) {
      client = s;
      break;
    }
    // With reuse at 100, a socket numbered 96 stays open so that it is not handed out again, while
    // 104 is closed before the next try.
    if (s < reuse) {
      lower.push_back(s);
    } else {
      SockClose(s);
      std::this_thread::yield();
    }
  }
  for (int s : lower) SockClose(s);
  if (client != reuse) {
    SockClose(client);
    client = -1;
  }
  return AcceptPair(listener, &addr, client, fds);
#else
  int pair[2];
  if (!SockPair(pair)) return false;
  // dup2 closes reuse and installs the new socket in one step, so no other thread can take the
  // number in between. The connection outlives the close of pair[0] because reuse now refers to it
  // too.
  bool ok = ::dup2(pair[0], reuse) == reuse;
  ::close(pair[0]);
  if (!ok) {
    ::close(pair[1]);
    return false;
  }
  fds[0] = reuse;
  fds[1] = pair[1];
  return true;
#endif
}

NoNewSockets::NoNewSockets() {
#ifdef _WIN32
  m_active = ::WSACleanup() == 0;
#else
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return;
  // dup returns the lowest free descriptor, which is closed again at once and serves only as a
  // number. It needs descriptor 0 open; otherwise the object stays inactive.
  int lowest = ::dup(0);
  if (lowest < 0) return;
  ::close(lowest);
  m_oldLimit = static_cast<unsigned long long>(old.rlim_cur);
  rlimit low = old;
  // The limit is one above the highest descriptor allowed. With 0 to 6 open, dup gives 7, and a
  // limit of 7 refuses descriptor 7 and up. Closing a lower one meanwhile would free a slot.
  low.rlim_cur = static_cast<rlim_t>(lowest);
  m_active = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
#endif
}

NoNewSockets::~NoNewSockets() {
  // An inactive object changed nothing, so there is nothing to restore.
  if (!m_active) return;
#ifdef _WIN32
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
#else
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Only the soft limit was lowered, so it alone is put back, and the hard limit just read is
  // kept.
  old.rlim_cur = static_cast<rlim_t>(m_oldLimit);
  ::setrlimit(RLIMIT_NOFILE, &old);
#endif
}

// Replaces an existing value. An empty value removes the variable on Windows but leaves it defined
// and empty elsewhere.
void SetEnvVar(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

void UnsetEnvVar(const char* name) {
#ifdef _WIN32
  // An empty value removes the variable.
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}
