/*
 * Initialises OpenSSL with its error strings once; later calls return the first call's result.
 */
#include "REZevu/ZBSsl.h"

#include <openssl/ssl.h>

#include <mutex>

bool CZBSsl::InitSsl() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  });
  return ready;
}
