// Test helper: one throwaway CA for the whole test program, whose server
// certificate and key the library's TLS listeners use (the process's TLS
// server context reads them when the first HTTPS listener starts). For
// programs that link the library; any thread, first call made once.
#pragma once

#include "DEDovIzerSSL.h"
#include "TestCA.h"

inline const TestCA& ServerCA() {
  static TestCA ca;
  static bool set =
      ca.IsReady() && DEDOVIzerSetSSLFiles(ca.ServerCert().c_str(), ca.ServerKey().c_str()) == 0;
  (void)set;
  return ca;
}
