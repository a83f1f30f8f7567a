// CZBHTTPSession is one non-blocking HTTP connection of the base library's
// small servers and clients: the socket, the bytes received and not yet
// parsed, the request and response messages, output not yet written and an
// idle timer. Every call is a zero-wait step meant to be polled. One thread at
// a time; AddRef/Release from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBHTTPCommand.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBTime.h"

// A head that has not ended within this many received bytes is refused.
#define ZB_HTTP_HEAD_LIMIT 65536u

class REZEVU_API CZBHTTPSession : public IZBRef {
 public:
  // A new session holding one reference for the caller; null when memory
  // runs out.
  static CZBHTTPSession* Acquire();

  int AddRef() override;
  // The last reference closes the socket and destroys the session.
  int Release() override;

  // Takes a pending connection from the listen socket. 0 accepted; ZB_E_FAILED
  // none pending or failed; ZB_E_STATE the session has a socket already.
  int Accept(ZBSOCKET listen);
  // Starts a connection towards peer; Polling finishes it. 0 connected or
  // under way; ZB_E_FAILED failed; ZB_E_STATE the session has a socket already.
  int Open(const CZBSocketAddress& peer);
  // As above for a host name or literal; ZB_E_BAD_ADDRESS when host does not resolve.
  int Open(const char* host, unsigned short port);
  // Closes the socket; buffered input and output are dropped.
  void Close();
  bool IsOpen() const { return m_socket != INVALID_SOCKET; }
  bool IsConnecting() const { return m_connecting; }
  ZBSOCKET GetSocket() const { return m_socket; }
  // Turns TCP keep-alive on with short probe times, so a peer that vanished
  // without a word is noticed within about a minute.
  int EnableKeepAlive();

  // One step: waits up to ms (0 only looks) for the socket, finishes a
  // connect, writes pending output and reads what has arrived (up to 64 KiB)
  // into the received-data buffer. > 0: new bytes arrived, or bytes the
  // parser has not seen yet are waiting (a pipelined request); 0: nothing
  // new; ZB_E_FAILED no socket or the connect failed; ZB_E_WRITE write failed;
  // ZB_E_READ the peer closed or the read failed.
  int Polling(int ms);

  // Parses a request head from the received data into the request command and
  // drops those bytes. > 0 head bytes taken; 0 incomplete; ZB_E_BAD_DATA not a
  // valid head, or no head within ZB_HTTP_HEAD_LIMIT bytes.
  int RecvRequ();
  // Moves request body bytes from the received data into content (the
  // request's own body buffer when null). Bytes taken; ZB_E_NO_ROOM when
  // content cannot take them; else ZB_E_BAD_DATA.
  int RecvRequContent(CZBString* content = nullptr);
  // Queues the response head built from the response command and writes
  // what the socket takes; when a body of known length follows, the head
  // waits for it (SendRespContent or Polling writes both). A body-less
  // answer that is not chunked carries "Content-Length: 0" so the peer knows
  // where it ends. 0; ZB_E_FAILED no socket or no protocol; ZB_E_NO_ROOM out of
  // memory; ZB_E_WRITE write failed.
  int SendResp();
  // Queues body bytes framed by the response command (chunked or by content
  // length) and writes what the socket takes. With a send limit set, takes
  // only what fits below it (0 while the output is full). Returns the
  // data bytes taken, ZB_E_FAILED no socket, ZB_E_NO_ROOM out of
  // memory, ZB_E_WRITE write failed.
  int SendRespContent(const char* data, int length);
  // Queues the request head (and the request command's body, when it has
  // one) and writes what the socket takes. 0; ZB_E_FAILED no socket or
  // incomplete request line; ZB_E_INVALID_ARG a request-line part is not
  // accepted; ZB_E_NO_ROOM; ZB_E_WRITE.
  int SendRequ();
  // As RecvRequ for a response head into the response command.
  int RecvResp();
  // As RecvRequContent for the response body (de-chunked).
  int RecvRespContent(CZBString* content = nullptr);

  CZBHTTPCommand& GetRequ() { return m_requ; }
  CZBHTTPCommand& GetResp() { return m_resp; }
  // Bytes received and not yet taken by the parser.
  CZBString& GetRecvBuffer() { return m_recv; }
  CZBTimeout& GetIdleTimer() { return m_idle; }
  const CZBSocketAddress& GetPeer() const { return m_peer; }

  // Output bytes queued and not yet written to the socket.
  size_t GetSendPending() const { return m_send.GetLength() - m_sendoff; }
  // Bytes written to the socket since the session opened.
  uint64_t GetSendTotal() const { return m_sendtotal; }
  // Most output SendRespContent lets queue up; 0 (the default) for no limit.
  void SetSendLimit(size_t limit) { m_sendlimit = limit; }

 protected:
  CZBHTTPSession();
  template <class T, class... Args>
  friend T* ZBNew(Args&&... args) noexcept;
  ~CZBHTTPSession() override;
  CZBHTTPSession(const CZBHTTPSession&) = delete;
  CZBHTTPSession& operator=(const CZBHTTPSession&) = delete;

 private:
  // Writes queued output until the socket would block. 0 or ZB_E_WRITE.
  int Flush();
  int Queue(const CZBString& data);
  int ParseHead(CZBHTTPCommand& command, bool response);
  int ParseBody(CZBHTTPCommand& command, CZBString* content, bool response);

  ZBSOCKET m_socket = INVALID_SOCKET;
  bool m_connecting = false;  // connect under way
  bool m_closed = false;      // the peer ended its side
  bool m_stale = false;       // the parser has seen m_recv and wants more
  CZBSocketAddress m_peer;
  CZBHTTPCommand m_requ;
  CZBHTTPCommand m_resp;
  CZBString m_recv;
  CZBString m_send;      // queued output; m_sendoff bytes of it are written
  size_t m_sendoff = 0;  // written prefix of m_send
  size_t m_sendlimit = 0;
  uint64_t m_sendtotal = 0;
  CZBTimeout m_idle;
};
