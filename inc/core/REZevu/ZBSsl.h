// One-time initialisation of OpenSSL (libssl and libcrypto) for the whole
// process. Any thread may call InitSsl, as often as it likes.
#pragma once

#include "REZevu/ZBDefine.h"

class REZEVU_API CZBSsl {
 public:
  // Loads the error strings and the default algorithms once; later calls do
  // nothing. True when OpenSSL is ready.
  static bool InitSsl();
};
