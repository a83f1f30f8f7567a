// One whole request/response through a server session: a keep-alive client
// on loopback sends a GET, the host answers with a small status body, the
// client reads the answer. Measures the round trip the worker adds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "HTTPManager.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"

namespace {

class BenchServer : public IZBNETHTTPServer {
 public:
  // Delete is called here because once a base destructor runs, a virtual call no longer reaches
  // this class's OnHTTPRequest.
  ~BenchServer() override { Delete(); }
  int OnHTTPRequest(IZBNETHTTPSession* s) override {
    s->GetCommandSend()->GetContent().AppendSTR("hello, world\n");
    return s->HTTPDone(200);
  }
};

// Port 0 lets the system choose, and the choice is read back from the address object. The socket
// is closed so that the server can bind the port itself.
unsigned short FreePort() {
  CZBSocketAddress any("127.0.0.1:0");
  ZBSOCKET s = CZBSocket::TCPOpen(any);
  unsigned short port = any.GetPort();
  CZBSocket::Close(s);
  return port;
}

// Tries up to 2000 times with a 1 ms pause, so about two seconds of waiting, then returns -1. Each
// try takes a new socket because one whose connect failed is not portably reusable.
int ConnectWithRetry(unsigned short port) {
  for (int i = 0; i < 2000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      int one = 1;
      // Sends each small request at once instead of letting Nagle's algorithm hold it back, which
      // would distort the round trip.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    close(fd);
    poll(nullptr, 0, 1);  // the listener opens on the manager's next cycle
  }
  return -1;
}

// Reads one answer: the head, then Content-Length bytes.
bool ReadAnswer(int fd, std::string& buffer) {
  buffer.clear();
  char chunk[4096];
  size_t need = std::string::npos;
  while (need == std::string::npos || buffer.size() < need) {
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    // Searches the whole buffer, so a blank line split across two reads is still found.
    size_t end = buffer.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      size_t at = buffer.find("Content-Length: ");
      // The header name with its colon and space is 16 characters long. With the blank line at 100
      // and a length of 13, need is 100 + 4 + 13 = 117; without the header the answer ends at 104.
      need = end + 4 + (at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16)));
    }
  }
  return true;
}

void BM_SessionRoundTrip(benchmark::State& state) {
  BenchServer server;
  unsigned short port = FreePort();
  if (server.Create(1, 0, 0) != 0 || server.HTTPStart(port, ZB_AF_INET, false, 0) != 0) {
    state.SkipWithError("server did not start");
    return;
  }
  // Connected once before the loop, so the cost of opening a connection stays out of the figure.
  int fd = ConnectWithRetry(port);
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string request = "GET /bench HTTP/1.1\r\nHost: b\r\nConnection: keep-alive\r\n\r\n";
  std::string answer;
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would
    // end the process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !ReadAnswer(fd, answer)) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}
// Wall time is used because this thread mostly sleeps in recv while the server's threads do the
// work.
BENCHMARK(BM_SessionRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
