// A first-day host built against the installed package: a JSON API on one
// local address through a lambda route, its document built with JSON
// arrays, and the Digest answer to a camera's challenge. Usage: first-day
// PORT. Prints the Digest answer, then "port N: serving" on stderr, and
// serves until a signal ends it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "IZBHTTPHandler.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBHTTPAuthen.h"
#include "REZevu/ZBJsonNode.h"

class FirstDayServer : public IZBNETHTTPServer {
 public:
  IZBHTTPHandler routes;
  int OnHTTPRequest(IZBNETHTTPSession* s) override {
    int r = routes.OnHTTPRequest(s);
    return r == ZB_E_UNSUPPORTED ? s->HTTPDone(404) : r;
  }
};

int main(int argc, char** argv) {
  CZBHTTPAuthen login("Mufasa", "Circle of Life");
  CZBString answer;
  const char* challenge =
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
  if (!login.BuildAnswer(answer, challenge, "GET", "/dir/index.html", 1,
                         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ")) {
    std::fprintf(stderr, "no Digest answer: %s\n", ZBErrorReason());
    return 1;
  }
  std::printf("%s\n", answer.GetData());
  std::fflush(stdout);

  FirstDayServer server;
  server.routes.AttachRoute("GET", "/api/items", [](IZBNETHTTPSession* s) {
    IZBJsonNode items;
    items.MakeArray();
    for (int i = 0; i < 3; ++i) {
      IZBJsonNode item;
      item.Exchange("id", i, true);
      item.SetString("name", i == 0 ? "door" : i == 1 ? "yard" : "hall");
      items.Append(item);
    }
    IZBJsonNode doc;
    doc.SetNode("items", items);
    CZBString text;
    doc.Build(text);
    s->GetCommandSend()->SetContentType("application/json");
    s->GetCommandSend()->GetContent().AppendDAT(text.GetData(), text.GetLength());
    return s->HTTPDone(200);
  });
  unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8080);
  int r = server.Create(1, 0, 30) != ZB_OK ? ZB_E_FAILED
                                           : server.HTTPStartOn("127.0.0.1", port, ZB_AF_INET, false, 0);
  std::fprintf(stderr, "port %u: %s\n", port, r == ZB_OK ? "serving" : ZBErrorText(r));
  return r == ZB_OK ? pause() : 1;
}
