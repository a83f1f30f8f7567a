// IZBHTTPSocket::CreateObject: the one place that maps a scheme to a socket
// implementation. Each scheme's implementation is added here.
#include <new>

#include "HTTPSocket.h"
#include "REZevu/ZBString.h"

IZBHTTPSocket* IZBHTTPSocket::CreateObject(const char* scheme, bool client) {
  if (!scheme) return nullptr;
  if (CZBString::IsEqual(scheme, "http")) return new (std::nothrow) IHTTPSocket(client);
  return nullptr;
}
