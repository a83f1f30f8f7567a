// dedovizer-logcat: watches another process's debug output through its
// diagnostic server (GET /getlog) with the library's remote-log client and
// prints it to stdout as it comes. A lost connection is made again the way
// the client does it (30 s later). Runs until Ctrl-C or SIGTERM.
#include <cstdio>
#include <cstring>
#include <string>

#include "../common/StopSignal.h"
#include "REZevu/ZBDebug.h"
#include "ZBNETLOG.h"

namespace {

const char* kProgram = "dedovizer-logcat";
const char* kDefaultUrl = "http://127.0.0.1:8001/getlog";
int g_stream;  // the debug stream's context: only its address is used

// The remote-log client writes what it receives into this process's debug
// output; this stream copies it to stdout.
int ToStdout(void*, void*, int type, const char* text, int* length) {
  if (type != ZB_DBG_TYPE_TEXT || !text) return 0;
  size_t n = length ? static_cast<size_t>(*length) : std::strlen(text);
  std::fwrite(text, 1, n, stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = kDefaultUrl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "Usage: %s [URL]\n"
          "Prints the debug output of the process whose diagnostic server is at URL\n"
          "[%s], as it comes, until Ctrl-C.\n"
          "A lost connection is tried again every 30 seconds.\n",
          kProgram, kDefaultUrl);
      return 0;
    }
    if ((!arg.empty() && arg[0] == '-') || i != argc - 1) {
      std::fprintf(stderr, "%s: usage: %s [URL] (see --help)\n", kProgram, kProgram);
      return 1;
    }
    url = arg;
  }
  BlockStopSignals();

  void* handle = nullptr;
  if (ZBNETLOGCreate(&handle, url.c_str()) != 0 || !handle) {
    std::fprintf(stderr, "%s: not a URL: %s\n", kProgram, url.c_str());
    return 1;
  }
  ZBDBGAttachStream(&g_stream, &ToStdout);
  if (ZBNETLOGStart(handle) != 0) {
    std::fprintf(stderr, "%s: cannot start watching\n", kProgram);
    ZBDBGDetachStream(&g_stream, &ToStdout);
    ZBNETLOGDelete(handle);
    return 1;
  }
  std::fprintf(stderr, "%s: watching %s (Ctrl-C to stop)\n", kProgram, url.c_str());
  WaitStopSignal(-1);
  ZBNETLOGStop(handle);
  ZBDBGDetachStream(&g_stream, &ToStdout);
  ZBNETLOGDelete(handle);
  return 0;
}
