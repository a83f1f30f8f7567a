// proxy_peer: both ends of the forwarding measurements of
// bench/proxy_compare.sh. Plain POSIX, loopback only, blocking sockets with
// one thread per connection; the client modes end by themselves.
//
//   proxy_peer freeport             a free loopback port
//   proxy_peer serve                listens on a port from the OS, prints it
//                                   and serves until SIGTERM; the first byte
//                                   of a connection picks its kind: 'S' sink
//                                   (reads to the end, answers the byte
//                                   count), 'E' echo
//   proxy_peer send PORT BYTES N    N connections at once carry BYTES in all
//                                   (BYTES / N each) into a sink: MiB/s
//   proxy_peer ping PORT COUNT SIZE COUNT round trips of SIZE bytes through
//                                   an echo: microseconds "p50 p99 mean"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;
// Round trips before the timed ones: connection set-up and first-use costs
// stay out of the figures.
constexpr int kWarmUp = 1000;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A listener on 127.0.0.1 with a port from the OS; -1 on failure.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void Serve(int fd) {
  char kind = 0;
  if (!RecvAll(fd, &kind, 1)) return;
  std::vector<char> buf(kChunk);
  if (kind == 'S') {
    uint64_t total = 0;
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
    }
    SendAll(fd, reinterpret_cast<const char*>(&total), sizeof(total));
  } else if (kind == 'E') {
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(n))) break;
    }
  }
}

int RunServe() {
  int port = 0;
  int lfd = Listen(&port);
  if (lfd < 0) {
    perror("listen");
    return 1;
  }
  printf("%d\n", port);
  fflush(stdout);
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("accept");
      return 1;
    }
    std::thread([fd] {
      Serve(fd);
      close(fd);
    }).detach();
  }
}

int RunSend(int port, uint64_t bytes, int conns) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const std::vector<char> chunk(kChunk, 'x');
  Clock::time_point start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    uint64_t mine = bytes / conns + (i == 0 ? bytes % conns : 0);
    threads.emplace_back([&, mine] {
      int fd = Connect(port);
      if (fd < 0 || !SendAll(fd, "S", 1)) {
        ok = false;
        if (fd >= 0) close(fd);
        return;
      }
      for (uint64_t left = mine; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        if (!SendAll(fd, chunk.data(), n)) {
          ok = false;
          break;
        }
        left -= n;
      }
      shutdown(fd, SHUT_WR);
      uint64_t got = 0;
      if (!RecvAll(fd, reinterpret_cast<char*>(&got), sizeof(got)) || got != mine) ok = false;
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) {
    fprintf(stderr, "send: a transfer failed or arrived short\n");
    return 1;
  }
  printf("%.0f\n", static_cast<double>(bytes) / secs / (1024.0 * 1024.0));
  return 0;
}

int RunPing(int port, int count, size_t size) {
  int fd = Connect(port);
  if (fd < 0 || !SendAll(fd, "E", 1)) {
    fprintf(stderr, "ping: cannot connect to %d\n", port);
    return 1;
  }
  std::vector<char> out(size, 'p'), in(size);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < kWarmUp + count; ++i) {
    Clock::time_point t0 = Clock::now();
    if (!SendAll(fd, out.data(), size) || !RecvAll(fd, in.data(), size)) {
      fprintf(stderr, "ping: connection lost after %d round trips\n", i);
      return 1;
    }
    if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  double mean = 0;
  for (double v : us) mean += v;
  mean /= static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  printf("%.1f %.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100], mean);
  return 0;
}

int Usage() {
  fprintf(stderr, "usage: proxy_peer freeport | serve | send PORT BYTES CONNS | ping PORT COUNT SIZE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "freeport") {
    int port = 0;
    int fd = Listen(&port);
    if (fd < 0) return 1;
    close(fd);
    printf("%d\n", port);
    return 0;
  }
  if (mode == "serve") return RunServe();
  if (mode == "send" && argc == 5) {
    int conns = atoi(argv[4]);
    uint64_t bytes = strtoull(argv[3], nullptr, 10);
    if (conns < 1 || bytes < static_cast<uint64_t>(conns)) return Usage();
    return RunSend(atoi(argv[2]), bytes, conns);
  }
  if (mode == "ping" && argc == 5) {
    int count = atoi(argv[3]);
    long size = atol(argv[4]);
    if (count < 1 || size < 1) return Usage();
    return RunPing(atoi(argv[2]), count, static_cast<size_t>(size));
  }
  return Usage();
}
