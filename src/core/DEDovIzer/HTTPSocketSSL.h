// IHTTPSocketSSL: the TLS implementation of IZBHTTPSocket on top of the plain
// TCP socket. Server sockets share the process-wide server context; client
// sockets build their own context and verify the server's certificate and
// name. A failed handshake leaves its reason (OpenSSL's, with the
// verification result) on the calling thread. One thread at a time per
// object (AddRef/Release from any); the static context calls may come from
// any thread.
#pragma once

#include <string>

#include "HTTPSocket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class IHTTPSocketSSL : public IHTTPSocket {
 public:
  explicit IHTTPSocketSSL(bool client = true);

  bool IsSSL() const override { return true; }
  // Ends the TLS connection without a closing alert, then closes the socket.
  int Close() override;
  // Client: sets up the TLS connection on the first call, then drives the
  // handshake for up to timeout ms. 0 connected (or still handshaking with
  // timeout 0), ZB_E_FAILED handshake failed, ZB_E_TIMEOUT out of time,
  // ZB_E_STATE no socket, ZB_E_UNSUPPORTED no TLS objects.
  // Every failure closes the socket.
  int WaitConnect(unsigned int timeout) override;
  // Opens TCP and runs the handshake within timeout, also when TCP connects
  // at once, so that a connected TLS socket has always finished its
  // handshake.
  using IHTTPSocket::Connect;
  int Connect(CZBSocketAddress& local, CZBSocketAddress& peer, unsigned int timeout) override;
  // Server: adopts an accepted socket and runs the handshake with a fixed
  // budget of 1000 ms (timeout is not used). 0 connected; ZB_E_STATE on a
  // client or when a socket is held, ZB_E_INVALID_ARG for INVALID_SOCKET;
  // ZB_E_UNSUPPORTED without a server context; ZB_E_FAILED / ZB_E_TIMEOUT as
  // WaitConnect. Failures close the adopted socket.
  using IHTTPSocket::Accept;
  int Accept(unsigned long long socket, unsigned int timeout) override;
  // Server, without waiting: adopts an accepted socket and sets up the TLS
  // connection; the handshake is then driven by HandshakeStep as the socket
  // turns ready. ZB_OK, or the failures of Accept (the socket is closed).
  int AcceptStart(unsigned long long socket);
  // One handshake step with no wait: ZB_OK done (the socket is connected),
  // 1 still in progress (wantWrite says which readiness it waits for),
  // ZB_E_FAILED when it failed (the reason is printed and the socket
  // closed), ZB_E_STATE without a TLS connection.
  int HandshakeStep(bool& wantWrite);
  // True once the handshake has taken the peer's first message.
  bool HandshakeHeard() const;
  // Ends the sending side after the last byte of an answer: the closing
  // alert, then the TCP shutdown; the socket still reads. An alert the
  // socket has no room for waits (AlertWaiting): the next call sends it,
  // then shuts down. ZB_OK, or ZB_E_STATE without a connection.
  int ShutdownSend();
  bool AlertWaiting() const { return m_alertWaiting; }
  using IHTTPSocket::Send;
  int Send(const char* data, unsigned int length) override;
  // The slices one after the other, each as far as the connection takes
  // it (a record per write: TLS has no gathered write); results as Send.
  int SendGather(const CZBSendSlice* slices, int count) override;
  int Send(const char* data, unsigned int length, unsigned int timeout) override;
  using IHTTPSocket::Recv;
  int Recv(char* buffer, unsigned int size) override;
  int Recv(char* buffer, unsigned int size, unsigned int timeout) override;

  // Client: the host name the server must prove (sent as SNI for names,
  // checked against the certificate). Call before connecting. Null or ""
  // clears it; the certificate must then match the peer's IP address.
  // 0, or ZB_E_FAILED when memory runs out.
  int SetHostName(const char* host);
  // True while the TLS layer holds decrypted bytes not yet read: a readiness
  // wait on GetSocket() does not see them, so check this before waiting.
  bool HasPending() const;

  // Process-wide server context. HTTPSInitialize runs at library load;
  // HTTPSCreateSSL when an HTTPS listener starts (creates the context from
  // the configured certificate and key if there is none yet; 0 when a context
  // exists afterwards; ZB_E_FAILED when the files cannot be loaded or do not
  // match, with the calling thread's reason set and no context kept, so the
  // next call tries the files again); HTTPSInvalidate at unload (frees the
  // context; a later HTTPSCreateSSL builds a new one).
  static void HTTPSInitialize();
  static int HTTPSCreateSSL();
  static void HTTPSInvalidate();

 protected:
  ~IHTTPSocketSSL() override;

  // The handshake driver of both sides; timeout is the handshake budget in
  // ms (0: one step without waiting).
  int OnConnect(unsigned int timeout);

 private:
  int WriteSome(const char* data, unsigned int length, bool wait, unsigned int timeout);
  // Binds m_ssl to the socket and sets up the client's verification.
  bool SetupClient();
  // Sets the calling thread's reason for a failed handshake (certificate
  // verification, TLS error, or the TCP connect under it) and prints it.
  void PrintFailure(int error, int sysError);
  // "host:port" of the other side for messages: the name asked for (or the
  // address) and the port connected to; the peer's address on a server.
  static const size_t kTargetSize = 300;
  // True while no byte of the handshake has gone out: a client's TCP
  // connect has not completed (or failed) then.
  bool NothingWritten() const;
  const char* Target(char* buffer, size_t size) const;

  SSL_CTX* m_ctx;      // client context, owned; always null on a server socket
  SSL* m_ssl;          // the TLS connection, owned; null until set up
  std::string m_host;  // expected server name (client)
  std::string m_peer;  // address text of the last Connect (client)
  // Why the client's trust store could not be loaded, for the handshake's
  // failure reason; empty when it loaded.
  std::string m_trustProblem;
  // The closing alert is made but the socket has not taken it yet.
  bool m_alertWaiting = false;
};
