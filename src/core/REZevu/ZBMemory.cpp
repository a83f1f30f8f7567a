#include "REZevu/ZBMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

void ZBMemoryRelease() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void* ZBPagesAlloc(size_t size) {
#ifdef _WIN32
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
#endif
}

void ZBPagesFree(void* pages, size_t size) {
  if (!pages) return;
#ifdef _WIN32
  (void)size;
  VirtualFree(pages, 0, MEM_RELEASE);
#else
  munmap(pages, size);
#endif
}
