// Test helper: a thin portable layer over raw sockets for the peer side of a
// test (Winsock on Windows, the POSIX calls elsewhere), plus environment
// variables. The only test code that includes the platform's socket headers,
// so sockaddr_in, htons, inet_pton, IPPROTO_TCP, TCP_NODELAY, SOL_SOCKET,
// SO_*, POLLIN/POLLOUT/POLLHUP/POLLERR and SHUT_WR come from here.
// It does not use the library, so a fault under test cannot hide in it.
// Any thread; each call stands alone.
#pragma once

#include <cerrno>
#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#endif
#ifndef SHUT_WR
#define SHUT_WR SD_SEND
#endif
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// Socket handles are kept in int as in the rest of the test support: Winsock
// hands out small handle values (multiples of 4 well below 2^31), so a SOCKET
// fits, and -1 stands for INVALID_SOCKET on both platforms.

// The codes the base library's sockets report (CZBSocket::GetLastError and
// its error lines): errno values, Winsock's own on Windows.
#ifdef _WIN32
constexpr int kSockErrRefused = WSAECONNREFUSED;
constexpr int kSockErrReset = WSAECONNRESET;
constexpr int kSockErrTimedOut = WSAETIMEDOUT;
#else
constexpr int kSockErrRefused = ECONNREFUSED;
constexpr int kSockErrReset = ECONNRESET;
constexpr int kSockErrTimedOut = ETIMEDOUT;
#endif

int SockClose(int fd);
// send() that never raises SIGPIPE; bytes sent or -1.
long SockSend(int fd, const void* data, size_t n, int flags = 0);
// recv(); bytes read, 0 at the peer's end of stream, or -1.
long SockRecv(int fd, void* data, size_t n, int flags = 0);
// how: SHUT_RD, SHUT_WR or SHUT_RDWR.
int SockShutdown(int fd, int how);
// One poll of fd for events; its revents, 0 on timeout, -1 on error.
int SockPoll(int fd, short events, int timeoutMs);
bool SockSetNonBlocking(int fd, bool on);
// setsockopt/getsockopt of an int-valued option; 0 or -1.
int SockSetOpt(int fd, int level, int name, int value);
int SockGetOpt(int fd, int level, int name, int* value);
// errno, or WSAGetLastError() on Windows.
int SockLastError();
// True for the error a non-blocking call reports when it would have to wait.
bool SockWouldBlock(int err);
// A connected TCP pair over 127.0.0.1 (both blocking); false on failure.
bool SockPair(int fds[2]);

// Closes the socket `reuse` and makes a connected loopback pair whose first
// socket has that number again, as a socket closed behind its owner's back
// and replaced by a new one. Linux: dup2 onto the number. Windows has no
// dup2 for sockets but hands out the lowest free handle value, so a socket
// opened right after the close gets it; false when another value came out.
bool SockPairReusing(int reuse, int fds[2]);

// While it lives, this process can open no new socket: on Linux the
// descriptor limit is lowered to the lowest free descriptor; Windows has no
// such limit to lower, so there Winsock is stopped (which refuses every new
// socket with WSANOTINITIALISED and closes the open ones) and started again
// by the destructor. Use it only while no other socket is open or in use.
class NoNewSockets {
 public:
  NoNewSockets();
  ~NoNewSockets();
  NoNewSockets(const NoNewSockets&) = delete;
  NoNewSockets& operator=(const NoNewSockets&) = delete;
  bool IsActive() const { return m_active; }

 private:
  bool m_active = false;
  unsigned long long m_oldLimit = 0;
};

void SetEnvVar(const char* name, const char* value);
void UnsetEnvVar(const char* name);
