// IZBHTTPSocket::CreateObject: the one place that maps a scheme to a socket
// implementation. Each scheme's implementation is added here.
#include <new>

#include "HTTPSocket.h"
#include "HTTPSocketSSL.h"
#include "REZevu/ZBString.h"
#include "WEBSocket.h"

IZBHTTPSocket* IZBHTTPSocket::CreateObject(const char* scheme, bool client) {
  if (!scheme) return nullptr;
  if (CZBString::IsEqual(scheme, "http")) return new (std::nothrow) IHTTPSocket(client);
  if (CZBString::IsEqual(scheme, "https")) return new (std::nothrow) IHTTPSocketSSL(client);
  if (CZBString::IsEqual(scheme, "ws")) return new (std::nothrow) IWEBSocket(client);
  return nullptr;
}
