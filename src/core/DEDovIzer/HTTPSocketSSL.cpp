#include "HTTPSocketSSL.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "DEDovIzerSSL.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBSsl.h"
#include "REZevu/ZBTime.h"

namespace {

const char kDefaultCert[] = "/mnt/mtd/Config/ssl/servcert.pem";
const char kDefaultKey[] = "/mnt/mtd/Config/ssl/servkey.pem";

// Handshake budget of the server side and of Send/Recv without a timeout.
const unsigned int kAcceptBudget = 1000;
const unsigned int kStepBudget = 100;

// ---- settings ----

struct SslSettings {
  std::mutex lock;
  std::string cert, key;       // empty: environment or default
  std::string caFile, caPath;  // both empty: environment or system store
};

SslSettings& Settings() {
  static SslSettings s;
  return s;
}

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Resolve(const std::string& set, const char* env, const char* fallback) {
  if (!set.empty()) return set;
  std::string v = FromEnv(env);
  return v.empty() ? std::string(fallback) : v;
}

// ---- the server context ----

CZBMutex& ContextLock() {
  static CZBMutex m;
  return m;
}

std::atomic<SSL_CTX*> g_serverCtx{nullptr};
int g_createCount = 0;  // guarded by ContextLock()

// ---- socket BIO ----
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer has reset; this one goes through CZBSocket, which
// never does.

int BioFd(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  int n = CZBSocket::Send(static_cast<ZBSOCKET>(BioFd(bio)), data, static_cast<size_t>(length));
  if (n < 0 && CZBSocket::IsWouldBlock(CZBSocket::GetLastError())) BIO_set_retry_write(bio);
  return n;
}

int BioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  int n = CZBSocket::Recv(static_cast<ZBSOCKET>(BioFd(bio)), buffer, static_cast<size_t>(size));
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (n < 0 && CZBSocket::IsWouldBlock(CZBSocket::GetLastError())) BIO_set_retry_read(bio);
  return n;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) ? 1 : 0;
    case BIO_C_GET_FD:
      return BioFd(bio);
    default:
      return 0;
  }
}

struct BioMethod {
  BIO_METHOD* method = nullptr;
  BioMethod() {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "zbsocket");
    if (method && (!BIO_meth_set_write(method, BioWrite) || !BIO_meth_set_read(method, BioRead) ||
                   !BIO_meth_set_ctrl(method, BioCtrl))) {
      BIO_meth_free(method);
      method = nullptr;
    }
  }
  ~BioMethod() { BIO_meth_free(method); }
};

// Binds ssl to the native socket; false when the BIO cannot be made.
bool AttachSocket(SSL* ssl, unsigned long long socket) {
  static BioMethod s_method;
  if (!s_method.method) return false;
  BIO* bio = BIO_new(s_method.method);
  if (!bio) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// True for an IPv4 or IPv6 literal (IPv6 with or without brackets); the bare
// address goes to literal.
bool IsAddressLiteral(const std::string& host, std::string* literal) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!CZBSocketAddress::IsAddressLiteral(h.c_str())) return false;
  *literal = h;
  return true;
}

// One load step of the server context (ret as OpenSSL's call gave it):
// prints line, after a failure with OpenSSL's reason; the first failure of
// a context becomes the calling thread's reason, naming file (and, for a
// key, the certificate it goes with).
void LoadStep(int ret, const char* line, const char* file, const char* forCert, bool& failed) {
  if (ret == 1) {
    ZBPrintf("%s\n", line);
    return;
  }
  char why[256];
  CZBSsl::TakeError(why, sizeof why);
  ZBPrintf("%s %s\n", line, why);
  if (!failed) {
    if (forCert)
      ZBSetErrorReason("HTTPS private key %s (for certificate %s): %s", file, forCert, why);
    else
      ZBSetErrorReason("HTTPS certificate %s: %s", file, why);
  }
  failed = true;
}

int WaitBudget(unsigned int timeout, const CZBTimeout& budget) {
  if (timeout == 0) return 0;
  return static_cast<int>(std::min<uint64_t>(budget.Remaining(), INT_MAX));
}

}  // namespace

// ---- exported settings ----

int DEDOVIzerSetSSLFiles(const char* cert, const char* key) {
  try {
    SslSettings& s = Settings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.cert = cert ? cert : "";
    s.key = key ? key : "";
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int DEDOVIzerSetSSLTrust(const char* caFile, const char* caPath) {
  try {
    SslSettings& s = Settings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.caFile = caFile ? caFile : "";
    s.caPath = caPath ? caPath : "";
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

// ---- process-wide steps ----

void IHTTPSocketSSL::HTTPSInitialize() {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ContextLock();
  Settings();
  ZBPrintf("%s(%d)--------------->OK.\n", "IHTTPSocketSSL::HTTPSInitialize", __LINE__);
}

int IHTTPSocketSSL::HTTPSCreateSSL() {
  CZBGuard guard(ContextLock());
  if (g_serverCtx.load()) return ZB_OK;
  std::string cert, key;
  try {
    SslSettings& s = Settings();
    std::lock_guard<std::mutex> lock(s.lock);
    cert = Resolve(s.cert, "DEDOVIZER_SSL_CERT", kDefaultCert);
    key = Resolve(s.key, "DEDOVIZER_SSL_KEY", kDefaultKey);
  } catch (const std::bad_alloc&) {
    ZBSetErrorReason("HTTPS certificate: out of memory");
    return ZB_E_FAILED;
  }
  ++g_createCount;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  char why[256];
  if (!ctx) {
    ZBSetErrorReason("HTTPS server context: %s", CZBSsl::TakeError(why, sizeof why));
    return ZB_E_FAILED;
  }
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  SSL_CTX_set_options(ctx, 0);
  SSL_CTX_sess_set_cache_size(ctx, 4);
  // A write that could not finish is retried from wherever the caller's
  // output buffer is by then: a push may have reallocated it meanwhile.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Each step prints its line; a failed one adds OpenSSL's reason, and the
  // first failure is the caller's reason.
  bool failed = false;
  char line[512];
  int ret = SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
  std::snprintf(line, sizeof line, "SSL_CTX_use_certificate_file, file = %s, ret = %d", cert.c_str(), ret);
  LoadStep(ret, line, cert.c_str(), nullptr, failed);
  ret = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  std::snprintf(line, sizeof line, "SSL_CTX_use_PrivateKey_file,\tfile = %s, ret = %d", key.c_str(), ret);
  LoadStep(ret, line, key.c_str(), cert.c_str(), failed);
  ret = SSL_CTX_check_private_key(ctx);
  std::snprintf(line, sizeof line, "SSL_CTX_check_private_key,  ret = %d", ret);
  LoadStep(ret, line, key.c_str(), cert.c_str(), failed);
  // No client certificate is asked for.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (failed) {
    // Not kept: the next start reads the files again.
    SSL_CTX_free(ctx);
    return ZB_E_FAILED;
  }
  ZBPrintf("%s(%d)--------------->OK.\n", "IHTTPSocketSSL::HTTPSCreateSSL", __LINE__);
  g_serverCtx.store(ctx);
  return ZB_OK;
}

void IHTTPSocketSSL::HTTPSInvalidate() {
  CZBGuard guard(ContextLock());
  if (g_createCount <= 0) return;
  // Every creation attempt counted once, yet unload calls this only once:
  // free on the first call so the context never outlives the library.
  g_createCount = 0;
  // Connections still open keep their own reference to the context.
  SSL_CTX* ctx = g_serverCtx.exchange(nullptr);
  if (ctx) SSL_CTX_free(ctx);
  ZBPrintf("%s(%d)--------------->OK.\n", "IHTTPSocketSSL::HTTPSInvalidate", __LINE__);
}

// ---- the socket ----

IHTTPSocketSSL::IHTTPSocketSSL(bool client) : IHTTPSocket(client), m_ctx(nullptr), m_ssl(nullptr) {}

IHTTPSocketSSL::~IHTTPSocketSSL() {
  // Release has closed the connection already; this only covers a socket
  // destroyed without it.
  if (m_ssl) SSL_free(m_ssl);
  if (m_ctx) SSL_CTX_free(m_ctx);
}

int IHTTPSocketSSL::SetHostName(const char* host) {
  try {
    m_host = host ? host : "";
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

bool IHTTPSocketSSL::HasPending() const {
  return m_ssl && SSL_pending(m_ssl) > 0;
}

int IHTTPSocketSSL::Close() {
  if (m_ssl) {
    SSL_set_shutdown(m_ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  m_alertWaiting = false;
  if (m_ctx) {
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
  }
  return IHTTPSocket::Close();
}

int IHTTPSocketSSL::Accept(unsigned long long socket, unsigned int) {
  int r = AcceptStart(socket);
  if (r != ZB_OK) return r;
  return OnConnect(kAcceptBudget);
}

int IHTTPSocketSSL::AcceptStart(unsigned long long socket) {
  ZBClearErrorReason();
  if (m_client || m_handle != INVALID_SOCKET) {
    ZB_TRACE("IHTTPSocketSSL::Accept");
    return ZB_E_STATE;
  }
  if (socket == INVALID_SOCKET) return ZB_E_INVALID_ARG;
  m_handle = socket;
  m_connected = false;
  if (!m_ssl) {
    SSL_CTX* ctx = g_serverCtx.load();
    if (!ctx) {
      ZB_TRACE("IHTTPSocketSSL::Accept");
      ZBSetErrorReason("TLS accept: no server context (no HTTPS listener has started)");
      Close();
      return ZB_E_UNSUPPORTED;
    }
    m_ssl = SSL_new(ctx);
    if (!m_ssl || !AttachSocket(m_ssl, m_handle)) {
      char why[256];
      ZBSetErrorReason("TLS accept: no TLS connection object: %s", CZBSsl::TakeError(why, sizeof why));
      ZBPrintf("SSL_new: Failed.\n");
      Close();
      return ZB_E_UNSUPPORTED;
    }
    SSL_set_accept_state(m_ssl);
  }
  return ZB_OK;
}

int IHTTPSocketSSL::HandshakeStep(bool& wantWrite) {
  if (m_connected) return ZB_OK;
  if (!m_ssl) return ZB_E_STATE;
  ERR_clear_error();
  errno = 0;
  int hs = SSL_do_handshake(m_ssl);
  if (hs > 0) {
    m_connected = true;
    return ZB_OK;
  }
  int sysError = errno;
  int error = SSL_get_error(m_ssl, hs);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    wantWrite = error == SSL_ERROR_WANT_WRITE;
    return 1;
  }
  PrintFailure(error, sysError);
  Close();
  return ZB_E_FAILED;
}

bool IHTTPSocketSSL::HandshakeHeard() const {
  // Bytes read from the peer, not the handshake's state: the first step
  // moves the state on before anything has arrived.
  return m_connected || (m_ssl && SSL_get_rbio(m_ssl) && BIO_number_read(SSL_get_rbio(m_ssl)) > 0);
}

int IHTTPSocketSSL::ShutdownSend() {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  // The alert goes once, however many owners end the sending side; one the
  // socket had no room for is sent by the next call, and the TCP end waits
  // for it (after the TCP end it could never go).
  if (m_ssl && m_connected && (!(SSL_get_shutdown(m_ssl) & SSL_SENT_SHUTDOWN) || m_alertWaiting)) {
    // The server context shuts down quietly; an answer that ends its
    // connection says so with the alert, so the client can tell the end
    // from a cut.
    SSL_set_quiet_shutdown(m_ssl, 0);
    ERR_clear_error();
    int r = SSL_shutdown(m_ssl);
    m_alertWaiting = r < 0 && SSL_get_error(m_ssl, r) == SSL_ERROR_WANT_WRITE;
    ERR_clear_error();
    if (m_alertWaiting) return ZB_OK;
  }
  CZBSocket::Shutdown(m_handle, 1);
  return ZB_OK;
}

int IHTTPSocketSSL::Connect(CZBSocketAddress& local, CZBSocketAddress& peer, unsigned int timeout) {
  if (m_handle == INVALID_SOCKET) {
    // The address is the name to check when no host name was given; the
    // connect may still be in progress when the TLS connection is set up.
    char text[ZB_ADDRSTRLEN];
    try {
      m_peer = peer.ToString(text, false);
    } catch (const std::bad_alloc&) {
      return ZB_E_FAILED;
    }
  }
  int r = IHTTPSocket::Connect(local, peer, timeout);
  // A TCP connect that completed at once has not reached WaitConnect yet.
  if (r == ZB_OK && !m_ssl && m_handle != INVALID_SOCKET) return WaitConnect(timeout);
  return r;
}

bool IHTTPSocketSSL::SetupClient() {
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  std::string caFile, caPath;
  {
    SslSettings& s = Settings();
    std::lock_guard<std::mutex> lock(s.lock);
    caFile = s.caFile;
    caPath = s.caPath;
  }
  if (caFile.empty() && caPath.empty()) {
    caFile = FromEnv("DEDOVIZER_SSL_CA_FILE");
    caPath = FromEnv("DEDOVIZER_SSL_CA_PATH");
  }
  int loaded = caFile.empty() && caPath.empty()
                   ? (CZBSsl::LoadSystemTrust(m_ctx) ? 1 : 0)
                   : SSL_CTX_load_verify_locations(m_ctx, caFile.empty() ? nullptr : caFile.c_str(),
                                                   caPath.empty() ? nullptr : caPath.c_str());
  m_trustProblem.clear();
  if (loaded != 1) {
    // Nothing trusted: the handshake fails its verification and its reason
    // names the trust store that did not load.
    ZBPrintf("SSL trust store not loaded(file = %s, path = %s)\n", caFile.c_str(), caPath.c_str());
    char why[256];
    CZBSsl::TakeError(why, sizeof why);
    if (caFile.empty() && caPath.empty())
      m_trustProblem = "the system's trust store did not load";
    else
      m_trustProblem = "trust store not loaded (" + (caFile.empty() ? "path " + caPath : "file " + caFile) +
                       (why[0] ? std::string(": ") + why : std::string()) + ")";
  }
  m_ssl = SSL_new(m_ctx);
  if (!m_ssl) return false;
  SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  std::string literal;
  if (!m_host.empty() && !IsAddressLiteral(m_host, &literal)) {
    // Names travel as SNI and must match the certificate.
    if (SSL_set_tlsext_host_name(m_ssl, m_host.c_str()) != 1 || SSL_set1_host(m_ssl, m_host.c_str()) != 1)
      return false;
  } else {
    // An address (given, or the one connected to when no name was given)
    // must be in
    // the certificate's IP entries; addresses are never sent as SNI.
    if (literal.empty()) literal = m_peer;
    if (literal.empty()) return false;
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), literal.c_str()) != 1) return false;
  }
  if (!AttachSocket(m_ssl, m_handle)) return false;
  SSL_set_connect_state(m_ssl);
  return true;
}

int IHTTPSocketSSL::WaitConnect(unsigned int timeout) {
  ZBClearErrorReason();
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (!m_ssl) {
    // Only a client socket reaches here without a TLS connection: a server
    // socket gets one in Accept or is closed.
    m_connected = false;
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_client_method());
    bool ok = m_ctx != nullptr;
    if (!ok) ZBPrintf("SSL_CTX_new: Failed.\n");
    try {
      ok = ok && SetupClient();
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (!ok) {
      char why[256], target[kTargetSize];
      ZBSetErrorReason("TLS setup for %s: %s", Target(target, sizeof target),
                       CZBSsl::TakeError(why, sizeof why));
      if (m_ctx) ZBPrintf("SSL_new: Failed.\n");
      Close();
      return ZB_E_UNSUPPORTED;
    }
  }
  return OnConnect(timeout);
}

bool IHTTPSocketSSL::NothingWritten() const {
  BIO* out = m_ssl ? SSL_get_wbio(m_ssl) : nullptr;
  return !out || BIO_number_written(out) == 0;
}

const char* IHTTPSocketSSL::Target(char* buffer, size_t size) const {
  CZBSocketAddress peer;
  if (m_client)
    peer = m_remote;
  else if (m_proxyset)
    peer = m_proxypeer;  // the client behind a balancer (its PROXY header)
  else if (m_handle == INVALID_SOCKET || peer.SetSocketPeer(m_handle) != ZB_OK)
    return std::snprintf(buffer, size, "the client"), buffer;
  if (m_host.empty()) return peer.ToString(buffer, size);
  // The name the client asked for, with the port it connected to.
  bool v6 = m_host.find(':') != std::string::npos && m_host.front() != '[';
  std::snprintf(buffer, size, v6 ? "[%s]:%u" : "%s:%u", m_host.c_str(),
                static_cast<unsigned>(peer.GetPort()));
  return buffer;
}

void IHTTPSocketSSL::PrintFailure(int error, int sysError) {
  char target[kTargetSize], why[256];
  long verify = SSL_get_verify_result(m_ssl);
  CZBSsl::TakeError(why, sizeof why);
  // A client that got nothing out has not connected: the connect's own
  // error says why (the socket keeps it where the failed write did not
  // take it, as on Windows).
  int tcpError = 0;
  if (m_client && NothingWritten()) {
    tcpError = CZBSocket::GetSocketError(m_handle);
    if (tcpError == 0 && error == SSL_ERROR_SYSCALL) tcpError = sysError;
  }
  if (tcpError != 0)
    ZBSetErrorReason("connect to %s: %s", Target(target, sizeof target), ZBSystemErrorText(tcpError));
  else if (verify != X509_V_OK)
    ZBSetErrorReason("TLS handshake with %s: %s (%s)%s%s", Target(target, sizeof target),
                     why[0] ? why : "certificate verify failed", X509_verify_cert_error_string(verify),
                     m_trustProblem.empty() ? "" : "; ", m_trustProblem.c_str());
  else if (why[0])
    ZBSetErrorReason("TLS handshake with %s: %s", Target(target, sizeof target), why);
  else if (error == SSL_ERROR_SYSCALL && sysError != 0)
    ZBSetErrorReason("TLS handshake with %s: %s", Target(target, sizeof target), ZBSystemErrorText(sysError));
  else if (error == SSL_ERROR_SYSCALL)
    ZBSetErrorReason("TLS handshake with %s: the peer closed the connection", Target(target, sizeof target));
  else
    ZBSetErrorReason("TLS handshake with %s: TLS error %d", Target(target, sizeof target), error);
  ZBPrintf("SSL_do_handshake error(%d, %d) %s\n", error, sysError, ZBErrorReason());
  if (verify != X509_V_OK) {
    ZBPrintf("SSL certificate verify failed(%ld): %s\n", verify, X509_verify_cert_error_string(verify));
  } else if (why[0]) {
    ZBPrintf("SSL handshake failed: %s\n", why);
  } else if (error == SSL_ERROR_SYSCALL) {
    ZBPrintf("SSL handshake failed: %s\n", sysError ? "socket error" : "the peer closed the connection");
  }
}

int IHTTPSocketSSL::OnConnect(unsigned int timeout) {
  CZBTimeout budget(timeout);
  bool wantRead = false, wantWrite = true;
  for (;;) {
    if (m_connected) return ZB_OK;
    if (!m_ssl) return ZB_E_STATE;
    if (budget.Check(0, false)) {
      char target[kTargetSize];
      bool tcp = m_client && NothingWritten();
      ZBSetErrorReason("%s %s: no answer within %u ms", tcp ? "connect to" : "TLS handshake with",
                       Target(target, sizeof target), timeout);
      ZBPrintf("%s(%d)---------->timeout %s\n", "IHTTPSocketSSL::OnConnect", __LINE__, ZBErrorReason());
      Close();
      return ZB_E_TIMEOUT;
    }
    bool readable = false, writable = false;
    int r = WaitSocket(wantRead, wantWrite, static_cast<unsigned int>(WaitBudget(timeout, budget)), &readable,
                       &writable);
    if (r < 0) {
      int err = errno;
      char target[kTargetSize];
      ZBSetErrorReason("TLS handshake with %s: %s", Target(target, sizeof target), ZBSystemErrorText(err));
      ZBPrintf("%s(%d)---------->err = %d %s\n", "IHTTPSocketSSL::OnConnect", __LINE__, err, ZBErrorReason());
      Close();
      return ZB_E_TIMEOUT;
    }
    if (r == 0 || !(readable || writable)) {
      if (timeout == 0) return ZB_OK;
      continue;
    }
    // SSL_ERROR_SYSCALL counts as failed: with this BIO a socket that would
    // block always comes back as WANT_READ/WANT_WRITE, so it is a real fault
    // (or the peer closed), and waiting on it again would only spin.
    r = HandshakeStep(wantWrite);
    if (r <= 0) return r;
    wantRead = !wantWrite;
  }
}

// Writes as much of data as the connection takes now; with wait, each
// write first waits up to timeout for the socket to become writable.
int IHTTPSocketSSL::WriteSome(const char* data, unsigned int length, bool wait, unsigned int timeout) {
  if (!data || length == 0 || !m_connected) return 0;
  unsigned int done = 0;
  while (done < length) {
    if (wait) {
      bool writable = false;
      if (WaitSocket(false, true, timeout, nullptr, &writable) < 0) return ZB_E_WRITE;
      if (!writable) break;
    }
    ERR_clear_error();
    int n = SSL_write(m_ssl, data + done, static_cast<int>(std::min<unsigned int>(length - done, INT_MAX)));
    if (n > 0) {
      done += static_cast<unsigned int>(n);
      continue;
    }
    int error = SSL_get_error(m_ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
    ERR_clear_error();
    return ZB_E_WRITE;
  }
  return static_cast<int>(std::min<unsigned int>(done, INT_MAX));
}

int IHTTPSocketSSL::Send(const char* data, unsigned int length) {
  int r = WaitConnect(kStepBudget);
  if (r != ZB_OK) return r;
  return WriteSome(data, length, false, 0);
}

int IHTTPSocketSSL::SendGather(const CZBSendSlice* slices, int count) {
  int r = WaitConnect(kStepBudget);
  if (r != ZB_OK) return r;
  if (!slices) return 0;
  // A write that stopped short is retried with the same bytes at the front
  // by the next call, as the partial write mode asks.
  size_t done = 0;
  for (int i = 0; i < count && done < static_cast<size_t>(INT_MAX); ++i) {
    const unsigned int length =
        static_cast<unsigned int>(std::min(slices[i].length, static_cast<size_t>(INT_MAX) - done));
    if (length == 0) continue;
    int n = WriteSome(static_cast<const char*>(slices[i].data), length, false, 0);
    if (n < 0) return done > 0 ? static_cast<int>(done) : n;
    done += static_cast<size_t>(n);
    if (static_cast<unsigned int>(n) < length) break;
  }
  return static_cast<int>(done);
}

int IHTTPSocketSSL::Send(const char* data, unsigned int length, unsigned int timeout) {
  int r = WaitConnect(timeout);
  if (r != ZB_OK) return r;
  return WriteSome(data, length, true, timeout);
}

int IHTTPSocketSSL::Recv(char* buffer, unsigned int size) {
  int r = WaitConnect(kStepBudget);
  if (r != ZB_OK) return r;
  if (!buffer || size == 0 || !m_connected) return 0;
  ERR_clear_error();
  int n = SSL_read(m_ssl, buffer, static_cast<int>(std::min<unsigned int>(size, INT_MAX)));
  if (n > 0) return n;
  int error = SSL_get_error(m_ssl, n);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
  // SSL_ERROR_ZERO_RETURN is the peer's orderly close; an end of stream
  // without the alert counts as one too (many servers end so), a reset or
  // any other failure does not.
  bool orderly = error == SSL_ERROR_ZERO_RETURN;
  if (!orderly && error == SSL_ERROR_SSL)
    orderly = ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  if (!orderly && error == SSL_ERROR_SYSCALL)
    orderly = ERR_peek_error() == 0 && CZBSocket::GetLastError() == 0;
  m_orderlyEnd = orderly;
  ERR_clear_error();
  return ZB_E_READ;
}

int IHTTPSocketSSL::Recv(char* buffer, unsigned int size, unsigned int timeout) {
  int r = WaitConnect(timeout);
  if (r != ZB_OK) return r;
  if (!buffer || size == 0 || !m_connected) return 0;
  // Bytes already decrypted do not show on the socket: read them at once.
  if (!HasPending()) {
    bool readable = false;
    if (WaitSocket(true, false, timeout, &readable, nullptr) < 0) return ZB_E_READ;
    if (!readable) return 0;
  }
  return Recv(buffer, size);
}
