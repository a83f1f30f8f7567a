// Forwarding throughput: 16 MiB one way per iteration over loopback, on one
// connection or split over four at once, sent straight to a sink and through
// the TCP proxy. Compare the rates of the same connection count.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VEDIRProxy.h"

namespace {

// The total for one iteration whatever the connection count: four connections carry 4 MiB each.
constexpr size_t kTotal = 16u << 20;

// The zeroed port makes the kernel pick one, and getsockname reads it back. The port is written
// only on success; failure returns -1.
int Listen(unsigned short* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

unsigned short FreePort() {
  unsigned short port = 0;
  int fd = Listen(&port);
  ::close(fd);
  return port;
}

// Reads one connection to its end, then answers one byte.
void Sink(int listenFd) {
  // Takes exactly one connection, so a transfer needs as many sinks as senders.
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return;
  std::string buf(1 << 16, '\0');
  while (::recv(fd, &buf[0], buf.size(), 0) > 0) {
  }
  ::send(fd, "k", 1, MSG_NOSIGNAL);
  ::close(fd);
}

// Returns true only after the sink's reply byte, so the measured time covers delivery of the whole
// stream and not just filling the socket buffers.
bool Send(unsigned short port, size_t total) {
  int fd = Connect(port);
  bool ok = fd >= 0;
  // Shared by the sender threads, which only read it. Every byte is the same, so after a partial
  // send the next one can start from the front again.
  static const std::string chunk(1 << 16, 'x');
  for (size_t sent = 0; ok && sent < total;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  char c = 0;
  // Half-closes the connection: the sink sees the end of the stream while this side can still read
  // the reply. Without it both ends would wait in recv. The proxied run depends on the proxy
  // passing this on.
  if (ok) ::shutdown(fd, SHUT_WR);
  ok = ok && ::recv(fd, &c, 1, 0) == 1;
  if (fd >= 0) ::close(fd);
  return ok;
}

bool Transfer(unsigned short port, int listenFd, int connections) {
  std::vector<std::thread> threads;
  // Atomic because several senders may clear it at once; nothing sets it back to true.
  std::atomic<bool> ok{true};
  for (int i = 0; i < connections; ++i) threads.emplace_back(Sink, listenFd);
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      if (!Send(port, kTotal / connections)) ok = false;
    });
  // The lambdas hold references to locals of this function, so all threads must finish before it
  // returns.
  for (auto& t : threads) t.join();
  return ok;
}

void Run(benchmark::State& state, bool proxied) {
  const int connections = static_cast<int>(state.range(0));
  unsigned short sinkPort = 0;
  int listenFd = Listen(&sinkPort);
  // Senders aim straight at the sink unless the proxied branch replaces this with the proxy's
  // port; the rest of the run is identical.
  unsigned short port = sinkPort;
  if (proxied) {
    VEDIRProxyInitialize();
    port = FreePort();
    if (VEDIRProxyCreate(port, "127.0.0.1", sinkPort) != 0) state.SkipWithError("proxy not created");
  }
  for (auto _ : state)
    if (!Transfer(port, listenFd, connections)) {
      state.SkipWithError("transfer failed");
      break;
    }
  // Counts payload once, even though proxied bytes cross loopback twice.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  if (proxied) VEDIRProxyInvalidate();
  ::close(listenFd);
}

}  // namespace

static void BM_Direct(benchmark::State& state) {
  Run(state, false);
}
static void BM_Proxied(benchmark::State& state) {
  Run(state, true);
}
// Wall time again matters, since the benchmark thread just waits in join. Both cases take the same
// arguments so that their rates compare pair by pair.
BENCHMARK(BM_Direct)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Proxied)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
