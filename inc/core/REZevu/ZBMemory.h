// Process memory helpers. Any thread may call them.
//
// Running out of memory has one form in the library: an object or an array
// is made with ZBNew/ZBNewArray, which give null instead of throwing, and
// the caller turns null into its failure result. Standard containers and
// strings throw std::bad_alloc; the operation that owns the work catches it
// once and fails the same way. Nothing throws across the exported interface.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "REZevu/ZBDefine.h"

// A new T made from args; null when memory runs out, also when the
// constructor's own allocations fail (their std::bad_alloc stops here).
template <class T, class... Args>
T* ZBNew(Args&&... args) noexcept {
  try {
    return new T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// count items of T, default-initialised (plain types are left unset); null
// when memory runs out. Freed with delete[].
template <class T>
T* ZBNewArray(size_t count) noexcept {
  return new (std::nothrow) T[count];
}

// Hands memory the allocator holds free back to the system, after many
// connections or buffers have gone at once. Cheap when there is nothing to
// give back; a no-op where the platform has no such call.
REZEVU_API void ZBMemoryRelease();

// size bytes of zeroed pages straight from the system, outside the heap, so
// that giving them back (ZBPagesFree with the same size) returns them at
// once; null when none can be had. For allocators of their own that keep
// many equal objects together.
REZEVU_API void* ZBPagesAlloc(size_t size);
REZEVU_API void ZBPagesFree(void* pages, size_t size);
