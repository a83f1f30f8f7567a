/* The watching side of the remote log: a client thread that connects to a
 * process's diagnostic server, asks for its debug output (GET /getlog) and
 * writes what arrives into this process's debug output. A failed or lost
 * connection is tried again 30 s later. Any host thread may call these;
 * one handle is not to be used from two threads at once. */
#pragma once

#include "DEDovIzerDefine.h"

/* Creates a client for url, e.g. "http://127.0.0.1:8001/getlog", and stores
 * it in *handle. User information in url ("http://user:secret@host:port/
 * getlog", percent-escapes decoded) is sent as HTTP Basic credentials with
 * every request. ZB_OK; ZB_E_INVALID_ARG handle null, url not a URL, or
 * user information that cannot be Basic credentials (a null handle is
 * stored); ZB_E_FAILED out of memory. */
ZB_EXTERN_C DEDOVIZER_API int ZBNETLOGCreate(void** handle, const char* url);
/* Stops the client if it was started, then destroys it: ZB_OK;
 * ZB_E_NULL_HANDLE null. */
ZB_EXTERN_C DEDOVIZER_API int ZBNETLOGDelete(void* handle);
/* Starts watching, once per client: ZB_OK; ZB_E_NULL_HANDLE null;
 * ZB_E_STATE started before; ZB_E_FAILED the thread could not start. */
ZB_EXTERN_C DEDOVIZER_API int ZBNETLOGStart(void* handle);
/* Stops watching and waits for the thread: ZB_OK; ZB_E_NULL_HANDLE null.
 * A client that was never started stays startable. */
ZB_EXTERN_C DEDOVIZER_API int ZBNETLOGStop(void* handle);

/* Kept for hosts that call it: reads nothing, does nothing, returns
 * ZB_OK. */
ZB_EXTERN_C DEDOVIZER_API int ZBUmspUtilSetUmspType(int type);
