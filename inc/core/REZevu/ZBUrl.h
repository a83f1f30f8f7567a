// CZBUrl splits "scheme://[user[:password]@]host[:port][/path][?query]" into
// its parts (IPv6 hosts in brackets). A plain value: copy it freely; one
// thread at a time per object.
#pragma once

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBString.h"

class REZEVU_API CZBUrl {
 public:
  CZBUrl() = default;
  explicit CZBUrl(const char* url) { Parse(url); }
  CZBUrl(const CZBUrl&) = default;
  CZBUrl& operator=(const CZBUrl&) = default;
  // Same as Parse(url).
  CZBUrl& operator=(const char* url);

  // True when url is accepted: a scheme, a non-empty host, a port of at most
  // 65535 when given, and no spaces or control characters anywhere. A text
  // that is not accepted leaves every part empty. User, password and path
  // are kept as written (no percent-decoding); a "#fragment" is dropped.
  bool Parse(const char* url);
  void Clear();
  bool IsValid() const { return !CZBString::IsEmpty(m_url.GetData()); }

  // The whole text as accepted ("" when not accepted).
  const char* GetUrl() const { return m_url.GetData(); }
  // Lower case: "http", "https", "ws", "wss", ...
  const char* GetScheme() const { return m_scheme.GetData(); }
  const char* GetUser() const { return m_user.GetData(); }
  const char* GetPassword() const { return m_password.GetData(); }
  // The host without brackets: "example.com", "1.2.3.4", "::1".
  const char* GetHost() const { return m_host.GetData(); }
  // The host with its port as written, for a Host header: "example.com:8080",
  // "[::1]:80", "example.com".
  const char* GetHostPort() const { return m_hostport.GetData(); }
  // The port written in the text, else the scheme's (http and ws 80, https
  // and wss 443), else 0.
  unsigned short GetPort() const { return m_port; }
  // True when the text names a port itself.
  bool HasPort() const { return m_hasport; }
  // The request part: "/path?query"; "/" when the text has no path.
  const char* GetPath() const { return m_path.GetData(); }

  // The port a scheme implies (0 for an unknown scheme); case is ignored.
  static unsigned short GetDefaultPort(const char* scheme);

 private:
  CZBString m_url;
  CZBString m_scheme;
  CZBString m_user;
  CZBString m_password;
  CZBString m_host;
  CZBString m_hostport;
  CZBString m_path;
  unsigned short m_port = 0;
  bool m_hasport = false;
};
