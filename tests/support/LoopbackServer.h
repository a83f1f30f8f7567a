// Test fixture: a TCP listener on the loopback address (127.0.0.1 or ::1)
// bound to port 0, plus raw socket helpers (TestNet.h) for the peer side of
// a test (a free port, connect, send, receive with a bound, descriptor
// counting for leak checks). "Descriptor" means a socket handle on Windows.
// It does not use the library, so a fault under test cannot hide in it.
// One thread at a time per object; the statics are thread-safe.
#pragma once

#include <string>

#include "REZevu/ZBDefine.h"

// Owns one socket; closes it on destruction.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& other) noexcept : m_fd(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int Get() const { return m_fd; }
  bool IsValid() const { return m_fd >= 0; }
  // Gives up ownership.
  int Release();
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// A port that is free on every address of family (ZB_AF_INET or
// ZB_AF_INET6) right now, for a server under test to listen on; 0 when none
// could be had. Another process may take it before the server binds it: that
// race is small and can only fail a test, never hide a fault.
unsigned short FreePort(int family = ZB_AF_INET);

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 (family 2) or ::1 (family 23), port 0, with backlog.
  explicit LoopbackServer(int family = ZB_AF_INET, int backlog = 64);
  ~LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool IsOpen() const { return m_listen.IsValid(); }
  unsigned short Port() const { return m_port; }
  int Family() const { return m_family; }
  int ListenFd() const { return m_listen.Get(); }
  // "127.0.0.1:port" or "[::1]:port".
  std::string Address() const;

  // Waits up to timeoutMs for a connection; the accepted descriptor
  // (blocking, close-on-exec) or -1.
  int Accept(int timeoutMs = 5000);

  // A blocking connection to the loopback address of family on port, or -1.
  static int ConnectTo(unsigned short port, int family = ZB_AF_INET);
  // A blocking connection to the numeric address ("127.0.0.2", "::1") on
  // port, or -1 (also for text that is no numeric address).
  static int ConnectToAddress(const char* address, unsigned short port);
  // Writes all of data (no SIGPIPE); false on error.
  static bool SendAll(int fd, const std::string& data);
  // Reads until count bytes arrived, the peer closed or timeoutMs passed
  // without data; returns what was read.
  static std::string RecvCount(int fd, size_t count, int timeoutMs = 5000);
  // Reads until needle appears (included in the result), the peer closed or
  // timeoutMs passed without data.
  static std::string RecvUntil(int fd, const std::string& needle, int timeoutMs = 5000);
  // Waits up to timeoutMs for the descriptor to become readable.
  static bool WaitReadable(int fd, int timeoutMs);
  // True once the peer has closed: readable with nothing left to read.
  static bool WaitPeerClosed(int fd, int timeoutMs = 5000);
  // Sets SO_RCVBUF and SO_SNDBUF (bytes; 0 keeps one unchanged).
  static void SetBuffers(int fd, int rcv, int snd);
  // Closes with an RST instead of a FIN (SO_LINGER 0).
  static void CloseReset(int fd);
  // True while fd is an open descriptor (on Windows: an open handle).
  static bool IsOpenFd(unsigned long long fd);
  // This process's descriptor at the other end of the loopback connection fd
  // (the server's side of a test's connection), or -1.
  static int PeerFd(int fd);
  // The local and peer addresses of a connected socket, as bytes; "" when fd
  // is none. A connection's identity while its descriptor number may be
  // reused.
  static std::string ConnectionOf(int fd);
  // Open descriptors of this process (/proc/self/fd entries; on Windows its
  // open sockets), for leak checks against a baseline.
  static int FdCount();

 private:
  ScopedFd m_listen;
  unsigned short m_port = 0;
  int m_family;
};
