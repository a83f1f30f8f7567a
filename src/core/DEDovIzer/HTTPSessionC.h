// IHTTPSessionC is the HTTP and HTTPS client session: Open a URL, then run
// request/response exchanges in one call (HTTPCommit) or step by step, on a
// connection made on demand and kept while the server allows it. One host
// thread at a time drives a session; AddRef/Release/GetState from any thread.
#pragma once

#include "IZBHTTPSocket.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBTime.h"
#include "REZevu/ZBUrl.h"

// States of a client session (GetState).
enum HTTPClientState : unsigned int {
  HTTPC_CLOSED = 0,
  HTTPC_OPENED = 1,       // URL set, no connection
  HTTPC_SEND_HEAD = 8,    // connected, request head being written
  HTTPC_RECV_HEAD = 9,    // request written, waiting for the response head
  HTTPC_SEND_BODY = 10,   // head written, request body being written
  HTTPC_RECV_BODY = 11,   // response head read, body being read
  HTTPC_IDLE = 12,        // response complete; connection kept
  HTTPC_CONNECTING = 18,  // TCP connect (and TLS handshake) in progress
};

// Timeouts are in ms and bound each call: a non-zero timeout that passes
// without progress gives ZB_E_TIMEOUT and leaves the exchange where it stopped,
// so a later call goes on (HTTPCommit ends with HTTPFinish instead); timeout 0
// only polls and returns 0 when nothing could be done yet.
class IHTTPSessionC : public IZBNETHTTPSession {
 public:
  // A new session with one reference and the next client id; null when
  // memory runs out.
  static IHTTPSessionC* Create();

  // At 0 the session is Closed and destroyed (0 returned).
  int Release() override;
  bool IsSSL() const override;
  // Drops the connection and returns to HTTPC_CLOSED. Always 0.
  int Close() override;
  // Reads one packet of a packet stream (16-byte head, then the frame) into
  // packet, continuing where the last call stopped; done when
  // packet->IsCompleted(). Bytes read by this call, ZB_E_NO_BUFFER
  // when no frame buffer can be had for the announced length,
  // ZB_E_BAD_DATA for a head without the magic.
  int HTTPPushRead(IZBHTTPPacket* packet, unsigned int timeout) override;
  // Raw body bytes, buffered ones first. HTTPC_RECV_BODY and HTTPC_IDLE
  // (which becomes HTTPC_RECV_BODY).
  // The server's close gives ZB_E_READ; when it ends a body that runs until the
  // close, the session is left in HTTPC_OPENED without its connection.
  int HTTPPushRead(unsigned char* buffer, unsigned int size, unsigned int timeout) override;
  // Starts over from HTTPC_CLOSED with url ("http://..." or "https://..."):
  // HTTPC_OPENED. ZB_E_INVALID_ARG for a null or malformed url (HTTPC_CLOSED).
  int Open(const char* url, const char* user, const char* password) override;
  // One exchange with the send message as the caller prepared it; unset
  // protocol, method, URI and host are filled in. A chunked or multipart
  // response returns 0 after its head for the caller to read the body; any
  // other body is read as by the other form.
  int HTTPCommit(unsigned int timeout) override;
  // One whole exchange; the response body, also a chunked one or one that runs
  // until the server closes, ends up in GetCommandRecv()'s content (at most
  // 1 MiB: ZB_E_NO_ROOM beyond); a multipart stream fails (ZB_E_FAILED): read
  // it with the other form. gzip compresses the body and asks for a compressed
  // answer. The connection is kept when the answer allows it (HTTPC_IDLE), else
  // closed (HTTPC_OPENED), as always after a body that ran until the close. A
  // stream without framing (such as a packet stream) is read step by step:
  // HTTPSendHead, HTTPRecvHead, then HTTPPushRead or HTTPRecvData.
  int HTTPCommit(const char* method, const char* uri, const char* data, unsigned int length,
                 const char* contentType, bool gzip, unsigned int timeout) override;
  // Connects if needed, builds the request head from the send message and
  // writes it; with timeout 0 call again while it returns 0 in HTTPC_SEND_HEAD.
  int HTTPSendHead(unsigned int timeout) override;
  // Writes body bytes (framed as chunks for a chunked message); returns the
  // bytes taken from data. For a chunked body, length 0 ends it.
  int HTTPSendData(const char* data, unsigned int length, unsigned int timeout) override;
  // Reads and parses the response head: HTTPC_IDLE when there is no body
  // (also for any answer to a HEAD request), else HTTPC_RECV_BODY. Interim 1xx answers
  // (but 101) are skipped.
  int HTTPRecvHead(unsigned int timeout) override;
  // A body with a known length, or one that runs until the close, into buffer;
  // ZB_E_UNSUPPORTED for chunked or multipart. The end of a length body gives
  // HTTPC_IDLE; the server's close ends the other kind: 0, HTTPC_OPENED.
  int HTTPRecvData(char* buffer, int& size, unsigned int timeout) override;
  // Any body form appended to data; one part per call for multipart.
  // Returns the body bytes taken; bytes read earlier are handed out without
  // waiting. A body that runs until the close ends with the close: 0, state
  // 1 (the next exchange connects anew).
  int HTTPRecvData(CZBString& data, unsigned int timeout) override;
  // Drops the connection, HTTPC_OPENED; returns result.
  int HTTPFinish(int result) override;

  // Own operations, in slot order.

  // Makes sure a usable connection exists: connects from HTTPC_OPENED,
  // finishes a connect in progress, re-makes an idle connection the
  // server closed. ZB_E_STATE in HTTPC_CLOSED, ZB_E_UNSUPPORTED for a
  // scheme other than http and https.
  virtual int Connect(unsigned int timeout);
  // Releases the socket; the state is left alone. 0.
  virtual int Disconnect();
  // Finishes a connect in progress: 0 (HTTPC_SEND_HEAD), ZB_E_TIMEOUT
  // still connecting, ZB_E_STATE when none is in progress, else the
  // socket's failure (HTTPC_OPENED).
  virtual int WaitConnect(unsigned int timeout);
  // Writes data through the socket, removing what went out: the bytes written,
  // ZB_E_TIMEOUT when timeout passed without progress, or the socket's code.
  virtual int SendAll(CZBString& data, unsigned int timeout);

  // The connection, null while not connected.
  IZBHTTPSocket* GetSocket() const { return m_socket.Get(); }
  const CZBUrl& GetUrl() const { return m_url; }

 protected:
  IHTTPSessionC();
  ~IHTTPSessionC() override;
  template <class T, class... Args>
  friend T* ZBNew(Args&&... args) noexcept;

 private:
  // What Connect does in a state to make the connection usable.
  enum class Link {
    kRefuse,  // no URL: ZB_E_STATE
    kOpen,    // no connection yet: connect (also any state whose socket went)
    kFinish,  // a connect in progress: WaitConnect
    kProbe,   // an idle kept connection: a read that does not wait tells
              // whether the server closed it
    kUse,     // an exchange runs on the connection
  };
  struct StateRule;
  static const StateRule s_rules[];
  static const StateRule& RuleOf(unsigned int state);
  // Connect's steps: a new connection (ZB_E_PENDING while it is being made,
  // HTTPC_CONNECTING), and the probe of an idle one.
  int OpenConnection(unsigned int timeout);
  int ProbeIdle(unsigned int timeout);
  // One socket read of at most size bytes; ZB_E_STATE without a socket.
  int ReadSocket(char* buffer, size_t size, unsigned int timeout);
  // Up to size unparsed bytes: buffered ones first, else one socket read.
  // ZB_E_TIMEOUT when a non-zero timeout passed without data.
  int TakeBytes(char* buffer, unsigned int size, unsigned int timeout);
  // The server closed the connection of a body that runs until the close:
  // the body is complete and the session goes back to HTTPC_OPENED. 0.
  int EndAtClose();
  // Body bytes of a length-framed response still to come.
  unsigned int BodyLeft() const;
  // The body-writing loop of HTTPSendData; taken counts the bytes of data
  // copied into the send buffer, also when a timeout ends the loop.
  int WriteBody(const char* data, unsigned int length, unsigned int timeout, unsigned int& taken);
  // The response body of an HTTPCommit into the received message's content.
  int ReadBody(unsigned int timeout);
  // The rest of an HTTPCommit once its head is built: head and body out,
  // then the response head and body. With bodyForCaller a chunked or
  // multipart response body is left for the caller to read.
  int RunExchange(const char* body, unsigned int length, unsigned int timeout, bool bodyForCaller);
  // The start both HTTPCommit forms share: connects if needed and, from
  // a state that starts an exchange, goes to HTTPC_SEND_HEAD with empty
  // buffers. ZB_E_PENDING while a connect or an exchange is in progress, else
  // Connect's failure; with trace the failure leaves a trace line.
  int BeginCommit(unsigned int timeout, bool trace);
  // Builds the request head into the send buffer when ready, else
  // fails with ZB_E_NO_ROOM. On failure nothing was written: the
  // connection stays usable (HTTPC_IDLE).
  int BuildHead(bool ready);

  CZBRef<IZBHTTPSocket> m_socket;  // null while not connected
  CZBUrl m_url;
  CZBString m_sendbuf;  // request bytes not yet written
  CZBString m_recvbuf;  // bytes read, not yet parsed or handed out
  CZBString m_zipbuf;   // compressed request body
};
