// IZBHTTPHandler maps exact request paths to (object, method) handlers plus
// one default entry. Any thread may call it; the table is guarded by its own
// recursive mutex, which is released before a handler runs, so a handler may
// attach or detach entries itself.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <type_traits>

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

  // A null path names the default entry. -4 when object or method is null.
  int AttachHandler(const char* path, CZBObject* object, ZBHTTPHandlerMethod method);
  // Removes the entry of path whatever it holds; always 0.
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

  // Calls the handler of the request URI (or the default entry) and returns
  // its result; -10 without a callable entry, -1 for a null session.
  int OnHTTPRequest(IZBNETHTTPSession* session);

 protected:
  // Copies the entry of path (the default entry when there is none); 0.
  int FindHandler(tag_HTTPHandler& out, const char* path);

 private:
  std::map<std::string, tag_HTTPHandler, std::less<>> m_table;  // guarded by m_mutex
  tag_HTTPHandler m_default;                                    // guarded by m_mutex
  CZBMutex m_mutex;
};
