// IZBNETHTTPCommand is the library's HTTP message: the base message plus a
// server name, a cookie, a "cached" flag and a store of the head lines the
// base does not know, with its own fixed order of head lines. Every session
// holds a received and a to-send instance; one thread at a time per message
// (for a server session: the host's callback, or the thread that answers).
// The path, query and query parameters of a request come from the base
// (GetPath, GetQuery, GetQueryParam).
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
  // content length. ZB_OK; ZB_E_FAILED without head or protocol;
  // ZB_E_NO_ROOM when memory runs out.
  int BuildResponse(CZBString* head, CZBString* content) override;
  // Clears server name, head items, cookie and cached, then the base fields.
  int Reset() override;
  // As CZBHTTPCommand::ReleaseUnused, also for the server name and the
  // cookie: a message waiting unused holds no text buffers. Owner's thread.
  void ReleaseUnused();
  // Bytes held by the text buffers, set or not.
  size_t GetTextRoom() const;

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
  // whose name matches without case. A received line "Name: value" is
  // stored under "Name" (GetHeadItem("Name")); an item set with
  // SetHeadItem is found under the name as it was given ("Allow: "). Null
  // for a null or empty name or when absent. Valid until the item store
  // changes or Reset.
  const char* GetHeadItem(const char* name) const;
  // Adds (name, value) unless an item of exactly that name exists (it keeps
  // its first value). The head line is written as name and value joined,
  // nothing added between them, so name carries its separator:
  // SetHeadItem("Allow: ", "GET") writes "Allow: GET", SetHeadItem("Allow",
  // "GET") writes "AllowGET". Items are written in byte order of their
  // names, near the end of the head; an item with CR or LF in its name or
  // value is not written. False for a null or empty name or value, or
  // when memory runs out.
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
