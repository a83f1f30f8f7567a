// Server sessions come from slabs of whole pages that hold sessions only,
// from any thread. A session is much larger than the connection's other
// objects (socket, poll entry, list nodes), which are made beside it; from
// the general heap, the sessions of connections that parked (or ended)
// would leave holes smaller than a page between those, which the process
// keeps. A slab whose sessions have all gone is given back to the system
// (one empty slab is kept for the next connections).
#include <cstddef>
#include <cstdint>
#include <new>

#include "HTTPSessionS.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBMutex.h"

#if defined(__SANITIZE_ADDRESS__)
#define HTTPS_SLABS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HTTPS_SLABS 0
#endif
#endif
#ifndef HTTPS_SLABS
#define HTTPS_SLABS 1  // the address sanitizer checks sessions from its own heap
#endif

namespace {
constexpr size_t kSlabBytes = 64 * 1024;
constexpr size_t kAlign = 16;

constexpr size_t Round(size_t n) {
  return (n + kAlign - 1) / kAlign * kAlign;
}

struct Slab;
// A slot's head names its slab; the session follows it, aligned.
struct alignas(kAlign) SlotHead {
  Slab* slab;
  SlotHead* next;  // while free: the next free slot of the slab
};

struct Slab {
  Slab* prev = nullptr;  // in the list of slabs with free slots
  Slab* next = nullptr;
  SlotHead* free = nullptr;  // slots given back
  unsigned int used = 0;     // slots handed out now
  unsigned int fresh = 0;    // slots never handed out start here
};

constexpr size_t kHead = Round(sizeof(Slab));
constexpr size_t kStride = sizeof(SlotHead) + Round(sizeof(IHTTPSessionS));
constexpr unsigned int kSlots = static_cast<unsigned int>((kSlabBytes - kHead) / kStride);
static_assert(kSlots >= 8, "a slab holds several sessions");

class SlabPool {
 public:
  void* Take() {
    CZBLockGuard guard(m_lock);
    Slab* s = m_open;
    if (!s) {
      void* p = ZBPagesAlloc(kSlabBytes);
      if (!p) return nullptr;
      s = new (p) Slab();
      Link(s);
      ++m_empty;
    }
    if (s->used == 0) --m_empty;
    SlotHead* slot = s->free;
    if (slot) {
      s->free = slot->next;
    } else {
      slot = reinterpret_cast<SlotHead*>(reinterpret_cast<char*>(s) + kHead + size_t{s->fresh} * kStride);
      ++s->fresh;
    }
    slot->slab = s;
    if (++s->used == kSlots) Unlink(s);
    return slot + 1;
  }

  void Give(void* object) {
    SlotHead* slot = static_cast<SlotHead*>(object) - 1;
    CZBLockGuard guard(m_lock);
    Slab* s = slot->slab;
    slot->next = s->free;
    s->free = slot;
    if (s->used-- == kSlots) Link(s);
    if (s->used != 0) return;
    if (m_empty == 0) {
      ++m_empty;
      return;
    }
    Unlink(s);
    s->~Slab();
    ZBPagesFree(s, kSlabBytes);
  }

 private:
  void Link(Slab* s) ZB_REQUIRES(m_lock) {
    s->prev = nullptr;
    s->next = m_open;
    if (m_open) m_open->prev = s;
    m_open = s;
  }
  void Unlink(Slab* s) ZB_REQUIRES(m_lock) {
    if (s->prev)
      s->prev->next = s->next;
    else
      m_open = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
  }

  CZBLock m_lock;
  Slab* m_open ZB_GUARDED_BY(m_lock) = nullptr;    // slabs with a free slot
  unsigned int m_empty ZB_GUARDED_BY(m_lock) = 0;  // slabs with no session
};

// Made on first use and never destroyed: sessions may go after static
// destructors have run.
SlabPool& Pool() {
  static SlabPool* pool = new SlabPool();
  return *pool;
}
}  // namespace

void* IHTTPSessionS::operator new(size_t size) {
  if (HTTPS_SLABS && size == sizeof(IHTTPSessionS)) {
    if (void* p = Pool().Take()) return p;
    throw std::bad_alloc();
  }
  return ::operator new(size);
}

void IHTTPSessionS::operator delete(void* p, size_t size) noexcept {
  if (!p) return;
  if (HTTPS_SLABS && size == sizeof(IHTTPSessionS)) {
    Pool().Give(p);
    return;
  }
  ::operator delete(p);
}
