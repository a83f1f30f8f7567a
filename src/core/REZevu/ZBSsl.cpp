/*
 * Initialises OpenSSL once, turns the calling thread's OpenSSL error queue into text, and loads
 * the platform's trusted roots into a context.
 */
#include "REZevu/ZBSsl.h"

#ifdef _WIN32
// windows.h first: wincrypt.h builds on it.
#include <windows.h>

#include <wincrypt.h>
#endif

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "REZevu/ZBError.h"

// Callers that arrive during the first call wait for it. Its result is kept, so a failed
// initialisation is not tried again.
bool CZBSsl::InitSsl() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  });
  return ready;
}

const char* CZBSsl::TakeError(char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  const char* data = nullptr;
  int flags = 0;
  // Takes the oldest entry of the queue. data belongs to OpenSSL, so the text is built before the
  // queue is cleared.
  unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  if (e != 0) {
    if (ERR_SYSTEM_ERROR(e)) {
      // A C library call failed (fopen of a missing file): its errno.
#if defined(_WIN32)
      std::snprintf(buffer, size, "%s", std::strerror(ERR_GET_REASON(e)));
#else
      std::snprintf(buffer, size, "%s", ZBSystemErrorText(ERR_GET_REASON(e)));
#endif
    } else {
      const char* reason = ERR_reason_error_string(e);
      bool detail = (flags & ERR_TXT_STRING) && data && *data;
      if (!reason)
        ERR_error_string_n(e, buffer, size);
      else if (detail)
        std::snprintf(buffer, size, "%s (%s)", reason, data);
      else
        std::snprintf(buffer, size, "%s", reason);
    }
  }
  // Drops the remaining entries too, so the next failure does not report a stale one.
  ERR_clear_error();
  return buffer;
}

bool CZBSsl::LoadSystemTrust(ssl_ctx_st* ctx) {
  if (!ctx) return false;
#ifdef _WIN32
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  // The trusted roots only: the "CA" store's intermediates are no anchors,
  // and a user may add to it without being asked.
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (!system) return false;
  // Each call frees the context passed in, so continue leaks nothing.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(system, nullptr); c;
       c = CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    // The store takes its own reference, so x is freed whether or not it was added.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(system, 0);
  // Skipped certificates may have left errors that a later TakeError would report.
  ERR_clear_error();
  return added > 0;
#else
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
#endif
}
