// A C++ host on the exported classes, built from the Windows package: it
// answers GET /hello with "cpp hello" until its standard input ends.
// Usage: cpp_host PORT
#if defined(_WIN32_WINNT) || defined(WIN32_LEAN_AND_MEAN) || defined(NOMINMAX) || \
    defined(__USE_MINGW_ANSI_STDIO)
#error "the package gave the host one of the library's own definitions"
#endif
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"

class Host : public IZBNETHTTPServer {
  int OnHTTPRequest(IZBNETHTTPSession* s) override {
    if (std::strcmp(s->GetCommandRecv()->GetPath(), "/hello") != 0) return s->HTTPDone(404);
    s->GetCommandSend()->GetContent().AppendSTR("cpp hello\n");
    return s->HTTPDone(200);
  }
};

int main(int argc, char** argv) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  Host host;
  const unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8080);
  int r = host.Create(1, 0, 30);
  if (r == ZB_OK) r = host.HTTPStart(port, ZB_AF_INET, false, 0);
  std::fprintf(stderr, "%s on %u: %s\n", r == ZB_OK ? "serving" : "failed", port, ZBErrorText(r));
  std::fflush(stderr);
  if (r != ZB_OK) return 1;
  while (std::getchar() != EOF) {
  }
  host.Delete();
  return 0;
}
