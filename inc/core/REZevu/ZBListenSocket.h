// CZBListenSocket: one listening TCP socket of a server: opens it with the
// owner's "Listen OK." / "Listen Fail." debug line, knows when a reopen is
// due after a failure, and accepts connections until none is pending. The
// HTTP listeners, the diagnostic server and the proxy share it. One thread
// at a time per object.
#pragma once

#include <cstdint>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBTime.h"

class REZEVU_API CZBListenSocket {
 public:
  CZBListenSocket() = default;
  ~CZBListenSocket() { Close(); }
  CZBListenSocket(const CZBListenSocket&) = delete;
  CZBListenSocket& operator=(const CZBListenSocket&) = delete;

  // Opens and listens on address with the system's largest backlog. label
  // starts the debug line ("INETHTTPServer(IPv4:8080)---->"), null writes
  // none. buffers > 0 sets both socket buffers and noDelay the no-delay
  // option on the listening socket, which accepted connections inherit. On
  // failure the next attempt is due after retry ms, the calling thread's
  // ZBErrorReason() says why ("listen on 0.0.0.0:8080: Address already in
  // use") and the "Listen Fail." line carries the same text after it. ZB_OK,
  // or ZB_E_FAILED.
  int Open(const CZBSocketAddress& address, const char* label, int buffers, bool noDelay, uint64_t retry);
  // As above; with reusePort the socket shares its address and port with
  // the other sockets that asked for it too (CZBSocket::SetReusePort): on
  // Windows the open then fails with the reason saying so.
  int Open(const CZBSocketAddress& address, const char* label, int buffers, bool noDelay, uint64_t retry,
           bool reusePort);
  // Why the quiet Open failed: listen is set when the socket was opened
  // but listen refused it (error is then the system's code); otherwise no
  // socket could be opened.
  struct OpenFailure {
    bool listen = false;
    int error = 0;
  };
  // For an owner that writes its own debug lines and keeps its own retry
  // timer: opens and listens on address with backlog, writes no line and
  // leaves the retry time alone. A listen refused with would-block keeps
  // the socket. ZB_OK, or ZB_E_FAILED with failure filled in and the
  // reason set as above.
  int Open(const CZBSocketAddress& address, int backlog, OpenFailure& failure);
  // Shuts down and closes the socket, if open.
  void Close();
  // Closes the socket after it failed; a reopen is due after retry ms.
  void Fail(uint64_t retry);
  bool IsOpen() const { return m_socket != INVALID_SOCKET; }
  ZBSOCKET Get() const { return m_socket; }
  // True while closed and a (re)open attempt is due.
  bool IsDue() const;
  // Makes the next attempt due after ms (0: at once).
  void RetryAfter(uint64_t ms) { m_retry.Setup(ms); }
  // Milliseconds until the next attempt is due (0: due).
  uint64_t Remaining() const { return m_retry.GetSpan() == 0 ? 0 : m_retry.Remaining(); }

  // What Accept found.
  enum Accepted {
    kTaken,    // handle is a new non-blocking connection, peer its address
    kNone,     // nothing pending
    kRetry,    // that one connection failed: try again at once
    kStarved,  // out of descriptors or memory: the connection stays pending
    kBroken,   // the listening socket failed (the owner calls Fail)
  };
  Accepted Accept(ZBSOCKET& handle, CZBSocketAddress* peer);

 private:
  ZBSOCKET m_socket = INVALID_SOCKET;
  CZBTimeout m_retry;  // span 0: due now
};
