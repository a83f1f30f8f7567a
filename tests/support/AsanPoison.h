// Test helper: AddressSanitizer's poisoning calls, or nothing where the
// compiler has no sanitizer headers (MinGW-w64 builds no ASan runs), for
// parser tests that fence their input.
#pragma once

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif
