// CZBObject is the root of every class of the family (virtual destructor).
// IZBRef adds an atomic reference count; any thread may call AddRef/Release.
// IZBRef::Release only counts down: the derived class decides what happens
// at zero (destroy, recycle), which is why Release returns the new count.
#pragma once

#include <atomic>

#include "REZevu/ZBDefine.h"

class REZEVU_API CZBObject {
 public:
  CZBObject() = default;
  CZBObject(const CZBObject&) = default;
  CZBObject& operator=(const CZBObject&) = default;
  virtual ~CZBObject();
};

class REZEVU_API IZBRef : public CZBObject {
 public:
  IZBRef() : m_ref(1) {}
  // A copy is a new object: it starts with its own single reference.
  IZBRef(const IZBRef&) : CZBObject(), m_ref(1) {}
  IZBRef& operator=(const IZBRef&) { return *this; }

  virtual int AddRef();
  virtual int Release();
  virtual int GetRef();

 protected:
  ~IZBRef() override;

 private:
  std::atomic<int> m_ref;
};
