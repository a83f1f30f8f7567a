/*
 * Translates between the text of an HTTP head and the fields of a message. Incoming lines go to
 * the base class first, then to the cookie, and what neither takes lands in m_items as a name and
 * value. Building runs the other way: fixed fields in a set order, then the stored items, each
 * through BuildLine. Reset empties this class's fields and then the base's, so one object can
 * serve message after message.
 */
#include "IZBNETHTTPCommand.h"

#include <strings.h>
#include <cstring>
#include <new>

// The content buffer is made at its first use and grows with the body: an
// idle connection's two messages hold no body memory.
IZBNETHTTPCommand::IZBNETHTTPCommand() = default;

IZBNETHTTPCommand::~IZBNETHTTPCommand() = default;

void IZBNETHTTPCommand::SetServerName(const char* name) {
  if (name && m_servername.Get() && std::strcmp(name, m_servername.Get()) == 0) return;
  m_servername.Set(name);
}

void IZBNETHTTPCommand::SetCookie(const char* cookie) {
  m_cookie.Set(cookie);
}

// The result points into the stored item, so it must not be used after Reset. The exact lookup
// comes first; the slower scan runs only when it misses.
const char* IZBNETHTTPCommand::GetHeadItem(const char* name) const {
  if (CZBString::IsEmpty(name)) return nullptr;
  try {
    auto it = m_items.find(name);
    if (it != m_items.end()) return it->second.c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Field names are case-insensitive on the wire: a peer that writes
  // "upgrade" still means "Upgrade".
  for (const auto& item : m_items) {
    if (strcasecmp(item.first.c_str(), name) == 0) return item.second.c_str();
  }
  return nullptr;
}

bool IZBNETHTTPCommand::SetHeadItem(const char* name, const char* value) {
  if (CZBString::IsEmpty(name) || CZBString::IsEmpty(value)) return false;
  try {
    m_items.emplace(name, value);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool IZBNETHTTPCommand::IsWEBSocket() const {
  const char* upgrade = GetHeadItem("Upgrade");
  return upgrade && CZBString::IsEqual(upgrade, "websocket");
}

// For "X-Id:  7" the colon is at index 4, so the name is "X-Id" and the value, past both spaces,
// is "7". A line with no colon, an empty name or an empty value yields false.
bool IZBNETHTTPCommand::ParseHeadLine(const char* line) {
  if (!line) return false;
  if (CZBHTTPCommand::ParseHeadLine(line)) return true;
  if (ParseLine(line, "Cookie: ", m_cookie)) return true;
  const char* colon = std::strchr(line, ':');
  if (!colon) return false;
  const char* value = colon + 1;
  while (*value == ' ') ++value;
  try {
    std::string name(line, static_cast<size_t>(colon - line));
    return SetHeadItem(name.c_str(), value);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool IZBNETHTTPCommand::BuildHeadLine(CZBString& head) {
  BuildLine(head, "Server: ", m_servername.Get());
  BuildLine(head, "MIME-Version: ", m_mimeversion.Get());
  BuildLine(head, "Host: ", m_host.Get());
  BuildLine(head, "Connection: ", m_keepalive ? "keep-alive" : "close");
  BuildLine(head, "Location: ", m_location.Get());
  BuildLine(head, "Authorization: ", m_authorization.Get());
  BuildLine(head, "WWW-Authenticate: ", m_authenticate.Get());
  BuildLine(head, "WWW-Authenticate: ", m_authenticate2.Get());
  BuildLine(head, "Accept: ", m_accept.Get());
  BuildLine(head, "Accept-Encoding: ", m_acceptencoding.Get());
  BuildLine(head, "Transport: ", m_transport.Get());
  BuildLine(head, "Range: ", m_range.Get());
  BuildLine(head, "Cookie: ", m_cookie.Get());
  BuildLine(head, "Session: ", m_session.Get());
  // Reset leaves m_cached false, so a reused message forbids caching until the flag is set again.
  if (!m_cached) {
    BuildLine(head, "Pragma: ", "no-cache");
    BuildLine(head, "Cache-Control: ", "no-store");
  }
  BuildLine(head, "Content-Type: ", m_contenttype.Get());
  // Chunked wins over a known length, because HTTP does not allow both headers in one message. A
  // length of 0 without chunking writes neither.
  if (m_chunked) {
    BuildLine(head, "Transfer-Encoding: ", "chunked");
  } else if (m_contentlength != 0) {
    BuildLine(head, "Content-Length: ", m_contentlength);
    if (m_gzip) BuildLine(head, "Content-Encoding: ", "gzip");
  }
  BuildLine(head, "Content-Description: ", m_contentdescription.Get());
  for (const auto& item : m_items) BuildLine(head, item.first.c_str(), item.second.c_str());
  BuildLine(head, "User-Agent: ", m_useragent.Get());
  return true;
}

int IZBNETHTTPCommand::BuildResponse(CZBString* head, CZBString* content) {
  int r = BuildStatusLine(head, content);
  if (r != ZB_OK) return r;
  BuildHeadLine(*head);
  BuildLine(*head, "Accpet: ", m_accept.Get());
  // The empty line ends the head, so every header has to be appended before it.
  if (head->AppendSTR("\r\n") < 0) return ZB_E_NO_ROOM;
  return ZB_OK;
}

int IZBNETHTTPCommand::Reset() {
  m_servername.Clear();
  m_items.clear();
  m_cookie.Clear();
  m_cached = false;
  return CZBHTTPCommand::Reset();
}

void IZBNETHTTPCommand::ReleaseUnused() {
  m_servername.ReleaseUnused();
  m_cookie.ReleaseUnused();
  CZBHTTPCommand::ReleaseUnused();
}

// Counts text buffers only; the memory held by m_items is not in the sum.
size_t IZBNETHTTPCommand::GetTextRoom() const {
  return m_servername.GetRoom() + m_cookie.GetRoom() + CZBHTTPCommand::GetTextRoom();
}
