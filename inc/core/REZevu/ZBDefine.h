// Build-wide definitions of the REZevu base library: export macro, native
// socket handle type and C linkage helper. Safe to include from any thread;
// C99-clean, so the C interface can include it.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#if defined(_WIN32)
#if defined(REZEVU_BUILD)
#define REZEVU_API __declspec(dllexport)
#else
#define REZEVU_API __declspec(dllimport)
#endif
#else
#define REZEVU_API __attribute__((visibility("default")))
#endif

// printf-style format checking. MinGW builds use its C99 printf
// (__USE_MINGW_ANSI_STDIO), which GCC calls gnu_printf there.
#if defined(__MINGW32__)
#define ZB_FORMAT_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__) || defined(__clang__)
#define ZB_FORMAT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZB_FORMAT_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define ZB_EXTERN_C extern "C"
#else
#define ZB_EXTERN_C
#endif

// Native socket handles travel as unsigned 64-bit values; all bits set means
// "no socket", whatever the platform's own invalid value is.
typedef unsigned long long ZBSOCKET;
#ifndef INVALID_SOCKET
#define INVALID_SOCKET (~0ULL)
#endif

// Address family numbers of the interface: 2 is IPv4, 23 is IPv6. The OS's
// own AF_INET6 is accepted as a synonym wherever a family comes in.
#define ZB_AF_INET 2
#define ZB_AF_INET6 23
