// CZBSocket: the family's thin, stateless wrappers around TCP sockets, so the
// rest of the code never touches the platform's socket calls. Every socket
// made here is close-on-exec; sends (file sends too) never raise SIGPIPE. Any thread may call
// them; errors are read with GetLastError() on the same thread right after.
// CZBPipe: a kernel pipe that carries a socket's bytes on to another socket
// without copying them through user space; one thread at a time per pipe.
#pragma once

#include <cstddef>

#include "REZevu/ZBDefine.h"

class CZBSocketAddress;

// One piece of a gathered send (CZBSocket::SendGather): length bytes at data.
struct CZBSendSlice {
  const void* data;
  size_t length;
};

class REZEVU_API CZBSocket {
 public:
  // A non-blocking TCP socket of local's family bound to local (SO_REUSEADDR;
  // IPv6 sockets are IPv6-only so IPv4 and IPv6 listeners share a port).
  // local receives the bound port. INVALID_SOCKET on failure.
  static ZBSOCKET TCPOpen(CZBSocketAddress& local);
  // As TCPOpen; with reusePort the socket shares its address and port with
  // the other sockets that asked for it too (SetReusePort before the bind).
  // Where the system has no such sharing the open fails: INVALID_SOCKET,
  // GetLastError() the system's "not supported", ZBErrorReason() saying so.
  static ZBSOCKET TCPOpen(CZBSocketAddress& local, bool reusePort);
  // SO_REUSEPORT on a socket that is not bound yet: listening sockets of
  // one user, in one process or several, may then bind one address and
  // port, and the system spreads new connections among them (each socket
  // keeps the connections it accepted when another one closes). ZB_OK;
  // ZB_E_FAILED with GetLastError(); ZB_E_UNSUPPORTED on Windows, which
  // has no such sharing (its SO_REUSEADDR lets a second socket take over a
  // bound port without spreading connections, which is why TCPOpen binds
  // exclusively there), with ZBErrorReason() saying so.
  static int SetReusePort(ZBSOCKET socket);
  static int EnableBlock(ZBSOCKET socket, bool block);
  static int Close(ZBSOCKET socket);
  // how: 0 receive, 1 send, 2 both.
  static int Shutdown(ZBSOCKET socket, int how = 2);
  static int Listen(ZBSOCKET socket, int backlog = 64);
  // A pending connection as a non-blocking, close-on-exec socket, with the
  // peer's address in peer when given. INVALID_SOCKET when none is pending
  // (IsWouldBlock(GetLastError())) or on error.
  static ZBSOCKET Accept(ZBSOCKET listen, CZBSocketAddress* peer = nullptr);
  // 0 connected; ZB_E_FAILED with GetLastError(): IsWouldBlock means in
  // progress.
  static int Connect(ZBSOCKET socket, const CZBSocketAddress& peer);
  // Bytes moved, or ZB_E_FAILED with GetLastError(). Recv returns 0 when the
  // peer has closed. Interrupted calls are retried.
  static int Send(ZBSOCKET socket, const void* data, size_t length);
  static int Recv(ZBSOCKET socket, void* buffer, size_t size);
  // As Recv, leaving the bytes in the socket for the next read.
  static int Peek(ZBSOCKET socket, void* buffer, size_t size);
  // One send of count slices, in order, as if they were one buffer (at most
  // kMaxSendSlices slices and INT_MAX bytes are taken; the rest waits for
  // the next call): bytes moved, as many as the socket takes now, or
  // ZB_E_FAILED with GetLastError(). A reset peer never raises SIGPIPE.
  static constexpr int kMaxSendSlices = 64;
  static int SendGather(ZBSOCKET socket, const CZBSendSlice* slices, int count);
  // Sends up to length bytes (at most 0x7ffff000) of the open file file (a
  // descriptor, as IWYFile::GetHandle gives it) from offset, straight from
  // the file to the socket, as many as the socket takes now; the file's own
  // position is left alone. Returns the bytes sent, fewer than length when
  // the socket is full or the file ends first; 0 when the socket takes
  // nothing now (write readiness says when to try again); ZB_E_FAILED when
  // the file has no byte at offset; ZB_E_WRITE when the send failed (the
  // connection, or a file that cannot be sent from), with GetLastError();
  // ZB_E_INVALID_ARG for a socket or file that is none, or length 0. A peer
  // that reset the connection never raises SIGPIPE: the signal is held off
  // on this thread for the call and the one it caused is taken back.
  static int SendFile(ZBSOCKET socket, int file, unsigned long long offset, size_t length);

  // Receive and send buffer sizes in bytes (receive first); a size of 0 is
  // left unchanged. 0 or ZB_E_FAILED.
  static int SetBuffers(ZBSOCKET socket, int rcv, int snd);
  // TCP keep-alive; with idle > 0 the first probe follows idle seconds of
  // silence, then one every interval seconds, count probes before the
  // connection is given up. 0 or ZB_E_FAILED.
  static int SetKeepAlive(ZBSOCKET socket, bool enable, int idle = 0, int interval = 0, int count = 0);
  static int SetNoDelay(ZBSOCKET socket, bool enable);
  // The pending error of the socket (SO_ERROR), 0 when none; clears it.
  static int GetSocketError(ZBSOCKET socket);

  // The error code of the last failed call on this thread (errno).
  static int GetLastError();
  // True for "not yet": would block, or a connect still in progress.
  static bool IsWouldBlock(int error);
  // True when the process or system ran out of descriptors or memory: a
  // pending connection stays pending and is worth another try later.
  static bool IsOutOfResources(int error);
  // True for an accept that failed for that one connection only (it was
  // aborted before it was taken, or the call was interrupted).
  static bool IsAcceptRetry(int error);
  // The largest listen backlog the system takes (at least 511).
  static int MaxBacklog();
};

// Bytes on their way from one socket to another that stay in the kernel
// (Linux splice): Fill moves what a socket has received into the pipe, Drain
// moves it on to another socket. The pipe does not say how much it holds:
// its owner counts what Fill and Drain report. Closed on destruction. Where
// the platform has no such call, Open says so and the caller copies.
class REZEVU_API CZBPipe {
 public:
  CZBPipe() = default;
  ~CZBPipe();
  CZBPipe(const CZBPipe&) = delete;
  CZBPipe& operator=(const CZBPipe&) = delete;

  // Opens the pipe (non-blocking, close-on-exec) with room for capacity
  // bytes at least. ZB_OK; ZB_E_UNSUPPORTED where sockets cannot be spliced;
  // ZB_E_FAILED when the system refused the pipe or its size, with
  // CZBSocket::GetLastError().
  int Open(size_t capacity);
  void Close();
  bool IsOpen() const { return m_read >= 0; }

  // Moves up to length bytes that socket has received into the pipe: the
  // bytes moved; 0 when the peer has closed; ZB_E_FAILED with
  // CZBSocket::GetLastError(), which IsWouldBlock when nothing can move now
  // (the socket holds nothing, or the pipe has no room left);
  // ZB_E_UNSUPPORTED when the system will not splice from this socket, also
  // from now on: at an urgent byte's mark, past which only a read goes on.
  int Fill(ZBSOCKET socket, size_t length);
  // Sends up to length bytes from the pipe's front to socket: the bytes
  // moved, as many as the socket takes now; ZB_E_FAILED with
  // CZBSocket::GetLastError() (IsWouldBlock: the socket takes nothing now).
  // A reset peer never raises SIGPIPE.
  int Drain(ZBSOCKET socket, size_t length);

  // Holds SIGPIPE off on the calling thread from now on, so that Drain on
  // it needs no signal mask call of its own. Only for threads whose signal
  // mask is the caller's to set (a pool of its own); repeated calls cost
  // nothing.
  static void HoldPipeSignal();

 private:
  int m_read = -1;
  int m_write = -1;
};
