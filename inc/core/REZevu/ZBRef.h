// CZBRef<T> holds one reference to a reference-counted object of the family
// (anything with AddRef and Release: IZBRef and its kin, CPacket, the
// sessions and sockets) and gives it back when it is reset or goes out of
// scope. How a reference comes in is always spelled out: ZBAdopt takes over
// the one a caller already holds (from Create, CreateObject, Acquire),
// ZBAddRef takes a new one. Like a raw pointer it is not synchronised: the
// owner's lock or thread guards it (it may be a ZB_GUARDED_BY member).
#pragma once

#include <cstddef>
#include <utility>

template <class T>
class CZBRef {
 public:
  CZBRef() noexcept = default;
  CZBRef(std::nullptr_t) noexcept {}  // NOLINT: null converts implicitly
  ~CZBRef() { Reset(); }

  // Takes over the reference the caller holds on object (null allowed).
  static CZBRef Adopt(T* object) noexcept { return CZBRef(object); }
  // Takes a reference of its own on object (null allowed).
  static CZBRef AddRef(T* object) noexcept {
    if (object) object->AddRef();
    return CZBRef(object);
  }

  CZBRef(const CZBRef& other) noexcept : m_object(other.m_object) {
    if (m_object) m_object->AddRef();
  }
  CZBRef(CZBRef&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  // Copy and move both leave this holding what other holds; the reference
  // held before is given back last, so self-assignment is harmless.
  CZBRef& operator=(const CZBRef& other) noexcept {
    CZBRef(other).Swap(*this);
    return *this;
  }
  CZBRef& operator=(CZBRef&& other) noexcept {
    CZBRef(std::move(other)).Swap(*this);
    return *this;
  }
  CZBRef& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  // Gives the reference back and holds nothing. The pointer is cleared
  // before the Release, so code that the last Release runs sees null.
  void Reset() noexcept {
    T* object = m_object;
    m_object = nullptr;
    if (object) object->Release();
  }
  // Hands the reference to the caller, who now owes its Release.
  T* Detach() noexcept {
    T* object = m_object;
    m_object = nullptr;
    return object;
  }
  void Swap(CZBRef& other) noexcept { std::swap(m_object, other.m_object); }

  T* Get() const noexcept { return m_object; }
  T* operator->() const noexcept { return m_object; }
  T& operator*() const noexcept { return *m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }

  friend bool operator==(const CZBRef& a, const T* b) noexcept { return a.m_object == b; }
  friend bool operator!=(const CZBRef& a, const T* b) noexcept { return a.m_object != b; }
  friend bool operator==(const CZBRef& a, std::nullptr_t) noexcept { return !a.m_object; }
  friend bool operator!=(const CZBRef& a, std::nullptr_t) noexcept { return a.m_object != nullptr; }

 private:
  explicit CZBRef(T* object) noexcept : m_object(object) {}

  T* m_object = nullptr;
};

// Takes over the reference the caller holds: ZBAdopt(CPacket::Acquire(n)).
template <class T>
CZBRef<T> ZBAdopt(T* object) noexcept {
  return CZBRef<T>::Adopt(object);
}

// Takes a reference of its own: ZBAddRef(packet) for a packet the caller
// keeps as well.
template <class T>
CZBRef<T> ZBAddRef(T* object) noexcept {
  return CZBRef<T>::AddRef(object);
}
