// Load and unload steps of the library: initialise OpenSSL when the library
// is loaded and free the TLS server context when it is unloaded.
#include "HTTPSocketSSL.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
  IHTTPSocketSSL::HTTPSInitialize();
}

__attribute__((destructor)) void OnLibraryUnload() {
  IHTTPSocketSSL::HTTPSInvalidate();
}

}  // namespace
