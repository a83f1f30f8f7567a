// Test and benchmark fixture: replaces the global operators new and delete
// so that heap allocations of the whole process are counted while armed,
// and all fail (as when memory runs out) while failing is set.
// Include it in exactly one source file of a program. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace alloc_counter {
inline std::atomic<bool> armed{false};
inline std::atomic<uint64_t> count{0};
inline std::atomic<bool> failing{false};

// Counts from now on, from 0.
inline void Arm() {
  count = 0;
  armed = true;
}
// Stops counting; returns what was counted.
inline uint64_t Disarm() {
  armed = false;
  return count.load();
}
}  // namespace alloc_counter

// Replacing the global operators is deliberate; g++ cannot see that the pair
// matches once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (alloc_counter::failing.load(std::memory_order_relaxed)) return nullptr;
  if (alloc_counter::armed.load(std::memory_order_relaxed))
    alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n) {
  if (void* p = operator new(n, std::nothrow)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return operator new(n, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
