// Starts Winsock 2 for the Windows test programs and example hosts before
// main runs: the base library leaves that to its host. The build pulls this
// object in by its marker symbol. Runs once, on the loading thread.
#ifdef _WIN32
#include <winsock2.h>

#include <cstdio>

namespace {

struct WinsockStart {
  WinsockStart() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) std::fprintf(stderr, "WSAStartup failed\n");
  }
  ~WinsockStart() { WSACleanup(); }
};

const WinsockStart g_winsock;

}  // namespace

// Referenced from the link line so that a static library keeps this object.
extern "C" {
int ZBWinsockStartMarker = 1;
}
#endif
