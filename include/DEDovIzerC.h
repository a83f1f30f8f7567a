/* DEDovIzerC.h: the library's C interface, for hosts that cannot use its C++
 * classes (another compiler's ABI, C, or a language's foreign-function
 * layer). Opaque handles, plain C types, results as the ZB_E_* codes of
 * REZevu/ZBError.h; after a failing result ZBErrorReason() gives the calling
 * thread's reason text where there is one. Nothing throws across it. Each
 * function says its thread; a handle is used by one thread at a time unless
 * its function says "any thread". C99; the same header serves C++.
 *
 * Strings in are NUL-terminated UTF-8 or bytes with a length; strings out
 * belong to the handle they came from and stay valid as the function says.
 * A NULL handle gives ZB_E_NULL_HANDLE, a NULL required argument
 * ZB_E_INVALID_ARG, memory that runs out ZB_E_FAILED (reason "out of
 * memory"). Text that goes into a head line (head item names and values,
 * content and part types, a boundary, a protocol, a method) may hold no CR,
 * LF or other control character, and a name or a method only token
 * characters: else ZB_E_INVALID_ARG (reason), so that no host passes a
 * peer's bytes into a head line of its own. */
#ifndef DEDOVIZER_C_H
#define DEDOVIZER_C_H

#include "DEDovIzerDefine.h" /* DEDOVIZER_API; the ZB_E_* codes, ZBErrorText, ZBErrorReason */

#define DZC_API DEDOVIZER_API

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles ---- */

typedef struct DZCServer DZCServer;           /* an HTTP/HTTPS server with its listeners */
typedef struct DZCRequest DZCRequest;         /* one request of a server session */
typedef struct DZCUpgrade DZCUpgrade;         /* a WebSocket upgrade waiting for its answer */
typedef struct DZCWebSocket DZCWebSocket;     /* a WebSocket connection, either side */
typedef struct DZCResponse DZCResponse;       /* a client fetch's response */
typedef struct DZCQueue DZCQueue;             /* a frame queue */
typedef struct DZCFrame DZCFrame;             /* a media frame, reference-counted */
typedef struct DZCShared DZCShared;           /* immutable bytes for many pushes, reference-counted */
typedef struct DZCDiagRequest DZCDiagRequest; /* a request to the diagnostic server */

/* Address families (as ZB_AF_INET / ZB_AF_INET6). */
#define DZC_AF_INET 2
#define DZC_AF_INET6 23

/* WebSocket message types. */
#define DZC_WS_TEXT 1
#define DZC_WS_BINARY 2

/* Queue kinds (as VEDIR_QUE_*). */
#define DZC_QUE_LIVE 0   /* two GOPs, drops by backlog, unpaced */
#define DZC_QUE_PACED 1  /* two GOPs, never drops, paced by frame time */
#define DZC_QUE_DELAY 2  /* chunked jitter buffer */
#define DZC_QUE_WIFI 3   /* drop levels for discardable frames */
#define DZC_QUE_NORMAL 4 /* one list, paced by the frame rate */

/* Frame types, codecs and flags (as ZB_FRAME_TYPE_*, ZB_CODEC_*,
 * ZB_FRAME_FLAG_* of REZevu/Packet.h). */
#define DZC_FRAME_P 0
#define DZC_FRAME_I 1
#define DZC_FRAME_PICTURE 4
#define DZC_CODEC_NONE 0
#define DZC_CODEC_H264 1
#define DZC_CODEC_H265 2
#define DZC_CODEC_MJPEG 3
#define DZC_FLAG_KEY 0x0001u
#define DZC_FLAG_VIDEO 0x0002u

/* ---- Results ---- */

/* The short text of a result code (ZBErrorText): never NULL, constant. Any
 * thread. */
DZC_API const char* DZCErrorText(int code);
/* The calling thread's reason for its last failure (ZBErrorReason): "" when
 * none. Any thread; valid until that thread's next call of this
 * interface. */
DZC_API const char* DZCErrorReason(void);

/* ---- TLS settings (process-wide; any thread) ---- */

/* Server certificate chain and key files (PEM), read when the first HTTPS
 * listener starts; NULL or "" restores that file's default. ZB_OK;
 * ZB_E_FAILED out of memory. */
DZC_API int DZCSetTLSFiles(const char* certFile, const char* keyFile);
/* Trust store for HTTPS and secure WebSocket clients: a PEM file of CA
 * certificates and/or a hashed directory; both NULL restores the default.
 * Applies to connections made afterwards (every fetch of the process).
 * ZB_OK; ZB_E_FAILED out of memory. */
DZC_API int DZCSetTLSTrust(const char* caFile, const char* caPath);

/* ---- Server ---- */

/* Called for every ordinary request on a library thread ("HTTPServer"; with
 * several workers, on several at once for different sessions). The host
 * answers exactly once, with DZCRequestAnswer, DZCRequestAnswerFile or a
 * push start, inside the call or later from any thread after DZCRequestHold.
 * The request handle is the library's: it may end as soon as the call
 * returns unless held. The result is ignored. */
typedef void (*DZCRequestProc)(void* user, DZCRequest* request);
/* Called for a WebSocket upgrade (version 13) on the same thread: accept it
 * with DZCUpgradeAccept during the call, or it is refused with 403. The
 * upgrade handle ends when the call returns. */
typedef void (*DZCUpgradeProc)(void* user, DZCUpgrade* upgrade);

/* Creates and starts a server: a manager thread and workers (0: 1, at most
 * 64) "HTTPServer" threads; room for listeners listeners (0: 8).
 * onRequest is required; onUpgrade may be NULL (upgrades refused); user is
 * passed to both. Host thread. ZB_OK with *server set (the caller owns it:
 * DZCServerDelete); ZB_E_INVALID_ARG; ZB_E_FAILED out of memory or a thread
 * that did not start, with *server NULL. */
DZC_API int DZCServerCreate(DZCServer** server, unsigned int listeners, unsigned int workers,
                            DZCRequestProc onRequest, DZCUpgradeProc onUpgrade, void* user);
/* Opens a listener (host thread): port in host order, family DZC_AF_INET or
 * DZC_AF_INET6, tls non-zero for HTTPS with the files of DZCSetTLSFiles.
 * maxSessions bounds a TLS listener's live sessions (0: 16). ZB_OK;
 * ZB_E_FAILED the port cannot be opened (reason: the system's words);
 * ZB_E_NO_ROOM no listener slot free; ZB_E_EXISTS it exists. */
DZC_API int DZCServerStart(DZCServer* server, unsigned short port, int family, int tls, int maxSessions);
/* Closes one listener (host thread); its sessions go on. ZB_OK;
 * ZB_E_NOT_FOUND no such listener. */
DZC_API int DZCServerStop(DZCServer* server, unsigned short port, int family);
/* The largest request body, in bytes, for the server's next requests (any
 * thread; 0 is no limit; the default is 32 MiB). A longer Content-Length is
 * answered 413 and the connection closed before the body is read, and the
 * callback is not called; a chunked body stops at the limit with 413.
 * ZB_OK; ZB_E_NULL_HANDLE. */
DZC_API int DZCServerSetBodyLimit(DZCServer* server, unsigned long long bytes);
/* Whether the library collects a chunked request body (up to the body
 * limit) before the request callback, so DZCRequestBody gives it whole as it
 * gives a Content-Length body (any thread; collect non-zero: on; off by
 * default, when the callback reads it itself). ZB_OK; ZB_E_NULL_HANDLE. */
DZC_API int DZCServerSetCollectChunked(DZCServer* server, int collect);
/* Stops everything and frees the server (host thread, not from a
 * callback): threads stop, listeners close, sessions still polled end
 * (answers given later on held requests return ZB_E_STATE). ZB_OK. */
DZC_API int DZCServerDelete(DZCServer* server);

/* ---- A request (the callback's thread, or the thread that answers) ---- */

/* The request's method ("GET"), path (the URI without its query), query
 * (after '?', "" when none) and whole URI; never NULL while the request is
 * valid. Valid until the request is answered. */
DZC_API const char* DZCRequestMethod(DZCRequest* request);
DZC_API const char* DZCRequestPath(DZCRequest* request);
DZC_API const char* DZCRequestQuery(DZCRequest* request);
DZC_API const char* DZCRequestURI(DZCRequest* request);
/* The value of a request head item by name without case ("Host",
 * "Content-Type", "X-Tag"); NULL when absent. Of the framing items only a
 * non-zero Content-Length is kept (as text; valid until the thread's next
 * such call); Connection and Transfer-Encoding read as NULL. Valid until
 * the request is answered. */
DZC_API const char* DZCRequestHead(DZCRequest* request, const char* name);
/* The request body read so far (the whole body unless it is chunked) and
 * its length in *length (may be NULL). Valid until answered. NULL (and
 * *length 0) only for a body longer than UINT_MAX bytes, which the body
 * limit allows only when it is 0: DZCRequestBody64 gives any length. */
DZC_API const void* DZCRequestBody(DZCRequest* request, unsigned int* length);
/* As DZCRequestBody with a 64-bit length; never NULL. */
DZC_API const void* DZCRequestBody64(DZCRequest* request, unsigned long long* length);
/* Non-zero while a chunked request body waits to be read with
 * DZCRequestReadChunk. */
DZC_API int DZCRequestIsChunked(DZCRequest* request);
/* The next chunk of a chunked body into buffer (*size: its room in, the
 * chunk's length out; 0: none yet, call later; the last chunk ends
 * DZCRequestIsChunked). Any thread. ZB_OK; ZB_E_NO_BUFFER (*size says how
 * much room); ZB_E_NO_ROOM the body passed the server's body limit (the
 * library answers 413 and closes; an answer then gives ZB_E_STATE);
 * ZB_E_BAD_DATA; ZB_E_READ; ZB_E_STATE. */
DZC_API int DZCRequestReadChunk(DZCRequest* request, void* buffer, int* size);

/* Adds a head item "name: value" to the answer being shaped (before the
 * answer; the answering thread). ZB_OK; ZB_E_INVALID_ARG a NULL or empty
 * name or value; ZB_E_EXISTS an item of that name was added already. */
DZC_API int DZCRequestSetHead(DZCRequest* request, const char* name, const char* value);
/* Answers with status and length bytes of body (copied; NULL with 0 for
 * none) of contentType (NULL: none). 200, 301 and 401 keep a keep-alive
 * connection. Any thread. ZB_OK; ZB_E_STATE answered already or the
 * session ended. */
DZC_API int DZCRequestAnswer(DZCRequest* request, int status, const char* contentType, const void* body,
                             unsigned int length);
/* Answers 200 with the file at path (read by the worker; a missing or empty
 * file is answered 404, still ZB_OK); contentType NULL takes the type of
 * the file name. The path is the host's to check. Any thread. ZB_OK;
 * ZB_E_STATE. */
DZC_API int DZCRequestAnswerFile(DZCRequest* request, const char* path, const char* contentType);
/* Starts an open-ended push stream with contentType (for parts
 * "multipart/x-mixed-replace; boundary=NAME"). Any thread. ZB_OK;
 * ZB_E_STATE. */
DZC_API int DZCRequestPushStart(DZCRequest* request, const char* contentType);
/* Pushes one part (boundary given: "--NAME", its Content-Type when partType
 * is given, its length, the bytes) or, boundary NULL, the bytes as they
 * are. Any thread (pushes serialise). ZB_OK; ZB_E_NO_ROOM more than 128 KiB
 * wait to go out (nothing pushed: a slow client); ZB_E_STATE the stream
 * ended: stop pushing. */
DZC_API int DZCRequestPush(DZCRequest* request, const void* data, unsigned int length, const char* partType,
                           const char* boundary);
/* As DZCRequestPush with the bytes of shared, which the stream sends
 * without a copy of its own (one block per frame serves every viewer): the
 * stream takes its own reference until they are out, the caller keeps and
 * releases its own. A part that gzip compresses, and a block under 1 KiB,
 * are copied. Any thread. Results as DZCRequestPush; ZB_E_INVALID_ARG for a
 * NULL shared. */
DZC_API int DZCRequestPushShared(DZCRequest* request, DZCShared* shared, const char* partType,
                                 const char* boundary);
/* Ends a push stream gracefully (any thread). ZB_OK; ZB_E_STATE. */
DZC_API int DZCRequestPushStop(DZCRequest* request);
/* Starts a packet stream (16-byte packet head, then the whole frame, for
 * each packet); maxPackets and maxBytes bound its queue (0: no bound). Any
 * thread. ZB_OK; ZB_E_STATE; ZB_E_NO_ROOM the queue cannot be made. */
DZC_API int DZCRequestPushPacketStart(DZCRequest* request, const char* contentType, unsigned int maxPackets,
                                      unsigned int maxBytes);
/* Queues frame with sequence number sn and flag in its packet head (the
 * stream takes its own reference; the caller keeps its own). Any thread.
 * The bytes queued (> 0); ZB_E_NO_ROOM the queue is at its bound (not
 * queued); ZB_E_STATE no running stream. */
DZC_API int DZCRequestPushPacket(DZCRequest* request, DZCFrame* frame, unsigned int sn, unsigned int flag);
/* Ends a packet stream gracefully (any thread). ZB_OK. */
DZC_API int DZCRequestPushPacketStop(DZCRequest* request);
/* Takes a reference on the request so it can be answered or pushed to
 * after the callback returned (during the callback; then any thread).
 * DZCRequestRelease gives it back once done (any thread), also after the
 * session ended. Both return the count left, or ZB_E_NULL_HANDLE. */
DZC_API int DZCRequestHold(DZCRequest* request);
DZC_API int DZCRequestRelease(DZCRequest* request);

/* ---- WebSocket ---- */

/* The upgrade's request (method, path, query, head items): valid during the
 * upgrade callback. */
DZC_API DZCRequest* DZCUpgradeRequest(DZCUpgrade* upgrade);
/* Accepts the upgrade (upgrade callback only): sends 101 with protocol
 * (NULL: none) and gives the connection in *socket, owned by the caller
 * (DZCWebSocketDelete), to use from any one thread at a time. ZB_OK;
 * ZB_E_STATE answered already; ZB_E_WRITE; ZB_E_FAILED out of memory. */
DZC_API int DZCUpgradeAccept(DZCUpgrade* upgrade, const char* protocol, DZCWebSocket** socket);
/* Connects to a "ws://" or "wss://" URL within timeout ms (host thread).
 * ZB_OK with *socket set (the caller owns it); ZB_E_BAD_ADDRESS;
 * ZB_E_FAILED refused, the handshake or TLS verification failed (reason);
 * ZB_E_TIMEOUT. */
DZC_API int DZCWebSocketConnect(DZCWebSocket** socket, const char* url, unsigned int timeout);
/* Sends one message of DZC_WS_TEXT (UTF-8) or DZC_WS_BINARY; data copied.
 * The length once taken; ZB_E_TIMEOUT earlier output did not drain within
 * timeout ms; ZB_E_INVALID_ARG bad type or text not UTF-8; ZB_E_STATE not
 * open; ZB_E_WRITE / ZB_E_READ the connection failed. */
DZC_API int DZCWebSocketSend(DZCWebSocket* socket, int type, const void* data, unsigned int length,
                             unsigned int timeout);
/* Waits up to timeout ms (0: only what has come) for one whole message: its
 * length, with *type and *data set (the bytes stay valid until the next
 * call on the handle; a text message is NUL-terminated). ZB_E_TIMEOUT none
 * yet; ZB_E_READ the connection ended (the peer closed); ZB_E_BAD_DATA
 * protocol broken; ZB_E_NO_ROOM message over 16 MiB; ZB_E_STATE closed. */
DZC_API int DZCWebSocketRecv(DZCWebSocket* socket, int* type, const void** data, unsigned int timeout);
/* Sends a close frame with code (1000: normal) and reason (NULL: none) and
 * waits up to timeout ms for the peer's. ZB_OK closed; ZB_E_TIMEOUT not
 * yet (call again); ZB_E_INVALID_ARG a code that may not be sent;
 * ZB_E_READ the connection ended first. */
DZC_API int DZCWebSocketClose(DZCWebSocket* socket, int code, const char* reason, unsigned int timeout);
/* Frees the handle, dropping the connection without a closing handshake.
 * ZB_OK. */
DZC_API int DZCWebSocketDelete(DZCWebSocket* socket);

/* ---- Client ---- */

/* One whole exchange on the calling thread: method (NULL: GET without a
 * body, POST with one) on url ("http://" or "https://", verified against
 * the trust store of DZCSetTLSTrust), with the head items of heads (name,
 * value, name, value, ..., NULL; NULL for none), length bytes of body of
 * contentType, within timeout ms without progress (0: 30000). The
 * response's body, also a chunked one, is read whole (at most 1 MiB).
 * ZB_OK whatever the HTTP status, with *response set (the caller frees it
 * with DZCResponseDelete); ZB_E_INVALID_ARG a malformed url;
 * ZB_E_BAD_ADDRESS the host does not resolve; ZB_E_FAILED refused or TLS
 * failed (reason); ZB_E_TIMEOUT; ZB_E_NO_ROOM a body over 1 MiB; ZB_E_READ;
 * ZB_E_WRITE. On failure *response is NULL. */
DZC_API int DZCFetch(const char* method, const char* url, const char* const* heads, const void* body,
                     unsigned int length, const char* contentType, unsigned int timeout,
                     DZCResponse** response);
/* The response's status, head item by name without case (NULL when absent;
 * the framing items as DZCRequestHead says) and body (never NULL; *length its length, may be NULL). Any one
 * thread; valid until DZCResponseDelete. */
DZC_API int DZCResponseStatus(DZCResponse* response);
DZC_API const char* DZCResponseHead(DZCResponse* response, const char* name);
DZC_API const void* DZCResponseBody(DZCResponse* response, unsigned int* length);
/* Frees the response and its connection. ZB_OK. */
DZC_API int DZCResponseDelete(DZCResponse* response);

/* ---- Frames ---- */

/* A new frame of type, codec and flags, frame rate fps, time stamp
 * timestamp (ms) and length bytes of payload (copied), with one reference
 * for the caller. Any thread. ZB_OK with *frame set; ZB_E_NO_BUFFER over
 * 32 MiB or out of memory. */
DZC_API int DZCFrameCreate(DZCFrame** frame, int type, int codec, unsigned int flags, float fps,
                           unsigned long long timestamp, const void* payload, unsigned int length);
/* The frame's payload (never NULL) and its length, type, codec, flags, frame
 * rate and time stamp. Any thread (a shared frame is read-only). */
DZC_API const void* DZCFrameData(DZCFrame* frame, unsigned int* length);
DZC_API int DZCFrameType(DZCFrame* frame);
DZC_API int DZCFrameCodec(DZCFrame* frame);
DZC_API unsigned int DZCFrameFlags(DZCFrame* frame);
DZC_API float DZCFrameFPS(DZCFrame* frame);
DZC_API unsigned long long DZCFrameTime(DZCFrame* frame);
/* Adds or drops a reference (any thread); the count left; the last release
 * frees the frame. */
DZC_API int DZCFrameAddRef(DZCFrame* frame);
DZC_API int DZCFrameRelease(DZCFrame* frame);

/* ---- Shared bytes ---- */

/* A block holding a copy of length bytes of data, never changed after, with
 * one reference for the caller. Any thread. ZB_OK with *shared set;
 * ZB_E_INVALID_ARG; ZB_E_NO_BUFFER out of memory. */
DZC_API int DZCSharedCreate(DZCShared** shared, const void* data, unsigned int length);
/* Drops a reference (any thread); the count left; the last release frees
 * the block. */
DZC_API int DZCSharedRelease(DZCShared* shared);

/* ---- Frame queues (one producer thread, one consumer thread) ---- */

/* ZB_OK with *queue set (owned by the caller: DZCQueueDelete);
 * ZB_E_UNSUPPORTED for another kind; ZB_E_FAILED out of memory. */
DZC_API int DZCQueueCreate(DZCQueue** queue, int kind);
/* Frees the queue and its frames; no other call on it may run. ZB_OK. */
DZC_API int DZCQueueDelete(DZCQueue* queue);
/* The producer: queues frame (the queue takes its own reference). ZB_OK;
 * ZB_E_STATE the queue's rule dropped it (a live queue under backlog);
 * ZB_E_INVALID_ARG a NULL frame. */
DZC_API int DZCQueuePut(DZCQueue* queue, DZCFrame* frame);
/* The consumer: the next frame due in *frame, with one reference for the
 * caller (DZCFrameRelease). ZB_OK; nothing to deliver yet: ZB_E_FAILED
 * from the live, paced and wireless kinds, ZB_E_EMPTY (nothing queued) or
 * ZB_E_STATE (not due, or disabled) from the delay and normal kinds. */
DZC_API int DZCQueueGet(DZCQueue* queue, DZCFrame** frame);
/* Frames queued (videoOnly non-zero: video frames only). Any thread. */
DZC_API int DZCQueueCount(DZCQueue* queue, int videoOnly);
/* Drops every queued frame (any thread). ZB_OK. */
DZC_API int DZCQueueClear(DZCQueue* queue);
/* The delay queue's delay in ms (any thread). ZB_OK. */
DZC_API int DZCQueueSetDelay(DZCQueue* queue, unsigned int delay);

/* ---- Diagnostic server ---- */

/* Called on the diagnostic server's thread for a request under its prefix:
 * answer with DZCDiagAnswer during the call (else 400 goes out). It must
 * not call the DZCDiag functions. */
typedef void (*DZCDiagProc)(void* user, DZCDiagRequest* request);

/* Starts the process's diagnostic server from a URL such as
 * "http://127.0.0.1:8001/" (NULL: every default; user information makes
 * requests need those Basic credentials). Host thread. ZB_OK; ZB_E_STATE
 * started already; ZB_E_INVALID_ARG; ZB_E_BAD_ADDRESS; ZB_E_FAILED a
 * listener could not be opened (reason). */
DZC_API int DZCDiagStart(const char* url);
/* Stops it and drops every handler. ZB_OK. */
DZC_API int DZCDiagStop(void);
/* Offers the requests whose path starts with prefix to proc (host thread).
 * ZB_OK; ZB_E_STATE not started or an attached prefix is a prefix of this
 * one; ZB_E_INVALID_ARG; ZB_E_FAILED out of memory. */
DZC_API int DZCDiagAttach(const char* prefix, DZCDiagProc proc, void* user);
/* Removes the handler whose prefix is a prefix of uri; when it returns the
 * handler is not running. ZB_OK; ZB_E_STATE not started; ZB_E_NOT_FOUND. */
DZC_API int DZCDiagDetach(const char* uri);
/* The request's method, URI and a known head item (Host, User-Agent,
 * Content-Type, Accept, Authorization, ...; NULL when absent), during the
 * call. */
DZC_API const char* DZCDiagMethod(DZCDiagRequest* request);
DZC_API const char* DZCDiagURI(DZCDiagRequest* request);
DZC_API const char* DZCDiagHead(DZCDiagRequest* request, const char* name);
/* Sets the answer: status, contentType (NULL: none) and length bytes of
 * body (copied). During the call. ZB_OK; ZB_E_FAILED out of memory. */
DZC_API int DZCDiagAnswer(DZCDiagRequest* request, int status, const char* contentType, const void* body,
                          unsigned int length);

#ifdef __cplusplus
}
#endif

#endif /* DEDOVIZER_C_H */
