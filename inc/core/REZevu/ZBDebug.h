// Debug output of the whole process. ZBPrintf and ZBDBGOutput hand each line
// to every attached debug stream (as type 1000, debug text) and to stderr
// when DEDOVIZER_DEBUG=1 is set or ZBDBGEnableStderr(true) was called. There
// are no log levels. Any thread may write; lines from one thread keep their
// order, and a stream callback may itself write debug output.
#pragma once

#include <cstdarg>

#include "REZevu/ZBDefine.h"

// Debug-output type of ordinary debug text.
#define ZB_DBG_TYPE_TEXT 1000

// Stream callback: context as attached, a reserved value, the output type,
// the text and a pointer to its length. Its result is ignored.
typedef int (*ZBDBGStreamProc)(void* context, void* reserved, int type, const char* text, int* length);

// printf-style debug line; returns the length written.
ZB_EXTERN_C REZEVU_API int ZBPrintf(const char* format, ...) ZB_FORMAT_PRINTF(1, 2);
ZB_EXTERN_C REZEVU_API int ZBVPrintf(const char* format, va_list args);
// Writes length bytes of text (length < 0: up to the NUL). flag is 1 for the
// library's own lines and 0 for text relayed from another process.
ZB_EXTERN_C REZEVU_API int ZBDBGOutput(const char* text, int length, int flag);
// 0 when attached; ZB_E_EXISTS when (context, proc) is attached already,
// ZB_E_INVALID_ARG for null.
ZB_EXTERN_C REZEVU_API int ZBDBGAttachStream(void* context, ZBDBGStreamProc proc);
// Once it returns, proc is not running for context on any other thread.
ZB_EXTERN_C REZEVU_API int ZBDBGDetachStream(void* context, ZBDBGStreamProc proc);
ZB_EXTERN_C REZEVU_API void ZBDBGEnableStderr(int enable);

// The trace line "%s====>(Func = %s, line = %d)\n" with this source file.
#define ZB_TRACE(func) ZBPrintf("%s====>(Func = %s, line = %d)\n", __FILE__, func, __LINE__)
