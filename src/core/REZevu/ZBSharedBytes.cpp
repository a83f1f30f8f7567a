#include "REZevu/ZBSharedBytes.h"

#include <atomic>
#include <cstring>
#include <new>

#include "REZevu/ZBString.h"

namespace {
std::atomic<int> g_live{0};

// The object and its bytes are one allocation: the bytes start at the
// first suitably aligned offset past the object.
constexpr size_t kHead = (sizeof(CZBSharedBytes) + alignof(std::max_align_t) - 1) /
                         alignof(std::max_align_t) * alignof(std::max_align_t);
}  // namespace

CZBSharedBytes::CZBSharedBytes(size_t length)
    : m_data(reinterpret_cast<const unsigned char*>(this) + kHead), m_length(length) {}

CZBSharedBytes::~CZBSharedBytes() = default;

CZBSharedBytes* CZBSharedBytes::Create(const void* data, size_t length) {
  if (length > static_cast<size_t>(-1) - kHead || (!data && length > 0)) return nullptr;
  void* memory = ::operator new(kHead + length, std::nothrow);
  if (!memory) return nullptr;
  CZBSharedBytes* block = new (memory) CZBSharedBytes(length);
  if (length > 0) std::memcpy(static_cast<unsigned char*>(memory) + kHead, data, length);
  g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

CZBSharedBytes* CZBSharedBytes::Create(const CZBString& data) {
  return Create(data.GetData(), data.GetLength());
}

int CZBSharedBytes::AddRef() {
  return IZBRef::AddRef();
}

int CZBSharedBytes::Release() {
  int left = IZBRef::Release();
  if (left == 0) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    this->~CZBSharedBytes();
    ::operator delete(static_cast<void*>(this));
  }
  return left;
}

int CZBSharedBytes::GetRef() {
  return IZBRef::GetRef();
}

int CZBSharedBytes::GetLiveCount() {
  return g_live.load(std::memory_order_relaxed);
}
