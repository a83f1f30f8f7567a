#include "REZevu/ZBSsl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "REZevu/ZBError.h"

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
  ERR_clear_error();
  return buffer;
}
