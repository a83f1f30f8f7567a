// One-time initialisation of OpenSSL (libssl and libcrypto) for the whole
// process. Any thread may call InitSsl, as often as it likes.
#pragma once

#include "REZevu/ZBDefine.h"

struct ssl_ctx_st;

class REZEVU_API CZBSsl {
 public:
  // Loads the error strings and the default algorithms once; later calls do
  // nothing. True when OpenSSL is ready.
  static bool InitSsl();
  // Makes the system's trusted certificates ctx's trust store: OpenSSL's
  // default locations on POSIX, the certificates of the Windows "ROOT"
  // system store on Windows (OpenSSL's default there is a folder of its own
  // build, which no Windows system fills). Any thread, for a
  // context it alone uses. True when some certificate was loaded.
  static bool LoadSystemTrust(ssl_ctx_st* ctx);
};
