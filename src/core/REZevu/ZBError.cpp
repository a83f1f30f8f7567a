// Texts of the result codes.
#include "REZevu/ZBError.h"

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
