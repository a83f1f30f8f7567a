// The negative result codes shared by REZevu and DEDovIzer. Every operation
// returns 0 for success, a positive count where it moves data, or one of
// these. Plain constants so C callers and switch statements can use them.
// ZBErrorText turns any of them into a short English text for messages and
// logs; any thread may call it. A code says what kind of failure it was;
// ZBErrorReason says why, for the calling thread's last failing call.
#pragma once

#include "REZevu/ZBDefine.h"

// C++ fixes the type at int; a C compiler (C99) gives these values an int.
#ifdef __cplusplus
enum ZBResult : int {
#else
enum ZBResult {
#endif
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

// The reason of the calling thread's last failure, as a line a person can
// act on: what was being done and the system's, OpenSSL's or the peer's own
// words, for instance "listen on 0.0.0.0:8080: Address already in use" or
// "TLS handshake with example.com:443: certificate verify failed (unable to
// get local issuer certificate)". An exported call that can fail for a
// reason clears the text when it starts and sets it when it fails, so after
// a failing result the text is that call's; "" when the last such call gave
// no reason. Any thread; each thread has its own text. The pointer stays
// valid until the calling thread's next call that sets or clears the text.
//
// The calls that give reasons, each on the thread that called it, and the
// start of their texts:
// - IZBNETHTTPServer::HTTPStart: "listen on ADDRESS:PORT: " and the system's
//   words (a taken port, no permission); with TLS "HTTPS certificate FILE: "
//   or "HTTPS private key FILE (for certificate FILE): " and OpenSSL's
//   reason (a missing file, not PEM, a key that does not match). The same
//   text ends the "Listen Fail." debug line. ZBNETSStart gives the
//   "listen on" texts as well.
// - The client session (Open, HTTPSendHead, both HTTPCommit forms) and
//   IZBHTTPSocket's Connect and WaitConnect: "resolve NAME: " and the
//   resolver's words; "connect to ADDRESS:PORT: " and the system's words
//   ("Connection refused") or "no answer within N ms"; "TLS handshake with
//   HOST:PORT: " and OpenSSL's reason, for a certificate that fails
//   verification with the verification result in brackets ("certificate
//   verify failed (self-signed certificate)", "... (hostname mismatch)").
// - CZBSocketAddress::Parse and Resolve: "resolve NAME: ...".
ZB_EXTERN_C REZEVU_API const char* ZBErrorReason(void);

// Sets the calling thread's reason (printf-style); the library's own
// failure paths call it, hosts may too. The text is cut at 1023 bytes.
ZB_EXTERN_C REZEVU_API void ZBSetErrorReason(const char* format, ...) ZB_FORMAT_PRINTF(1, 2);

// Empties the calling thread's reason.
ZB_EXTERN_C REZEVU_API void ZBClearErrorReason(void);

// The system's text of an error number: errno values on POSIX, Winsock and
// Win32 codes on Windows ("Connection refused"). Never null; the text is the
// calling thread's and stays valid until its next call of this function.
ZB_EXTERN_C REZEVU_API const char* ZBSystemErrorText(int error);
