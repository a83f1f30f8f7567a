// IZBNETHTTPServer is the embedded HTTP/HTTPS server: derive from it, override
// the request virtuals, Create once, then HTTPStart/HTTPStop listeners. Host
// threads call Create/Delete/HTTPStart/HTTPStop (Create and Delete not
// concurrently with any other call); the library calls OnHTTPRequest,
// OnWEBSRequest and OnRTSPRequest on its "HTTPServer" thread (or threads: see
// the constructor) and OnPolling on its "HTTPManager" thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "DEDovIzerDefine.h"
#include "REZevu/ZBObject.h"

class IZBHTTPSocket;
class IZBNETHTTPSession;
class INETHTTPManager;

class DEDOVIZER_API IZBNETHTTPServer : public CZBObject {
 public:
  // workers: the number of "HTTPServer" worker threads that serve the
  // sessions (1 when 0; at most 64). With more than one, sessions are
  // spread over them, each worker with its own lock and readiness set, and
  // OnHTTPRequest, OnWEBSRequest and OnRTSPRequest run on several threads
  // at once (for different sessions): the host's handlers must then be
  // thread-safe. One session's calls always come from one worker.
  explicit IZBNETHTTPServer(unsigned int workers = 1);
  IZBNETHTTPServer(const IZBNETHTTPServer&) = delete;
  IZBNETHTTPServer& operator=(const IZBNETHTTPServer&) = delete;
  // Slot 0: calls Delete.
  ~IZBNETHTTPServer() override;

  // Starts the manager thread with room for `listeners` listeners; the
  // session workers get the two thread parameters (0 and 30 serve; this
  // platform does not use them). Host thread, once before HTTPStart. ZB_OK;
  // ZB_E_STATE when created already; ZB_E_FAILED when memory runs out; or
  // the thread start's failure code (nothing is left created).
  virtual int Create(unsigned int listeners, int param1, unsigned long long param2);
  // Stops everything (host thread, not from a callback): the threads stop,
  // the listeners close, and the sessions the library still polls are
  // closed and released, so answers given later on sessions a host still
  // holds return ZB_E_STATE. Create may follow. Always ZB_OK.
  virtual int Delete();
  // Host thread, after Create. port in host byte order, family ZB_AF_INET
  // (2) or ZB_AF_INET6 (23), ssl for HTTPS with the certificate and key of
  // DEDOVIzerSetSSLFiles, which are loaded and checked against each other
  // first. The listening socket is opened here, on the caller's thread:
  // ZB_OK; ZB_E_FAILED when the port cannot be opened (in use, no
  // permission) or, for HTTPS, the certificate or key cannot be loaded or
  // do not match (no listener is left behind, and ZBErrorReason() on this
  // thread says why, as the "Listen Fail." debug line does); ZB_E_STATE
  // without Create; ZB_E_NO_ROOM when no slot is free; ZB_E_EXISTS when it
  // exists. Port 0 takes a slot and
  // never opens. A listener that fails later (its socket breaks) is
  // reopened by the manager with its "Listen Fail." lines. maxSessions
  // bounds a TLS listener's live sessions (0: 16; plain listeners have no
  // bound): it holds at most maxSessions + 1. At that count a new
  // connection takes the place of a session that is not busy with a
  // request: first one that has sent no request and has stalled (no
  // progress in its handshake for a while, or no request after it:
  // half-open, silent and slow clients), the one without progress for
  // longest; then a kept connection waiting between requests, the one idle
  // longest; then a young one that has sent no request yet. When every
  // session is busy (a request with the host, an answer or a stream going
  // out) the new connection is closed at once, never left waiting in the
  // backlog; the listener writes "Session limit N reached: new connections
  // are refused." when that starts and "Room for new connections again
  // (limit N)." when it ends.
  virtual int HTTPStart(unsigned short port, int family, bool ssl, int maxSessions);
  // As HTTPStart, on one local address only: a numeric IPv4 or IPv6
  // address ("127.0.0.1", "::1", "[::1]"), whose family is the listener's.
  // A null or empty address is the any-address of family, as HTTPStart;
  // with an address, family is not used.
  // HTTPStop takes the port and that family. ZB_E_BAD_ADDRESS for a text
  // that is no numeric address; otherwise the results of HTTPStart.
  int HTTPStartOn(const char* address, unsigned short port, int family, bool ssl, int maxSessions);
  // What a listener does beyond HTTPStart's arguments (HTTPStartEx).
  struct ListenOptions {
    // Each connection starts with a PROXY protocol header (version 1 or 2)
    // from the load balancer in front, read before anything else (before
    // the TLS handshake) within the head deadline: the session's peer
    // address (GetAddressP, also on the socket a WebSocket or RTSP tunnel
    // takes over) is then the client's that the header names, and the
    // local-peer rule reads it. A connection without a valid header is
    // closed (its debug line says why). Off, a request that starts with
    // such a header is answered 400 and its connection closed.
    bool proxyProtocol = false;
    // The listening socket shares its address and port with other sockets
    // that asked for it too, in this process or another (SO_REUSEPORT): the
    // system spreads new connections among them. ZB_E_UNSUPPORTED on
    // Windows.
    bool reusePort = false;
  };
  // As HTTPStartOn, with options. Results as HTTPStartOn; ZB_E_UNSUPPORTED
  // (with the reason) for reusePort where the system has no such sharing.
  int HTTPStartEx(const char* address, unsigned short port, int family, bool ssl, int maxSessions,
                  const ListenOptions& options);
  // Closes the listener of port and family (host thread); the sessions it
  // accepted go on. ZB_OK; ZB_E_STATE without Create or listener slots;
  // ZB_E_NOT_FOUND when there is no such listener.
  virtual int HTTPStop(unsigned short port, int family);
  // A graceful stop (host thread): closes every listening socket at once
  // (a balancer sees refused connections, a process sharing the port takes
  // the new clients), and the sessions they accepted go on for ms: each
  // answer from now on says "Connection: close" and ends its connection;
  // at the deadline a push stream ends with its closing delimiter (what
  // was pushed goes out first), a packet stream with what is queued, and
  // every other session at once, as Delete ends them. Returns at once; see
  // HTTPSessions for when none is left. A later call with an earlier
  // deadline moves it. ZB_OK; ZB_E_STATE without Create or listener slots.
  int HTTPDrain(unsigned int ms);
  // As HTTPDrain for the listener of port and family and its sessions
  // only. ZB_E_NOT_FOUND when there is no such listener.
  int HTTPDrain(unsigned int ms, unsigned short port, int family);
  // Sessions the library serves now (any thread), kept connections that
  // wait between requests included: 0 once a drain is over.
  size_t HTTPSessions() const;
  // An ordinary request is ready (state 16, or 11 with a chunked body to
  // read): answer it through the session, here or later from any thread
  // (see IZBNETHTTPSession.h for the answers and the reference rule).
  // ZB_E_TAKEN_OVER takes the session over: the library stops polling it and
  // its reference passes to the host. Any other result is ignored. The
  // default answers nothing and returns ZB_E_UNSUPPORTED, so a host
  // overrides it. Runs on an "HTTPServer" thread: a call that blocks here
  // holds up every session of that worker.
  virtual int OnHTTPRequest(IZBNETHTTPSession* session);
  // A GET with "Upgrade: websocket": socket is a WebSocket that has taken
  // over the connection; complete the handshake with its Accept(200, ...,
  // 0) (timeout 0: nothing here may wait; or refuse with another status).
  // The library releases its reference when the call returns: AddRef the
  // socket during the call to keep it, or Attach it to a CZBNetWebSocket,
  // which takes a reference of its own. Bytes the client sent behind its
  // request are the socket's first input. Return 0 when the WebSocket has
  // the connection (or it was refused): the session gives it up and closes
  // itself. ZB_E_KEEP_HTTP (only without Accept): the session goes on as
  // HTTP and waits for an answer. An upgrade the library cannot take is
  // answered without this call: over HTTP/1.0 or without a key 400, a
  // version other than 13 426 with "Sec-WebSocket-Version: 13". Default
  // ZB_E_UNSUPPORTED. CZBNetWebSocket.h shows a host serving many.
  virtual int OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket);
  // An RTSP-over-HTTP tunnel request ("application/x-rtsp-tunnelled"):
  // socket is the session's connection. Whatever the result, the session
  // then releases its reference to it and closes itself; AddRef the socket
  // during the call to keep the tunnel. Default ZB_E_UNSUPPORTED.
  virtual int OnRTSPRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket);
  // On the "HTTPManager" thread once per manager cycle (about every 10 ms),
  // after the listeners were polled; wait (ms until the next cycle) may be
  // lowered or raised. The result is ignored; the default returns ZB_OK.
  virtual int OnPolling(unsigned int& wait);

  INETHTTPManager* GetManager() const { return m_manager; }
  unsigned int GetWorkerCount() const { return m_workers; }

  // The request body limit by default: 32 MiB, room for the uploads a
  // host of this kind takes (configuration, firmware and picture files)
  // while one connection cannot hold more memory than that.
  static constexpr unsigned long long kDefaultBodyLimit = 32ull << 20;
  // The largest request body, in bytes, the library takes for this server
  // (any thread, any time; a request reads it when its head is complete);
  // 0: no limit. A Content-Length above it is answered 413 and the
  // connection closed without reading the body (it is drained for a second
  // at most, so the client sees the answer); a chunked body stops there
  // with 413 too (see HTTPRecvData and SetCollectChunked). A request with
  // "Expect: 100-continue" gets "HTTP/1.1 100 Continue" when its body will
  // be read (at once for a body the library collects, at the host's first
  // HTTPRecvData for a chunked one), else its final answer at once.
  void SetBodyLimit(unsigned long long bytes) { m_bodylimit.store(bytes, std::memory_order_relaxed); }
  unsigned long long GetBodyLimit() const { return m_bodylimit.load(std::memory_order_relaxed); }
  // on: a chunked request body is collected by the library, up to the body
  // limit, before OnHTTPRequest, which then finds it as it finds a
  // Content-Length body: in GetCommandRecv()->GetContent(), with
  // GetContentLength() its size and IsChunked() false (state 16). off (the
  // default): OnHTTPRequest comes after the head (state 11) and the host
  // reads the chunks with HTTPRecvData. Any thread; a request reads it when
  // its head is complete.
  void SetCollectChunked(bool on) { m_collectchunked.store(on, std::memory_order_relaxed); }
  bool IsCollectingChunked() const { return m_collectchunked.load(std::memory_order_relaxed); }

 private:
  INETHTTPManager* m_manager;
  unsigned int m_workers;
  std::atomic<unsigned long long> m_bodylimit{kDefaultBodyLimit};
  std::atomic<bool> m_collectchunked{false};
};
