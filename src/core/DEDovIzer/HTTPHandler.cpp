/*
 * Keeps the registry that maps request paths to code and dispatches each request through it. A
 * path can have an object with a member function, or a set of routes keyed by HTTP method; both
 * kinds also have a default, registered with a null path. One mutex guards all of it, and
 * OnHTTPRequest copies its choice out under that lock before calling it.
 */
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

// The path alone decides what goes; the object and method are ignored. An unknown path still gives
// ZB_OK, unlike in DetachRoute.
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

// Returns ZB_OK even when nothing matches, so callers must check out for null members. Routes are
// not consulted.
int IZBHTTPHandler::FindHandler(tag_HTTPHandler& out, const char* path) {
  CZBGuard guard(m_mutex);
  out = m_default;
  if (path) {
    auto it = m_table.find(path);
    if (it != m_table.end()) out = it->second;
  }
  return ZB_OK;
}

int IZBHTTPHandler::AttachRoute(const char* method, const char* path, ZBHTTPRoute route) {
  if (!route) return ZB_E_INVALID_ARG;
  CZBGuard guard(m_mutex);
  try {
    RouteSet& set = path ? m_routes[path] : m_defaultRoutes;
    // A null method is stored as "", the key FindRoute falls back to for any HTTP method.
    set[method ? method : ""] = std::move(route);
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int IZBHTTPHandler::DetachRoute(const char* method, const char* path) {
  CZBGuard guard(m_mutex);
  RouteSet* set = &m_defaultRoutes;
  auto at = m_routes.end();
  if (path) {
    at = m_routes.find(path);
    if (at == m_routes.end()) return ZB_E_NOT_FOUND;
    set = &at->second;
  }
  auto it = set->find(method ? method : "");
  if (it == set->end()) return ZB_E_NOT_FOUND;
  set->erase(it);
  if (path && set->empty()) m_routes.erase(at);
  return ZB_OK;
}

// With routes for "GET" and "", a POST gets the "" one; with "GET" alone it gets false and out
// stays untouched.
bool IZBHTTPHandler::FindRoute(const RouteSet& set, const char* method, ZBHTTPRoute& out) const {
  auto it = method && *method ? set.find(method) : set.end();
  if (it == set.end()) it = set.find("");
  if (it == set.end()) return false;
  out = it->second;
  return true;
}

int IZBHTTPHandler::OnHTTPRequest(IZBNETHTTPSession* session) {
  if (!session) return ZB_E_FAILED;
  IZBNETHTTPCommand* request = session->GetCommandRecv();
  const char* uri = request->GetURI();
  const char* method = request->GetMethod();
  tag_HTTPHandler entry{nullptr, nullptr};
  ZBHTTPRoute route;
  try {
    CZBGuard guard(m_mutex);
    // Whether key has a handler; the route or the entry is copied out.
    auto take = [&](const char* key) ZB_REQUIRES(m_mutex) {
      auto r = m_routes.find(key);
      // A path whose routes do not cover this method can still be served by its m_table entry.
      if (r != m_routes.end() && FindRoute(r->second, method, route)) return true;
      auto it = m_table.find(key);
      if (it == m_table.end()) return false;
      entry = it->second;
      return true;
    };
    // The whole URI first; one that has no handler only because of its
    // query goes to its path's, and only then to the default.
    bool found = uri && take(uri);
    if (!found && request->GetQuery()) {
      const char* path = request->GetPath();
      found = path && take(path);
    }
    // Default routes come before the default handler. With neither set, entry holds nulls and the
    // request ends as ZB_E_UNSUPPORTED.
    if (!found && !FindRoute(m_defaultRoutes, method, route)) entry = m_default;
  } catch (...) {
    // Out of memory, or a route's copy threw: nothing leaves the registry.
    return ZB_E_FAILED;
  }
  // The registry's lock is not held here: handlers may edit the table.
  if (route) {
    try {
      return route(session);
    } catch (...) {
      return ZB_E_FAILED;
    }
  }
  if (!entry.object || !entry.method) return ZB_E_UNSUPPORTED;
  // Detaching does not stop a call already copied out, so the object must live until it returns.
  return (entry.object->*entry.method)(session);
}
