// Links both installed libraries: a base-library buffer and a library socket.
#include <cstdio>

#include "IZBHTTPSocket.h"
#include "REZevu/ZBString.h"

int main() {
  CZBString text;
  text.Append("linked %d", 2);
  IZBHTTPSocket* socket = IZBHTTPSocket::CreateObject("http", true);
  if (!socket) return 1;
  bool client = socket->IsClient();
  socket->Release();
  std::printf("%s %s\n", text.GetData(), client ? "client" : "server");
  return client ? 0 : 1;
}
