/*
 * Delivers debug text to stderr and to attached callbacks. ZBPrintf formats through ZBVPrintf,
 * which passes the line to ZBDBGOutput. The stream list and the stderr switch are shared by all
 * threads and are used under StreamLock. A stream is known by its context and callback together,
 * so one callback may serve several contexts.
 */
#include "REZevu/ZBDebug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "REZevu/ZBError.h"
#include "REZevu/ZBString.h"

namespace {

struct Stream {
  void* context;
  ZBDBGStreamProc proc;
};

// Held while lines are delivered, so Detach waits for a running callback.
// Recursive: a callback that writes debug output re-enters on its thread.
std::recursive_mutex& StreamLock() {
  static std::recursive_mutex m;
  return m;
}

std::vector<Stream>& Streams() {
  static std::vector<Stream> s;
  return s;
}

bool IsAttached(const Stream& s) {
  for (const Stream& t : Streams())
    if (t.context == s.context && t.proc == s.proc) return true;
  return false;
}

int g_stderr = -1;  // -1: not decided yet, read DEDOVIZER_DEBUG once

bool StderrEnabled() {
  // Unset, empty or "0" means off. Calling ZBDBGEnableStderr before the first output settles the
  // value, and the environment is then not read.
  if (g_stderr < 0) {
    const char* v = std::getenv("DEDOVIZER_DEBUG");
    g_stderr = (v && *v && std::strcmp(v, "0") != 0) ? 1 : 0;
  }
  return g_stderr == 1;
}

}  // namespace

int ZBDBGOutput(const char* text, int length, int flag) {
  (void)flag;
  if (!text) return 0;
  if (length < 0) length = static_cast<int>(std::strlen(text));
  std::lock_guard<std::recursive_mutex> lock(StreamLock());
  if (StderrEnabled()) {
    std::fwrite(text, 1, static_cast<size_t>(length), stderr);
    std::fflush(stderr);
  }
  // Walk a snapshot: a callback may attach or detach streams on this thread.
  std::vector<Stream> snapshot = Streams();
  for (const Stream& s : snapshot) {
    // An earlier callback in this pass may have detached this stream, and its context may be gone,
    // so the live list is asked again. A stream attached during the pass first gets the next text.
    if (!IsAttached(s)) continue;
    // Each callback gets a pointer to a fresh copy, so one that changes the length does not affect
    // the next.
    int len = length;
    s.proc(s.context, nullptr, ZB_DBG_TYPE_TEXT, text, &len);
  }
  return length;
}

int ZBVPrintf(const char* format, va_list args) {
  CZBString line;
  int n = line.AppendV(format, args);
  if (n <= 0) return n;
  return ZBDBGOutput(line.GetData(), static_cast<int>(line.GetLength()), 1);
}

int ZBPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = ZBVPrintf(format, args);
  va_end(args);
  return n;
}

int ZBDBGAttachStream(void* context, ZBDBGStreamProc proc) {
  if (!proc) return ZB_E_INVALID_ARG;
  std::lock_guard<std::recursive_mutex> lock(StreamLock());
  for (const Stream& s : Streams())
    if (s.context == context && s.proc == proc) return ZB_E_EXISTS;
  Streams().push_back({context, proc});
  return ZB_OK;
}

int ZBDBGDetachStream(void* context, ZBDBGStreamProc proc) {
  std::lock_guard<std::recursive_mutex> lock(StreamLock());
  auto& streams = Streams();
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].context == context && streams[i].proc == proc) {
      streams.erase(streams.begin() + static_cast<long>(i));
      return ZB_OK;
    }
  }
  return ZB_E_NOT_FOUND;
}

void ZBDBGEnableStderr(int enable) {
  std::lock_guard<std::recursive_mutex> lock(StreamLock());
  g_stderr = enable ? 1 : 0;
}
