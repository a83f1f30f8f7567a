// One-time initialisation of OpenSSL (libssl and libcrypto) for the whole
// process, and the text of OpenSSL's failures for messages. Any thread may
// call both, as often as it likes.
#pragma once

#include <cstddef>

#include "REZevu/ZBDefine.h"

struct ssl_ctx_st;

class REZEVU_API CZBSsl {
 public:
  // Loads the error strings and the default algorithms once; later calls do
  // nothing. True when OpenSSL is ready.
  static bool InitSsl();
  // Takes the calling thread's OpenSSL error queue: writes the text of its
  // oldest error, the cause (later ones only say where it surfaced), into
  // buffer, for instance "No such file or directory", "no start line
  // (Expecting: TRUSTED CERTIFICATE)" or "key values mismatch", and empties
  // the queue. "" when the queue held nothing. Returns buffer.
  static const char* TakeError(char* buffer, size_t size);
  // Makes the system's trusted certificates ctx's trust store: OpenSSL's
  // default locations on POSIX, the certificates of the Windows "ROOT"
  // system store on Windows (OpenSSL's default there is a folder of its own
  // build, which no Windows system fills). Any thread, for a
  // context it alone uses. True when some certificate was loaded.
  static bool LoadSystemTrust(ssl_ctx_st* ctx);
};
