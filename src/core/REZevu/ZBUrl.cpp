/*
 * Splits an absolute URL into scheme, user, password, host, port and path. Parse first empties the
 * object, then checks the whole text through pointers into it, and copies the parts out only once
 * nothing can be refused any more. A rejected URL therefore leaves the fields empty and the port
 * 0. The fragment is dropped from the path but stays in m_url, which keeps the text as given.
 */
#include "REZevu/ZBUrl.h"

#include <cctype>
#include <cstring>

namespace {

bool IsSchemeChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters of a bracketed IPv6 host, with an optional zone ("fe80::1%eth0").
bool IsV6HostChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%' || c == '_' || c == '-';
}

bool ParsePort(const char* begin, const char* end, unsigned short* port) {
  // Five digits at most keep value at 99999 or below, so it cannot overflow; "70000" gets past
  // this test and is refused by the range check.
  if (end - begin > 5) return false;
  unsigned long value = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<unsigned short>(value);
  return true;
}

void Assign(CZBString& out, const char* begin, const char* end) {
  out.Empty();
  if (end > begin) out.AppendDAT(begin, static_cast<size_t>(end - begin));
}

}  // namespace

CZBUrl& CZBUrl::operator=(const char* url) {
  Parse(url);
  return *this;
}

void CZBUrl::Clear() {
  m_url.Empty();
  m_scheme.Empty();
  m_user.Empty();
  m_password.Empty();
  m_host.Empty();
  m_hostport.Empty();
  m_path.Empty();
  m_port = 0;
  m_hasport = false;
}

unsigned short CZBUrl::GetDefaultPort(const char* scheme) {
  if (CZBString::IsEqual(scheme, "http") || CZBString::IsEqual(scheme, "ws")) return 80;
  if (CZBString::IsEqual(scheme, "https") || CZBString::IsEqual(scheme, "wss")) return 443;
  return 0;
}

bool CZBUrl::Parse(const char* url) {
  Clear();
  if (CZBString::IsEmpty(url)) return false;
  // Parts end up in request lines and headers: no spaces or control bytes.
  for (const char* p = url; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7f) return false;
  }

  const char* sep = strstr(url, "://");
  if (!sep || sep == url || !isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (const char* p = url; p < sep; ++p)
    if (!IsSchemeChar(*p)) return false;

  const char* auth = sep + 3;
  const char* authEnd = auth + strcspn(auth, "/?#");
  const char* hostBegin = auth;
  const char* at = nullptr;
  // The last '@' ends the user part and the first ':' before it starts the password: "u:p@q@h"
  // gives user "u", password "p@q" and host "h".
  for (const char* p = auth; p < authEnd; ++p)
    if (*p == '@') at = p;
  const char* userEnd = nullptr;
  if (at) {
    hostBegin = at + 1;
    userEnd = static_cast<const char*>(memchr(auth, ':', static_cast<size_t>(at - auth)));
  }

  const char* host = hostBegin;
  const char* hostEnd;
  const char* portBegin = nullptr;  // first digit of the port, when a ':' follows the host
  if (*hostBegin == '[') {
    const char* close =
        static_cast<const char*>(memchr(hostBegin, ']', static_cast<size_t>(authEnd - hostBegin)));
    if (!close || close == hostBegin + 1) return false;
    for (const char* p = hostBegin + 1; p < close; ++p)
      if (!IsV6HostChar(*p)) return false;
    // The host is stored without its brackets, while m_hostport keeps them: "[::1]:8080" gives
    // "::1" and "[::1]:8080".
    host = hostBegin + 1;
    hostEnd = close;
    if (close + 1 < authEnd) {
      if (close[1] != ':') return false;
      portBegin = close + 2;
    }
  } else {
    const char* colon =
        static_cast<const char*>(memchr(hostBegin, ':', static_cast<size_t>(authEnd - hostBegin)));
    hostEnd = colon ? colon : authEnd;
    if (colon) portBegin = colon + 1;
    for (const char* p = hostBegin; p < hostEnd; ++p)
      if (*p == '[' || *p == ']' || *p == ':') return false;
  }
  if (hostEnd == host) return false;

  unsigned short port = 0;
  bool hasport = portBegin && portBegin < authEnd;
  if (hasport && !ParsePort(portBegin, authEnd, &port)) return false;

  Assign(m_scheme, url, sep);
  // GetDefaultPort() is later asked with this lower-case scheme, so "HTTPS" also finds 443.
  for (char* p = m_scheme.GetData(); *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  if (at) {
    Assign(m_user, auth, userEnd ? userEnd : at);
    if (userEnd) Assign(m_password, userEnd + 1, at);
  }
  Assign(m_host, host, hostEnd);
  // An empty port (":" with nothing after it) is left out of the Host text.
  Assign(m_hostport, hostBegin, hasport ? authEnd : (portBegin ? portBegin - 1 : authEnd));
  const char* pathEnd = authEnd + strcspn(authEnd, "#");
  if (authEnd == pathEnd || *authEnd != '/') m_path.AppendSTR("/");
  if (pathEnd > authEnd) m_path.AppendDAT(authEnd, static_cast<size_t>(pathEnd - authEnd));
  m_hasport = hasport;
  m_port = hasport ? port : GetDefaultPort(m_scheme.GetData());
  m_url.AppendSTR(url);
  return true;
}
