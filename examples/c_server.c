/* A host in C99 on the library's C interface. /hello answers "hello" with the
 * request's X-Tag head item echoed back; /stream.mjpg pushes an 8x8 grey
 * JPEG ten times a second from a thread per viewer; /ws echoes WebSocket
 * messages. It serves until its standard input ends.
 * Usage: dedovizer-c-server PORT [TLS-PORT CERT KEY] */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep, pthreads under -std=c99 */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h> /* with <windows.h> */
#else
#include <pthread.h>
#include <time.h>
#endif

#include "DEDovIzerC.h"

static const char kJpeg[] =
    "\377\330\377\333\0C\0@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\377\300\0\13\10\0"
    "\10\0\10\1\1\21\0\377\304\0&\0\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\20\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
    "\377\332\0\10\1\1\0\0?\0?\377\331";

/* Runs fn(arg) on a thread of its own, detached; 0 when it started. */
static int Spawn(void (*fn)(void*), void* arg);

static void PauseMs(unsigned int ms) {
#ifdef _WIN32
  Sleep(ms);
#else
  struct timespec t;
  t.tv_sec = (time_t)(ms / 1000u);
  t.tv_nsec = (long)(ms % 1000u) * 1000000L;
  nanosleep(&t, NULL);
#endif
}

/* One MJPEG viewer: pushes until the stream ends, then gives back the
 * reference the request callback took for it. */
static void Push(void* arg) {
  DZCRequest* request = (DZCRequest*)arg;
  while (DZCRequestPush(request, kJpeg, sizeof kJpeg - 1, "image/jpeg", "frame") != ZB_E_STATE) PauseMs(100);
  DZCRequestRelease(request);
}

/* One WebSocket: every message goes back as it came, until the peer leaves. */
static void Echo(void* arg) {
  DZCWebSocket* socket = (DZCWebSocket*)arg;
  for (;;) {
    int type = 0;
    const void* data = NULL;
    int n = DZCWebSocketRecv(socket, &type, &data, 1000);
    if (n == ZB_E_TIMEOUT) continue;
    if (n < 0 || DZCWebSocketSend(socket, type, data, (unsigned int)n, 5000) < 0) break;
  }
  DZCWebSocketDelete(socket);
}

/* On a library thread: one answer per request. */
static void OnRequest(void* user, DZCRequest* request) {
  const char* path = DZCRequestPath(request);
  (void)user;
  if (strcmp(path, "/hello") == 0) {
    const char* tag = DZCRequestHead(request, "X-Tag");
    if (tag) DZCRequestSetHead(request, "X-Tag", tag);
    DZCRequestAnswer(request, 200, "text/plain", "hello\n", 6);
  } else if (strcmp(path, "/stream.mjpg") == 0) {
    if (DZCRequestPushStart(request, "multipart/x-mixed-replace; boundary=frame") != ZB_OK) return;
    DZCRequestHold(request); /* the thread pushes after this call has returned */
    if (Spawn(Push, request) != 0) {
      DZCRequestPushStop(request);
      DZCRequestRelease(request);
    }
  } else {
    DZCRequestAnswer(request, 404, "text/plain", "not found\n", 10);
  }
}

static void OnUpgrade(void* user, DZCUpgrade* upgrade) {
  DZCWebSocket* socket = NULL;
  (void)user;
  if (strcmp(DZCRequestPath(DZCUpgradeRequest(upgrade)), "/ws") != 0) return; /* refused */
  if (DZCUpgradeAccept(upgrade, NULL, &socket) == ZB_OK && Spawn(Echo, socket) != 0)
    DZCWebSocketDelete(socket);
}

static int Fail(const char* what, int r) {
  fprintf(stderr, "%s: %s (%s)\n", what, DZCErrorText(r), DZCErrorReason());
  return 1;
}

int main(int argc, char** argv) {
  DZCServer* server = NULL;
  unsigned short port = (unsigned short)(argc > 1 ? atoi(argv[1]) : 8080);
  unsigned short tlsPort = (unsigned short)(argc > 4 ? atoi(argv[2]) : 0);
  int r;
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1; /* the libraries never start Winsock */
#endif
  if (tlsPort && (r = DZCSetTLSFiles(argv[3], argv[4])) != ZB_OK) return Fail("TLS files", r);
  if ((r = DZCServerCreate(&server, 0, 1, OnRequest, OnUpgrade, NULL)) != ZB_OK) return Fail("server", r);
  if ((r = DZCServerStart(server, port, DZC_AF_INET, 0, 0)) != ZB_OK) return Fail("HTTP listener", r);
  if (tlsPort && (r = DZCServerStart(server, tlsPort, DZC_AF_INET, 1, 64)) != ZB_OK)
    return Fail("HTTPS listener", r);
  fprintf(stderr, "serving on %u%s\n", port, tlsPort ? " and TLS" : "");
  fflush(stderr);
  while (getchar() != EOF) {
  }
  DZCServerDelete(server);
  return 0;
}

struct Start {
  void (*fn)(void*);
  void* arg;
};
#ifdef _WIN32
static DWORD WINAPI Run(LPVOID p) {
  struct Start s = *(struct Start*)p;
  free(p);
  s.fn(s.arg);
  return 0;
}
static int Spawn(void (*fn)(void*), void* arg) {
  struct Start* s = (struct Start*)malloc(sizeof *s);
  HANDLE thread;
  if (!s) return -1;
  s->fn = fn;
  s->arg = arg;
  thread = CreateThread(NULL, 0, Run, s, 0, NULL);
  if (!thread) {
    free(s);
    return -1;
  }
  CloseHandle(thread);
  return 0;
}
#else
static void* Run(void* p) {
  struct Start s = *(struct Start*)p;
  free(p);
  s.fn(s.arg);
  return NULL;
}
static int Spawn(void (*fn)(void*), void* arg) {
  struct Start* s = (struct Start*)malloc(sizeof *s);
  pthread_t thread;
  if (!s) return -1;
  s->fn = fn;
  s->arg = arg;
  if (pthread_create(&thread, NULL, Run, s) != 0) {
    free(s);
    return -1;
  }
  pthread_detach(thread);
  return 0;
}
#endif
