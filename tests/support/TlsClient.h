// Test fixture: a TLS client on a blocking loopback connection that checks
// no certificate, for the server's TLS listeners: a whole handshake, a lone
// ClientHello (a half-open handshake), kept-alive requests, the head of a
// stream, and what the server did with the connection. One thread at a
// time per object.
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "LoopbackServer.h"

class TlsClient {
 public:
  explicit TlsClient(unsigned short port);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  int Fd() const { return m_fd.Get(); }
  // The whole handshake; false when it failed or the server closed.
  bool Handshake();
  // Sends the ClientHello and stops there (the handshake stays half-open);
  // false when it could not be sent.
  bool SendHello();
  // True once the server has closed or reset the connection without a
  // byte, false when something came or timeoutMs passed.
  bool WaitRefused(int timeoutMs = 5000);
  // One kept-alive GET of path; true once a 200 head and its empty body came.
  bool Request(const std::string& path = "/");
  // A GET of path whose answer is a stream: true once its 200 head came.
  bool StartStream(const std::string& path);
  // Reads up to count bytes of what follows (a stream's body), waiting up
  // to timeoutMs without progress; what came.
  std::string ReadCount(size_t count, int timeoutMs = 5000);
  // Sends request as it is; the head of the answer, empty when none came.
  std::string Exchange(const std::string& request);
  // True once the server has ended the connection (after a handshake): TLS
  // data still arriving is read and dropped meanwhile; false after timeoutMs.
  // alert (if given) says whether the end came with the closing alert.
  bool WaitClosed(int timeoutMs = 5000, bool* alert = nullptr);

 private:
  bool ReadHead(std::string& head);

  ScopedFd m_fd;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
};
