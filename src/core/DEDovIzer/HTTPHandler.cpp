#include "IZBHTTPHandler.h"

#include <new>

#include "IZBNETHTTPSession.h"

IZBHTTPHandler::IZBHTTPHandler() : m_default{nullptr, nullptr} {}

IZBHTTPHandler::~IZBHTTPHandler() = default;

int IZBHTTPHandler::AttachHandler(const char* path, CZBObject* object, ZBHTTPHandlerMethod method) {
  CZBGuard guard(m_mutex);
  if (!object || !method) return ZB_E_INVALID_ARG;
  tag_HTTPHandler entry{object, method};
  if (!path) {
    m_default = entry;
    return ZB_OK;
  }
  auto it = m_table.find(path);
  if (it != m_table.end()) {
    it->second = entry;
    return ZB_OK;
  }
  try {
    m_table.emplace(path, entry);
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int IZBHTTPHandler::DetachHandler(const char* path, CZBObject*, ZBHTTPHandlerMethod) {
  CZBGuard guard(m_mutex);
  if (!path) {
    m_default = tag_HTTPHandler{nullptr, nullptr};
    return ZB_OK;
  }
  auto it = m_table.find(path);
  if (it != m_table.end()) m_table.erase(it);
  return ZB_OK;
}

int IZBHTTPHandler::FindHandler(tag_HTTPHandler& out, const char* path) {
  CZBGuard guard(m_mutex);
  out = m_default;
  if (path) {
    auto it = m_table.find(path);
    if (it != m_table.end()) out = it->second;
  }
  return ZB_OK;
}

int IZBHTTPHandler::OnHTTPRequest(IZBNETHTTPSession* session) {
  if (!session) return ZB_E_FAILED;
  IZBNETHTTPCommand* request = session->GetCommandRecv();
  const char* uri = request->GetURI();
  tag_HTTPHandler entry{nullptr, nullptr};
  {
    CZBGuard guard(m_mutex);
    // The whole URI first; one that has no entry only because of its query
    // goes to its path's entry, and only then to the default.
    auto it = uri ? m_table.find(uri) : m_table.end();
    if (it == m_table.end() && request->GetQuery()) {
      const char* path = request->GetPath();
      if (path) it = m_table.find(path);
    }
    entry = it != m_table.end() ? it->second : m_default;
  }
  if (!entry.object || !entry.method) return ZB_E_UNSUPPORTED;
  // The registry's lock is not held here: handlers may edit the table.
  return (entry.object->*entry.method)(session);
}
