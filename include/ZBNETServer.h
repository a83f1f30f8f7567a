/* The diagnostic server: a small HTTP server of the process (port 8001 by
 * default) through which applications publish handlers under a URI prefix
 * and through which another process can watch this process's debug output
 * (GET /getlog). Any host thread may call these functions, except from
 * inside an application callback or a debug-stream callback. */
#pragma once

#include "DEDovIzerDefine.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBSignal.h"

/* The most /getlog watchers at once; a further GET /getlog is answered 503
 * (and its connection may ask again later). Each watcher holds at most
 * about 2.2 MiB: the text waiting for it (1 MiB, newer text is dropped
 * beyond that), the text being sent (the previous 1 MiB), and 64 KiB queued
 * in its connection, besides the kernel's socket buffers; so all of them
 * together stay under about 36 MiB. */
#define ZB_NETS_LOG_WATCHERS 16

/* Starts the server from a URL such as "http://127.0.0.1:8001/?ipv6=true".
 * The port is the URL's, 8001 when it names none; "ipv6=true" in the
 * request part adds an IPv6 listener on the next port. A host that names a
 * specific address is listened on only there: a loopback host (127.x.x.x,
 * ::1, a name resolving to loopback) binds 127.0.0.1 and ::1, another IPv4
 * address binds that address alone (no IPv6 listener), another IPv6 address
 * binds that address alone on the port. No host, or 0.0.0.0 / ::, binds the
 * any-addresses. A null or empty uri takes every default.
 * User information ("http://user:secret@127.0.0.1:8001/", percent-escapes
 * decoded) makes every request need those credentials by HTTP Basic: one
 * without them is answered 401 with a WWW-Authenticate line and reaches
 * neither the log nor an application. Without it every request is served.
 * The listeners are open when it returns.
 * ZB_OK started; ZB_E_STATE already started; ZB_E_INVALID_ARG uri is not
 * a URL or its user information cannot be Basic credentials;
 * ZB_E_BAD_ADDRESS its host does not resolve; ZB_E_FAILED a listener could
 * not be opened (port in use, no permission) or the
 * thread could not start: nothing is left running. */
ZB_EXTERN_C DEDOVIZER_API int ZBNETSStart(const char* uri);
/* Stops the server, ends its connections and streams and drops every
 * application: ZB_OK (also when not started). */
ZB_EXTERN_C DEDOVIZER_API int ZBNETSStop(void);

/* Offers the requests whose path starts with uri to (object, method). The
 * method is called on the server thread with (server, 1, CZBHTTPSession*,
 * int* result): it sets the status, content type and body of the session's
 * response, or takes its own reference on the session and stores
 * ZB_E_TAKEN_OVER in *result to take the connection over. It must not call ZBNETS functions.
 * ZB_OK; ZB_E_STATE not started, or an attached prefix is a prefix of uri;
 * ZB_E_INVALID_ARG uri, object or method null, or uri empty; ZB_E_FAILED
 * out of memory. */
DEDOVIZER_API int ZBNETSAttach(const char* uri, CZBObject* object, ZBSignalProc method);
/* Removes the first application whose prefix is a prefix of uri: ZB_OK;
 * ZB_E_STATE not started; ZB_E_INVALID_ARG uri null; ZB_E_NOT_FOUND none
 * matches. When it returns, that application's method is not running. */
DEDOVIZER_API int ZBNETSDetach(const char* uri);
