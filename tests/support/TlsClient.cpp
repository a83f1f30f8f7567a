/*
 * Drives one OpenSSL client session over a loopback socket that the constructor connects and hands
 * to the SSL object. After Handshake, the request methods write their text and take the answer's
 * head through ReadHead, which leaves a body unread for ReadCount. SendHello is a separate path:
 * it detaches the SSL object from the socket, so the outcome is then watched on the raw socket
 * with WaitRefused.
 */
#include "TlsClient.h"

#ifndef _WIN32
#include <sys/time.h>
#endif

#include <algorithm>
#include <chrono>

#include "HTTPWire.h"
#include "TestNet.h"

TlsClient::TlsClient(unsigned short port) : m_fd(LoopbackServer::ConnectTo(port)) {
#ifdef _WIN32
  SockSetOpt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, 10000);  // Winsock takes milliseconds
#else
  // Bounds each blocking receive to 10 seconds, so a silent server makes a handshake or read fail
  // instead of hanging the test.
  timeval bound{10, 0};
  setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
#endif
  m_ctx = SSL_CTX_new(TLS_client_method());
  m_ssl = m_ctx ? SSL_new(m_ctx) : nullptr;
  if (m_ssl) SSL_set_fd(m_ssl, m_fd.Get());
}

TlsClient::~TlsClient() {
  SSL_free(m_ssl);
  SSL_CTX_free(m_ctx);
}

bool TlsClient::Handshake() {
  return m_ssl && SSL_connect(m_ssl) == 1;
}

bool TlsClient::SendHello() {
  if (!m_ssl) return false;
  // The ClientHello is made into memory and sent by hand: the object never
  // reads the socket, so a quick server answer cannot carry the handshake
  // on (reading it at once after the write could, on a loaded machine).
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return false;
  }
  // Replaces the socket set in the constructor; later SSL reads and writes on this object no
  // longer reach the server.
  SSL_set_bio(m_ssl, in, out);  // the object owns both from here
  int r = SSL_connect(m_ssl);
  // With the hello written and the input empty, wanting to read is the expected result.
  if (r > 0 || SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ) return false;
  char* hello = nullptr;
  long n = BIO_get_mem_data(out, &hello);
  return n > 0 && LoopbackServer::SendAll(m_fd.Get(), std::string(hello, static_cast<size_t>(n)));
}

bool TlsClient::WaitRefused(int timeoutMs) {
  if (SockPoll(m_fd.Get(), POLLIN, timeoutMs) <= 0) return false;
  char c;
  // The end of the stream or a reset, with nothing from the server before.
  return SockRecv(m_fd.Get(), &c, 1, MSG_PEEK) <= 0;
}

bool TlsClient::ReadHead(std::string& head) {
  // One byte at a time, so nothing after the blank line is consumed.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && SSL_read(m_ssl, &c, 1) == 1) head.push_back(c);
  return head.find("\r\n\r\n") != std::string::npos;
}

bool TlsClient::Request(const std::string& path) {
  const std::string get = Get(path, true);
  if (!m_ssl || SSL_write(m_ssl, get.data(), static_cast<int>(get.size())) <= 0) return false;
  std::string head;
  return ReadHead(head) && head.rfind("HTTP/1.1 200 ", 0) == 0 &&
         head.find("Content-Length: 0\r\n") != std::string::npos;
}

bool TlsClient::StartStream(const std::string& path) {
  const std::string get = Get(path, true);
  if (!m_ssl || SSL_write(m_ssl, get.data(), static_cast<int>(get.size())) <= 0) return false;
  std::string head;
  return ReadHead(head) && head.rfind("HTTP/1.1 200 ", 0) == 0;
}

std::string TlsClient::ReadCount(size_t count, int timeoutMs) {
  std::string out;
  if (!m_ssl || !SockSetNonBlocking(m_fd.Get(), true)) return out;
  char buffer[16384];
  while (out.size() < count) {
    // Capped so bytes beyond count stay unread: for 20000, a full first read of 16384 leaves 3616.
    const size_t want = std::min(sizeof(buffer), count - out.size());
    int n = SSL_read(m_ssl, buffer, static_cast<int>(want));
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Polls only after SSL_read runs dry, since decrypted bytes it holds would not show on the
    // socket. Each wait gets the full timeoutMs again.
    if (SSL_get_error(m_ssl, n) != SSL_ERROR_WANT_READ || SockPoll(m_fd.Get(), POLLIN, timeoutMs) <= 0) break;
  }
  SockSetNonBlocking(m_fd.Get(), false);
  return out;
}

std::string TlsClient::Exchange(const std::string& request) {
  std::string head;
  if (!m_ssl || SSL_write(m_ssl, request.data(), static_cast<int>(request.size())) <= 0) return head;
  if (!ReadHead(head)) head.clear();
  return head;
}

bool TlsClient::WaitClosed(int timeoutMs, bool* alert) {
  if (alert) *alert = false;
  if (!m_ssl || !SockSetNonBlocking(m_fd.Get(), true)) return false;
  // Non-blocking: records that carry no data (session tickets) must not
  // leave the read waiting.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char sink[4096];
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < end) {
    int n = SSL_read(m_ssl, sink, sizeof(sink));
    if (n > 0) continue;
    const int error = SSL_get_error(m_ssl, n);
    if (error != SSL_ERROR_WANT_READ) {
      // Only a close_notify gives ZERO_RETURN; a reset or bare end of stream leaves alert false.
      if (alert) *alert = error == SSL_ERROR_ZERO_RETURN;
      closed = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast cuts 0.4 ms to 0; adding 1 makes the poll wait instead of spinning until the
    // deadline.
    if (SockPoll(m_fd.Get(), POLLIN, static_cast<int>(left.count()) + 1) < 0) closed = true;
  }
  SockSetNonBlocking(m_fd.Get(), false);
  return closed;
}
