// IZBHTTPSocket::CreateObject: the one place that maps a scheme to a socket
// implementation. Each scheme's implementation is added here.
#include "HTTPSocket.h"
#include "HTTPSocketSSL.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBString.h"
#include "WEBSocket.h"

IZBHTTPSocket* IZBHTTPSocket::CreateObject(const char* scheme, bool client) {
  if (!scheme) return nullptr;
  if (CZBString::IsEqual(scheme, "http")) return ZBNew<IHTTPSocket>(client);
  if (CZBString::IsEqual(scheme, "https")) return ZBNew<IHTTPSocketSSL>(client);
  if (CZBString::IsEqual(scheme, "ws")) return ZBNew<IWEBSocket>(client);
  return nullptr;
}
