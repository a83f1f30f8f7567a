// The negative result codes shared by REZevu and DEDovIzer. Every operation
// returns 0 for success, a positive count where it moves data, or one of
// these. Plain constants so C callers and switch statements can use them.
// ZBErrorText turns any of them into a short English text for messages and
// logs; any thread may call it.
#pragma once

#include "REZevu/ZBDefine.h"

enum ZBResult : int {
  ZB_OK = 0,
  ZB_E_FAILED = -1,        // general failure, cannot open or connect
  ZB_E_TIMEOUT = -2,       // timeout
  ZB_E_PENDING = -3,       // connect in progress / request not allowed now
  ZB_E_INVALID_ARG = -4,   // required argument null or text not accepted
  ZB_E_NULL_HANDLE = -5,   // null handle given to a flat function
  ZB_E_NO_BUFFER = -6,     // no packet buffer, chunk larger than the buffer
  ZB_E_STATE = -7,         // not created/started, already started, dropped
  ZB_E_NO_ROOM = -8,       // slots full, buffer limit, push output limit
  ZB_E_EMPTY = -9,         // nothing queued
  ZB_E_UNSUPPORTED = -10,  // not supported, no handler, type out of range
  ZB_E_NOT_FOUND = -11,    // not found
  ZB_E_WRITE = -13,        // write failed
  ZB_E_READ = -14,         // read failed or the peer closed
  ZB_E_BAD_DATA = -15,     // unparseable head, integrity test failed
  ZB_E_KEEP_HTTP = -16,    // OnWEBSRequest: keep the connection as HTTP
  ZB_E_EXISTS = -17,       // a listener for that family and port exists
  ZB_E_BAD_ADDRESS = -25,  // address text does not resolve or is invalid
  ZB_E_TAKEN_OVER = -26,   // host callback takes the session over
  ZB_E_PROXY_EXISTS = -27  // a proxy for that local port exists
};

// A short English text of a result, without a trailing newline or a full
// stop: "ok" for ZB_OK and every positive count, the meaning of each ZB_E_*
// code ("timed out", "not allowed in the current state", ...), "unknown
// error" for any other negative number. The text is a constant: never null,
// never to be freed.
ZB_EXTERN_C REZEVU_API const char* ZBErrorText(int code);
