// Texts of the result codes, the per-thread failure reason and system error
// texts.
#include "REZevu/ZBError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

// Takes an int because many functions return a code or a count in the same value. The cast lets
// the compiler compare the cases with the enum; a value that matches none leaves the switch for
// the last line. The texts are string literals, so they stay valid and must not be freed.
const char* ZBErrorText(int code) {
  // No default: a code added to ZBResult without a text here is a -Wswitch
  // warning.
  switch (static_cast<ZBResult>(code)) {
    case ZB_OK:
      return "ok";
    // Running out of memory often ends here too: IWYFile::FileCreate and ZBGetAdapters both return
    // this code for it.
    case ZB_E_FAILED:
      return "general failure (cannot open, connect or allocate)";
    case ZB_E_TIMEOUT:
      return "timed out";
    case ZB_E_PENDING:
      return "still in progress, or not allowed now";
    case ZB_E_INVALID_ARG:
      return "invalid argument";
    case ZB_E_NULL_HANDLE:
      return "null handle";
    case ZB_E_NO_BUFFER:
      return "no buffer, or the buffer is too small";
    case ZB_E_STATE:
      return "not allowed in the current state";
    case ZB_E_NO_ROOM:
      return "no room (a limit is reached or memory ran out)";
    case ZB_E_EMPTY:
      return "nothing queued";
    case ZB_E_UNSUPPORTED:
      return "not supported";
    case ZB_E_NOT_FOUND:
      return "not found";
    case ZB_E_WRITE:
      return "write failed";
    case ZB_E_READ:
      return "read failed or the peer closed the connection";
    case ZB_E_BAD_DATA:
      return "malformed data";
    case ZB_E_KEEP_HTTP:
      return "connection kept as HTTP";
    case ZB_E_EXISTS:
      return "already exists";
    case ZB_E_BAD_ADDRESS:
      return "address does not resolve or is not valid";
    case ZB_E_TAKEN_OVER:
      return "session taken over by the host";
    case ZB_E_PROXY_EXISTS:
      return "a proxy for that port already exists";
  }
  // Positive results are counts.
  return code > 0 ? "ok" : "unknown error";
}

namespace {
constexpr size_t kReasonSize = 1024;
thread_local char t_reason[kReasonSize];
thread_local char t_system[256];
}  // namespace

const char* ZBErrorReason(void) {
  return t_reason;
}

void ZBSetErrorReason(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(t_reason, kReasonSize, format, args);
  va_end(args);
  if (n < 0) t_reason[0] = '\0';
}

void ZBClearErrorReason(void) {
  t_reason[0] = '\0';
}

const char* ZBSystemErrorText(int error) {
#if defined(_WIN32)
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), t_system,
                           sizeof(t_system), nullptr);
  if (n == 0)
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, t_system, sizeof(t_system), nullptr);
  // The system's texts end with ".\r\n"; messages put them mid-line.
  while (n > 0 && (t_system[n - 1] == '\n' || t_system[n - 1] == '\r' || t_system[n - 1] == ' ' ||
                   t_system[n - 1] == '.'))
    t_system[--n] = '\0';
  if (n == 0) std::snprintf(t_system, sizeof(t_system), "system error %d", error);
  return t_system;
#else
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(error, t_system, sizeof(t_system));
  return text ? text : "unknown system error";
#endif
}
