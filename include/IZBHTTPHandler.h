// IZBHTTPHandler maps exact request URIs to (object, method) handlers, or to
// callables (a lambda, a std::function) optionally for one request method,
// plus one default entry; a host forwards its IZBNETHTTPServer::OnHTTPRequest
// to OnHTTPRequest here. Any thread may call it; the table is guarded by its
// own recursive mutex, which is released before a handler runs, so a
// handler may attach or detach entries itself.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "DEDovIzerDefine.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"

class IZBNETHTTPSession;

// The registry's handler type: a method of a CZBObject taking the session.
typedef int (CZBObject::*ZBHTTPHandlerMethod)(IZBNETHTTPSession* session);

// Turns a handler method of a class derived from CZBObject into the
// registry's type; a method of any other class, or of another signature,
// does not compile. The registry's type is the single-inheritance form:
// derive handler classes from CZBObject along their first base only.
template <class T>
ZBHTTPHandlerMethod ZBHTTPHandlerCast(int (T::*method)(IZBNETHTTPSession*)) {
  static_assert(std::is_base_of<CZBObject, T>::value, "handler classes derive from CZBObject");
  return static_cast<ZBHTTPHandlerMethod>(method);
}

// A callable route: takes the session, returns what OnHTTPRequest returns.
typedef std::function<int(IZBNETHTTPSession* session)> ZBHTTPRoute;

class DEDOVIZER_API IZBHTTPHandler : public CZBObject {
 public:
  struct tag_HTTPHandler {
    CZBObject* object;
    ZBHTTPHandlerMethod method;
  };

  IZBHTTPHandler();
  ~IZBHTTPHandler() override;
  IZBHTTPHandler(const IZBHTTPHandler&) = delete;
  IZBHTTPHandler& operator=(const IZBHTTPHandler&) = delete;

  // Maps path (compared byte for byte: no case folding, no decoding, a
  // trailing '/' counts) to method called on object; a path attached again
  // takes the new pair. A null path names the default entry. The registry
  // does not own object: keep it alive while requests may reach it. ZB_OK;
  // ZB_E_INVALID_ARG when object or method is null (nothing changes);
  // ZB_E_FAILED when memory runs out.
  int AttachHandler(const char* path, CZBObject* object, ZBHTTPHandlerMethod method);
  // Removes the entry of path whatever it holds (a null path clears the
  // default entry); a call already running on it is not waited for. Always
  // ZB_OK.
  int DetachHandler(const char* path, CZBObject* object, ZBHTTPHandlerMethod method);

  // Type-checked forms for a host's own class: object and method must match.
  template <class T>
  int AttachHandler(const char* path, T* object, int (T::*method)(IZBNETHTTPSession*)) {
    return AttachHandler(path, static_cast<CZBObject*>(object), method ? ZBHTTPHandlerCast(method) : nullptr);
  }
  template <class T>
  int DetachHandler(const char* path, T* object, int (T::*method)(IZBNETHTTPSession*)) {
    return DetachHandler(path, static_cast<CZBObject*>(object), method ? ZBHTTPHandlerCast(method) : nullptr);
  }

  // Maps path (matched as AttachHandler matches it; null: the default) to
  // route for requests whose method is method exactly ("GET"; null or ""
  // for any method). A (method, path) attached again takes the new route.
  // The registry keeps a copy of route until it is detached or the registry
  // ends, so whatever the route captures must outlive that. ZB_OK;
  // ZB_E_INVALID_ARG for an empty route; ZB_E_FAILED when memory runs out.
  int AttachRoute(const char* method, const char* path, ZBHTTPRoute route);
  // Any method.
  int AttachRoute(const char* path, ZBHTTPRoute route) {
    return AttachRoute(nullptr, path, std::move(route));
  }
  // Removes the route of exactly (method, path); ZB_OK, or ZB_E_NOT_FOUND.
  // A call already running on it goes on with its own copy.
  int DetachRoute(const char* method, const char* path);

  // Calls the handler of the request's URI and returns its result
  // unchanged (ZB_E_TAKEN_OVER included). The whole URI is tried first; a
  // URI with a query that has no handler goes to its path (GetPath:
  // "/api/stats?x=1" to "/api/stats"), then to the default. For each of
  // these, a route for the request's method comes first, then a route for
  // any method, then the (object, method) entry; a route for another method
  // is passed over. ZB_E_UNSUPPORTED without a callable handler (nothing
  // answered: the host still answers the request); ZB_E_FAILED for a null
  // session, when a route (or its copy) throws (the exception stops here),
  // or when memory runs out. The calling thread runs the handler, without
  // the registry's lock.
  int OnHTTPRequest(IZBNETHTTPSession* session);

 protected:
  // Copies the entry of exactly path (the default entry when there is
  // none); ZB_OK.
  int FindHandler(tag_HTTPHandler& out, const char* path);

 private:
  std::map<std::string, tag_HTTPHandler, std::less<>> m_table ZB_GUARDED_BY(m_mutex);
  tag_HTTPHandler m_default ZB_GUARDED_BY(m_mutex);
  CZBMutex m_mutex;

  // The callable routes of one path (or of the default): by method, ""
  // for any.
  typedef std::map<std::string, ZBHTTPRoute, std::less<>> RouteSet;
  // Copies into out the route of key for method (then for any method);
  // false when there is none. m_mutex held.
  bool FindRoute(const RouteSet& set, const char* method, ZBHTTPRoute& out) const;
  std::map<std::string, RouteSet, std::less<>> m_routes ZB_GUARDED_BY(m_mutex);
  RouteSet m_defaultRoutes ZB_GUARDED_BY(m_mutex);
};
