// IZBNETHTTPCommand is the library's HTTP message: the base message plus a
// server name, a cookie, a "cached" flag and a store of the head lines the
// base does not know, with its own fixed order of head lines. Every session
// holds a received and a to-send instance; one thread at a time per message.
#pragma once

#include <map>
#include <string>

#include "DEDovIzerDefine.h"
#include "REZevu/ZBHTTPCommand.h"

class DEDOVIZER_API IZBNETHTTPCommand : public CZBHTTPCommand {
 public:
  IZBNETHTTPCommand();
  ~IZBNETHTTPCommand() override;
  IZBNETHTTPCommand(const IZBNETHTTPCommand&) = delete;
  IZBNETHTTPCommand& operator=(const IZBNETHTTPCommand&) = delete;

  // Status line "%s %u %s\r\n", the head lines, an "Accpet: " line when
  // Accept is set, and the closing empty line. content, when given, sets the
  // content length. 0; ZB_E_FAILED without head or protocol.
  int BuildResponse(CZBString* head, CZBString* content) override;
  // Clears server name, head items, cookie and cached, then the base fields.
  int Reset() override;

  // Same text as the current name: nothing happens; null clears.
  void SetServerName(const char* name);
  const char* GetServerName() const { return m_servername.Get(); }
  void SetCookie(const char* cookie);
  const char* GetCookie() const { return m_cookie.Get(); }
  // When false, every built head carries the two no-cache lines.
  void SetCached(bool cached) { m_cached = cached; }
  bool IsCached() const { return m_cached; }
  unsigned int GetContentLen() const { return GetContentLength(); }

  // Value of the head item name; an exact match first, else the first item
  // whose name matches without case. Null for a null or empty name or when
  // absent. Valid until the item store changes or Reset.
  const char* GetHeadItem(const char* name) const;
  // Adds (name, value) unless an item of exactly that name exists (it keeps
  // its first value). False for a null or empty name or value.
  bool SetHeadItem(const char* name, const char* value);
  // The head item "Upgrade" is "websocket" (case ignored).
  bool IsWEBSocket() const;

 protected:
  // Base fields first, then "Cookie: ", then "name: value" as a head item.
  bool ParseHeadLine(const char* line) override;
  // The library's fixed order of head lines.
  bool BuildHeadLine(CZBString& head) override;

 private:
  CZBText m_servername;
  CZBText m_cookie;
  bool m_cached = false;
  std::map<std::string, std::string> m_items;  // byte-wise name order
};
