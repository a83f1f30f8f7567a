// CZBSocket: the family's thin, stateless wrappers around TCP sockets, so the
// rest of the code never touches the platform's socket calls. Every socket
// made here is close-on-exec; sends (file sends too) never raise SIGPIPE. Any thread may call
// them; errors are read with GetLastError() on the same thread right after.
#pragma once

#include <cstddef>

#include "REZevu/ZBDefine.h"

class CZBSocketAddress;

class REZEVU_API CZBSocket {
 public:
  // A non-blocking TCP socket of local's family bound to local (SO_REUSEADDR;
  // IPv6 sockets are IPv6-only so IPv4 and IPv6 listeners share a port).
  // local receives the bound port. INVALID_SOCKET on failure.
  static ZBSOCKET TCPOpen(CZBSocketAddress& local);
  static int EnableBlock(ZBSOCKET socket, bool block);
  static int Close(ZBSOCKET socket);
  // how: 0 receive, 1 send, 2 both.
  static int Shutdown(ZBSOCKET socket, int how = 2);
  static int Listen(ZBSOCKET socket, int backlog = 64);
  // A pending connection as a non-blocking, close-on-exec socket, with the
  // peer's address in peer when given. INVALID_SOCKET when none is pending
  // (IsWouldBlock(GetLastError())) or on error.
  static ZBSOCKET Accept(ZBSOCKET listen, CZBSocketAddress* peer = nullptr);
  // 0 connected; -1 with GetLastError(): IsWouldBlock means in progress.
  static int Connect(ZBSOCKET socket, const CZBSocketAddress& peer);
  // Bytes moved, or -1 with GetLastError(). Recv returns 0 when the peer has
  // closed. Interrupted calls are retried.
  static int Send(ZBSOCKET socket, const void* data, size_t length);
  static int Recv(ZBSOCKET socket, void* buffer, size_t size);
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
  // left unchanged. 0 or -1.
  static int SetBuffers(ZBSOCKET socket, int rcv, int snd);
  // TCP keep-alive; with idle > 0 the first probe follows idle seconds of
  // silence, then one every interval seconds, count probes before the
  // connection is given up. 0 or -1.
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
