// The smallest server host: /hello answers "hello"; /stream.mjpg pushes an 8x8 grey JPEG ten times a
// second from a thread per viewer. Usage: dedovizer-minimal-server [PORT] (8080); Ctrl-C ends it.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"

static const char kJpeg[] =
    "\377\330\377\333\0C\0@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\377\300\0\13\10\0"
    "\10\0\10\1\1\21\0\377\304\0&\0\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\20\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
    "\377\332\0\10\1\1\0\0?\0?\377\331";

class MinimalServer : public IZBNETHTTPServer {
  int OnHTTPRequest(IZBNETHTTPSession* s) override {    // on the library's "HTTPServer" thread
    const char* path = s->GetCommandRecv()->GetPath();  // the URI without its query
    if (std::strcmp(path, "/hello") == 0) s->GetCommandSend()->GetContent().AppendSTR("hello\n");
    if (std::strcmp(path, "/stream.mjpg") != 0) return s->HTTPDone(std::strcmp(path, "/hello") ? 404 : 200);
    s->HTTPPushStart("multipart/x-mixed-replace; boundary=frame");
    s->AddRef();  // the thread pushes after this call has returned: it holds a reference of its own
    std::thread([s] {
      CZBString jpeg;
      jpeg.AppendDAT(kJpeg, sizeof kJpeg - 1);
      while (s->HTTPPush(jpeg, "image/jpeg", "frame") != ZB_E_STATE) usleep(100000);  // until it is gone
      s->Release();
    }).detach();
    return ZB_OK;
  }
};

int main(int argc, char** argv) {
  MinimalServer server;
  unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8080);
  int r = server.Create(1, 0, 30) != ZB_OK ? ZB_E_FAILED : server.HTTPStart(port, ZB_AF_INET, false, 0);
  std::fprintf(stderr, "port %u: %s\n", port, r == ZB_OK ? "serving" : ZBErrorReason());  // why not
  return r == ZB_OK ? pause() : 1;  // pause: until a signal ends the process
}
