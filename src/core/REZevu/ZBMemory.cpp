/*
 * Hands free heap memory back to the system under glibc; elsewhere it does nothing.
 */
#include "REZevu/ZBMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void ZBMemoryRelease() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
