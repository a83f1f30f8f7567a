// loadgen: the clients bench/run needs beyond wrk, ab and h2load. Plain
// POSIX, single process, loopback only; every mode ends by itself.
//
//   loadgen freeport [N]                     N free loopback ports, one a line
//   loadgen mjpeg PORT PATH VIEWERS SECONDS  multipart viewers: frames/s each
//                                            (viewers on one thread)
//   loadgen pkt PORT PATH SECONDS            one packet-stream reader: MiB/s
//   loadgen plain SECONDS                    the same reader on a plain TCP
//                                            pair fed by a local writer: MiB/s
//   loadgen idle PORT COUNT                  COUNT keep-alive connections that
//                                            made one request and then idle;
//                                            SIGUSR1 prints how many are still
//                                            open, SIGTERM ends
//   loadgen viewers PORT PATH VIEWERS SECONDS THREADS
//                                            mjpeg for many viewers, spread
//                                            over THREADS epoll threads;
//                                            prints "counting" when the
//                                            measured window opens
//   loadgen wsrate PORT PATH CONNS SIZE SECONDS THREADS
//                                            WebSocket echo: CONNS connections
//                                            each with one SIZE-byte binary
//                                            message in flight: messages/s
//   loadgen wsrtt PORT PATH SIZE SECONDS     one connection's echo round
//                                            trips: p50 and p99 in us
// viewers, wsrate and wsrtt also print their own CPU use (cpu_pct, % of one
// core, all threads), so that a run can tell when the client is the limit.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. Modes that open many
// connections call it first, since every connection takes a descriptor; if it fails, the old limit
// stays and the later socket calls report the shortage.
void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open. The socket
// stays blocking, which SendAll relies on.
int ConnectBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// Loops because send may take only part of the data. Meant for blocking sockets: on a non-blocking
// one a full send buffer would also return false, so Mjpeg calls this before SetNonBlocking.
// MSG_NOSIGNAL turns a write to a closed peer into an error return.
bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void SetNonBlocking(int fd) {
  // Reads the flags first so that the ones already set on the descriptor survive.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Value of a head line (case ignored) in head; -1 when absent.
long long HeadNumber(const std::string& head, const char* name) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading newline ties the match to the start of a line, so the name cannot match inside
  // another header. It also means the very first line of head is never matched. Callers pass name
  // in lower case and with its colon, because only head is lowered here.
  std::string key = std::string("\n") + name;
  size_t at = lower.find(key);
  if (at == std::string::npos) return -1;
  // atoll skips the blank after the colon and stops at the line end: "Content-Length: 42\r\n"
  // gives 42. A value that is not a number gives 0, not -1.
  return std::atoll(lower.c_str() + at + key.size());
}

// ---- freeport ----

int FreePorts(int count) {
  // Every socket stays bound until all ports are printed; closing each one inside the loop could
  // let the kernel hand out the same port twice.
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 asks the kernel to choose; getsockname then writes the chosen port back into the same
    // struct.
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 1;
    std::printf("%d\n", ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  return 0;
}

// ---- packet stream: 16-byte little-endian heads, back to back ----

const uint32_t kPacketMagic = 0xFFABFFBAu;

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Reads packets from fd (past any response head) for warmup + seconds and
// prints the rate inside the window. http: a response head comes first.
int ReadPackets(int fd, bool http, double seconds) {
  std::vector<unsigned char> chunk(256 * 1024);
  std::string head;
  unsigned char pkthead[16];
  size_t headUsed = 0;
  uint64_t skip = 0;
  uint64_t bytes = 0, packets = 0;
  bool inHead = http;
  const double warmup = 0.5;
  Clock::time_point start = Clock::now();
  // Limits each recv to one second, so a silent sender cannot hang the run. A timeout returns -1
  // and therefore ends in the same error=closed as a real close.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  for (;;) {
    double now = Seconds(start, Clock::now());
    if (now >= warmup + seconds) break;
    bool counting = now >= warmup;
    ssize_t r = recv(fd, chunk.data(), chunk.size(), 0);
    if (r <= 0) {
      std::printf("error=closed\n");
      return 1;
    }
    size_t pos = 0, n = static_cast<size_t>(r);
    if (inHead) {
      head.append(reinterpret_cast<char*>(chunk.data()), n);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
        std::printf("error=status\n");
        return 1;
      }
      inHead = false;
      // Finds where the packets start inside the current chunk, as the head may span several. If
      // 50 bytes came earlier, this chunk has n = 80 and the head takes 100, then 130 - 100 = 30
      // bytes are packet data and pos = 80 - 30 = 50.
      pos = n - (head.size() - (end + 4));
    }
    // Counts packet heads as well as payload, but not the response head.
    if (counting) bytes += n - pos;
    while (pos < n) {
      if (skip > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(skip, n - pos));
        pos += take;
        skip -= take;
        continue;
      }
      // A packet head can be split across two reads, so it is gathered in pkthead and headUsed
      // carries over to the next chunk. With 10 bytes held, at most 6 more are taken.
      size_t take = std::min(sizeof(pkthead) - headUsed, n - pos);
      std::memcpy(pkthead + headUsed, chunk.data() + pos, take);
      headUsed += take;
      pos += take;
      if (headUsed < sizeof(pkthead)) break;
      headUsed = 0;
      uint32_t length = Le32(pkthead + 4);
      // The length field includes the 16-byte head. Refusing smaller values keeps the unsigned
      // subtraction below from wrapping to a huge skip; exactly 16 means an empty payload, and the
      // next head follows directly.
      if (Le32(pkthead) != kPacketMagic || length < 16) {
        std::printf("error=packet_head\n");
        return 1;
      }
      skip = length - 16;
      if (counting) ++packets;
    }
  }
  std::printf("mib_per_s=%.1f packets=%llu\n", static_cast<double>(bytes) / seconds / 1048576.0,
              static_cast<unsigned long long>(packets));
  return 0;
}

int Pkt(int port, const std::string& path, double seconds) {
  int fd = ConnectBlocking(port);
  if (fd < 0 || !SendAll(fd, Request(path))) {
    std::printf("error=connect\n");
    return 1;
  }
  int r = ReadPackets(fd, true, seconds);
  close(fd);
  return r;
}

// A writer thread sends the packet-stream wire form of 64 KiB frames as fast
// as a plain blocking socket takes it; the reader is the one Pkt uses.
int Plain(double seconds) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  // Connecting before accept works on a single thread because the kernel completes the handshake
  // into the listen backlog.
  int reader = ConnectBlocking(ntohs(a.sin_port));
  int writer = accept(listener, nullptr, nullptr);
  close(listener);
  if (reader < 0 || writer < 0) return 1;
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    const uint32_t frame = 64 * 1024;
    // One packet is built once and sent repeatedly, so the writer spends its time in send. Its
    // length field is 16 + 65536 = 65552, written low byte first as 10 00 01 00 in hex, the order
    // Le32 reads back.
    std::vector<unsigned char> packet(16 + frame, 0x5a);
    uint32_t v[4] = {kPacketMagic, 16 + frame, 0, 0};
    for (int i = 0; i < 4; ++i)
      for (int b = 0; b < 4; ++b)
        packet[static_cast<size_t>(i * 4 + b)] = static_cast<unsigned char>(v[i] >> (8 * b));
    // The flag is tested only between whole packets; a send that is blocked halfway is ended by
    // the shutdown calls below.
    while (!stop) {
      size_t done = 0;
      while (done < packet.size()) {
        ssize_t n = send(writer, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  });
  int r = ReadPackets(reader, false, seconds);
  stop = true;
  // Once reading stops, the writer may be blocked on a full socket buffer and would never see
  // stop. Shutting the sockets down makes its send fail, so join can return. The descriptors are
  // closed only after the join, while no thread uses them any more.
  shutdown(reader, SHUT_RDWR);
  shutdown(writer, SHUT_RDWR);
  feed.join();
  close(reader);
  close(writer);
  return r;
}

// ---- idle: connections that made one request and then wait ----

struct Idle {
  int fd = -1;
  int state = 0;  // 0 connecting, 1 reading the answer, 2 idle, 3 failed
  std::string buffer;
};

bool AnswerComplete(const std::string& b) {
  size_t end = b.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  long long length = HeadNumber(b.substr(0, end + 2), "content-length:");
  // An answer without Content-Length never counts as complete. With the blank line at end = 60 and
  // a length of 5, the buffer needs 60 + 4 + 5 = 69 bytes.
  return length >= 0 && b.size() >= end + 4 + static_cast<size_t>(length);
}

int CountOpen(const std::vector<Idle>& conns) {
  int open = 0;
  char c;
  for (const Idle& k : conns) {
    if (k.state != 2) continue;
    // Peeks without waiting or consuming: 0 means the server closed the connection, EAGAIN means
    // it is open and quiet, and waiting data also counts as open. Any other error counts as
    // closed.
    ssize_t r = recv(k.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++open;
  }
  return open;
}

int IdleHold(int port, int count) {
  RaiseFileLimit();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any connection is made, so a signal sent during setup stays pending for sigwait
  // below. Unblocked, SIGUSR1 would end the process by default.
  sigprocmask(SIG_BLOCK, &set, nullptr);

  const std::string request = Request("/hello");
  const int window = 64;  // connections being set up at once
  int ep = epoll_create1(0);
  std::vector<Idle> conns(static_cast<size_t>(count));
  int next = 0, busy = 0, done = 0, failed = 0;
  std::vector<epoll_event> events(window);
  std::vector<char> chunk(4096);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  // Ends when every connection has either become idle or failed, or after 30 seconds, so an
  // unresponsive server cannot hold up the ready line.
  while (done + failed < count && Clock::now() < deadline) {
    while (busy < window && next < count) {
      Idle& k = conns[static_cast<size_t>(next)];
      k.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a = Loopback(port);
      int r = k.fd < 0 ? -1 : connect(k.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      // A non-blocking connect normally reports EINPROGRESS and finishes later. Only other errors
      // fail at once, and these never raise busy, as the connection was not added to epoll.
      if (k.fd < 0 || (r != 0 && errno != EINPROGRESS)) {
        k.state = 3;
        ++failed;
        ++next;
        continue;
      }
      epoll_event e{};
      e.events = EPOLLOUT | EPOLLIN;
      e.data.u32 = static_cast<uint32_t>(next);
      epoll_ctl(ep, EPOLL_CTL_ADD, k.fd, &e);
      ++busy;
      ++next;
    }
    int n = epoll_wait(ep, events.data(), window, 100);
    for (int i = 0; i < n; ++i) {
      Idle& k = conns[events[static_cast<size_t>(i)].data.u32];
      bool fail = false;
      if (k.state == 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded.
        getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || send(k.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
          fail = true;
        } else {
          k.state = 1;
          epoll_event e{};
          // Drops EPOLLOUT, since a connected socket is nearly always writable and would wake the
          // loop constantly while the answer is awaited.
          e.events = EPOLLIN;
          e.data.u32 = events[static_cast<size_t>(i)].data.u32;
          epoll_ctl(ep, EPOLL_CTL_MOD, k.fd, &e);
        }
      } else if (k.state == 1) {
        ssize_t r = recv(k.fd, chunk.data(), chunk.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          fail = true;
        } else if (r > 0) {
          k.buffer.append(chunk.data(), static_cast<size_t>(r));
          if (AnswerComplete(k.buffer)) {
            k.state = 2;
            k.buffer.clear();
            // clear alone may keep the allocation; shrinking asks for it back, which matters with
            // many idle connections.
            k.buffer.shrink_to_fit();
            // An idle connection leaves epoll but stays open; from here on only CountOpen looks at
            // it. Lowering busy frees a place in the window for the next connect.
            epoll_ctl(ep, EPOLL_CTL_DEL, k.fd, nullptr);
            --busy;
            ++done;
          }
        }
      }
      if (fail) {
        epoll_ctl(ep, EPOLL_CTL_DEL, k.fd, nullptr);
        close(k.fd);
        k.fd = -1;
        k.state = 3;
        --busy;
        ++failed;
      }
    }
  }
  // Here failed is everything that did not become idle, including connections unfinished or never
  // started when the deadline passed.
  std::printf("ready open=%d failed=%d\n", done, count - done);
  std::fflush(stdout);
  for (;;) {
    int signo = 0;
    sigwait(&set, &signo);
    // SIGUSR1 prints a count and waits again; SIGTERM and SIGINT both leave the loop.
    if (signo != SIGUSR1) break;
    std::printf("open=%d\n", CountOpen(conns));
    std::fflush(stdout);
  }
  for (Idle& k : conns)
    if (k.fd >= 0) close(k.fd);
  return 0;
}

// CPU time of the whole process (user + system), seconds.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Splits count items over threads: the range of thread t.
void Share(int count, int threads, int t, int& from, int& to) {
  from = static_cast<int>(static_cast<long long>(count) * t / threads);
  to = static_cast<int>(static_cast<long long>(count) * (t + 1) / threads);
}

// Adds fd to the epoll ep for reading, tagged with index.
void WatchIn(int ep, int fd, int index) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u32 = static_cast<uint32_t>(index);
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
}

// Reads the sockets of ep until stop: take(index, bytes, n, counting) for
// every read of the socket fdOf(index). One whose read ends (0 or an
// error) or whose take returns false leaves the epoll: ended(index, n).
template <class FdOf, class Take, class End>
void ReadUntilStop(int ep, size_t maxEvents, const std::atomic<bool>& stop, const std::atomic<bool>& counting,
                   FdOf fdOf, Take take, End ended) {
  std::vector<char> chunk(64 * 1024);
  std::vector<epoll_event> events(std::max<size_t>(1, maxEvents));
  while (!stop.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    bool now = counting.load(std::memory_order_relaxed);
    for (int k = 0; k < n; ++k) {
      int index = static_cast<int>(events[static_cast<size_t>(k)].data.u32);
      int fd = fdOf(index);
      ssize_t r = recv(fd, chunk.data(), chunk.size(), 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0 || !take(index, chunk.data(), static_cast<size_t>(r), now)) {
        ended(index, r);
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
  }
}

// The measured window: counting is on for seconds (opened runs as it
// opens); wall and CPU seconds of the process across it.
struct Window {
  double wall = 0;
  double cpu = 0;
};
template <class Opened>
Window Measure(std::atomic<bool>& counting, double seconds, Opened opened) {
  counting = true;
  Clock::time_point start = Clock::now();
  double cpu0 = ProcessCpu();
  opened();
  std::this_thread::sleep_until(
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  counting = false;
  Window w;
  w.wall = Seconds(start, Clock::now());
  w.cpu = ProcessCpu() - cpu0;
  return w;
}

// ---- viewers: many multipart readers on several epoll threads ----

// One viewer's stream, read in place: only part heads are copied.
struct Watcher {
  int fd = -1;
  std::string head;         // bytes of the head being read
  bool answered = false;    // response head seen
  long long length = 0;     // body bytes of the current part
  long long skip = 0;       // of them still to come
  long long inWindow = 0;   // parts completed inside the measuring window
  long long bad = 0;        // parts that did not start as a JPEG
  unsigned char first = 0;  // a part's first byte when it came alone
  bool closed = false;
};

// Consumes n bytes of the viewer's stream; false on a stream it cannot read.
bool WatchBytes(Watcher& v, const char* p, size_t n, bool counting) {
  while (n > 0) {
    if (v.skip > 0) {
      // A JPEG opens with FF D8; the two bytes may come in two reads.
      const long long at = v.length - v.skip;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (at == 0 && n == 1)
        v.first = c;
      else if (at == 0 && v.length >= 2)
        v.bad += (c != 0xff || static_cast<unsigned char>(p[1]) != 0xd8) ? 1 : 0;
      else if (at == 1)
        v.bad += (v.first != 0xff || c != 0xd8) ? 1 : 0;
      size_t take = static_cast<size_t>(std::min<long long>(v.skip, static_cast<long long>(n)));
      p += take;
      n -= take;
      v.skip -= static_cast<long long>(take);
      if (v.skip == 0 && counting) ++v.inWindow;
      continue;
    }
    // A head, byte by byte until its blank line: heads are tens of bytes.
    v.head.push_back(*p++);
    --n;
    size_t h = v.head.size();
    if (h > 4096) return false;
    if (h < 4 || std::memcmp(v.head.data() + h - 4, "\r\n\r\n", 4) != 0) continue;
    if (!v.answered) {
      if (v.head.compare(0, 12, "HTTP/1.1 200") != 0 && v.head.compare(0, 12, "HTTP/1.0 200") != 0)
        return false;
      v.answered = true;
    } else {
      long long length = HeadNumber(v.head, "content-length:");
      if (v.head.find("--") == std::string::npos || length < 0) return false;
      v.length = v.skip = length;
      if (length == 0 && counting) ++v.inWindow;
    }
    v.head.clear();
  }
  return true;
}

int Viewers(int port, const std::string& path, int count, double seconds, int threads) {
  RaiseFileLimit();
  threads = std::max(1, std::min(threads, count));
  std::vector<Watcher> viewers(static_cast<size_t>(count));
  const std::string request = Request(path);
  // Every thread connects its share, then all start counting together.
  std::atomic<int> connected{0}, failed{0}, broken{0};
  std::atomic<bool> counting{false}, stop{false};
  auto serve = [&](int t) {
    int from, to;
    Share(count, threads, t, from, to);
    int ep = epoll_create1(0);
    for (int i = from; i < to; ++i) {
      Watcher& v = viewers[static_cast<size_t>(i)];
      v.fd = ConnectBlocking(port);
      if (v.fd < 0 || !SendAll(v.fd, request)) {
        ++failed;
        v.closed = true;
        continue;
      }
      SetNonBlocking(v.fd);
      WatchIn(ep, v.fd, i);
    }
    ++connected;
    ReadUntilStop(
        ep, 512, stop, counting, [&](int i) { return viewers[static_cast<size_t>(i)].fd; },
        [&](int i, const char* p, size_t n, bool now) {
          return WatchBytes(viewers[static_cast<size_t>(i)], p, n, now);
        },
        [&](int i, ssize_t r) {
          if (r > 0) ++broken;
          viewers[static_cast<size_t>(i)].closed = true;
        });
    close(ep);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(serve, t);
  while (connected.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A second for the streams to settle, then the window.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Window w = Measure(counting, seconds, [&] {
    std::printf("counting viewers=%d failed=%d\n", count, failed.load());
    std::fflush(stdout);
  });
  const double wall = w.wall, cpu = w.cpu;
  stop = true;
  for (std::thread& t : pool) t.join();
  double minFps = 1e9, maxFps = 0, sum = 0;
  int closed = 0;
  long long bad = 0;
  for (Watcher& v : viewers) {
    bad += v.bad;
    double fps = static_cast<double>(v.inWindow) / wall;
    minFps = std::min(minFps, fps);
    maxFps = std::max(maxFps, fps);
    sum += fps;
    closed += v.closed ? 1 : 0;
    if (v.fd >= 0) close(v.fd);
  }
  std::printf(
      "viewers=%d min_fps=%.2f avg_fps=%.2f max_fps=%.2f closed=%d bad_streams=%d bad_parts=%lld "
      "cpu_pct=%.1f "
      "threads=%d\n",
      count, minFps, sum / count, maxFps, closed, broken.load(), bad, 100 * cpu / wall, threads);
  return 0;
}

// ---- WebSocket echo clients ----

// Connects and upgrades to a WebSocket at path; -1 on failure.
int WsConnect(int port, const std::string& path) {
  int fd = ConnectBlocking(port);
  if (fd < 0) return -1;
  const std::string req = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string head;
  char c;
  // Byte by byte, so that no frame byte after the answer is taken here.
  if (!SendAll(fd, req)) head = "x";
  while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (recv(fd, &c, 1, 0) != 1) break;
    head.push_back(c);
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A masked binary frame of size bytes, as a client sends it.
std::string WsFrame(size_t size) {
  std::string f;
  f.push_back(static_cast<char>(0x82));
  if (size < 126) {
    f.push_back(static_cast<char>(0x80 | size));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(size >> 8));
    f.push_back(static_cast<char>(size & 0xff));
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < size; ++i)
    f.push_back(static_cast<char>('a' + i % 26) ^ static_cast<char>(mask[i % 4]));
  return f;
}

// The length of the unmasked server frame at the front of b (0: incomplete);
// -1 when it is not a final binary frame.
long long WsFrameLength(const std::string& b, size_t at) {
  if (b.size() - at < 2) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  if (p[0] != 0x82 || (p[1] & 0x80)) return -1;
  size_t len = p[1] & 0x7f, head = 2;
  if (len == 126) {
    if (b.size() - at < 4) return 0;
    len = static_cast<size_t>(p[2]) << 8 | p[3];
    head = 4;
  } else if (len == 127) {
    return -1;
  }
  return b.size() - at >= head + len ? static_cast<long long>(head + len) : 0;
}

struct Echoer {
  int fd = -1;
  std::string in;
  long long echoes = 0;
};

int WsRate(int port, const std::string& path, int count, size_t size, double seconds, int threads) {
  RaiseFileLimit();
  threads = std::max(1, std::min(threads, count));
  const std::string frame = WsFrame(size);
  std::vector<Echoer> conns(static_cast<size_t>(count));
  for (Echoer& c : conns) {
    c.fd = WsConnect(port, path);
    if (c.fd < 0) {
      std::printf("error=connect\n");
      return 1;
    }
    SetNonBlocking(c.fd);
  }
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<int> broken{0};
  auto serve = [&](int t) {
    int from, to;
    Share(count, threads, t, from, to);
    int ep = epoll_create1(0);
    for (int i = from; i < to; ++i) {
      WatchIn(ep, conns[static_cast<size_t>(i)].fd, i);
      if (!SendAll(conns[static_cast<size_t>(i)].fd, frame)) ++broken;
    }
    auto take = [&](int i, const char* p, size_t n, bool now) {
      Echoer& c = conns[static_cast<size_t>(i)];
      c.in.append(p, n);
      size_t at = 0;
      long long len;
      while ((len = WsFrameLength(c.in, at)) > 0) {
        at += static_cast<size_t>(len);
        if (now) ++c.echoes;
        // The echo is in: the next message goes out.
        if (!SendAll(c.fd, frame)) ++broken;
      }
      c.in.erase(0, at);
      return len == 0;
    };
    ReadUntilStop(
        ep, static_cast<size_t>(to - from), stop, counting,
        [&](int i) { return conns[static_cast<size_t>(i)].fd; }, take, [&](int, ssize_t) { ++broken; });
    close(ep);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(serve, t);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Window w = Measure(counting, seconds, [] {});
  const double wall = w.wall, cpu = w.cpu;
  stop = true;
  for (std::thread& t : pool) t.join();
  long long total = 0, least = -1;
  for (Echoer& c : conns) {
    total += c.echoes;
    least = least < 0 ? c.echoes : std::min(least, c.echoes);
    close(c.fd);
  }
  std::printf("msgs_per_s=%.0f least_conn_per_s=%.0f broken=%d cpu_pct=%.1f threads=%d\n",
              static_cast<double>(total) / wall, static_cast<double>(least) / wall, broken.load(),
              100 * cpu / wall, threads);
  return broken.load() == 0 ? 0 : 1;
}

int WsRtt(int port, const std::string& path, size_t size, double seconds) {
  int fd = WsConnect(port, path);
  if (fd < 0) {
    std::printf("error=connect\n");
    return 1;
  }
  const std::string frame = WsFrame(size);
  std::vector<double> rtts;
  std::string in;
  std::vector<char> chunk(16 * 1024);
  const double warmup = 0.5;
  Clock::time_point start = Clock::now();
  double cpu0 = 0;
  bool counting = false;
  for (;;) {
    Clock::time_point t0 = Clock::now();
    double now = Seconds(start, t0);
    if (now >= warmup + seconds) break;
    if (!counting && now >= warmup) {
      counting = true;
      cpu0 = ProcessCpu();
    }
    if (!SendAll(fd, frame)) {
      std::printf("error=send\n");
      return 1;
    }
    long long len;
    while ((len = WsFrameLength(in, 0)) == 0) {
      ssize_t r = recv(fd, chunk.data(), chunk.size(), 0);
      if (r <= 0) {
        std::printf("error=closed\n");
        return 1;
      }
      in.append(chunk.data(), static_cast<size_t>(r));
    }
    if (len < 0) {
      std::printf("error=frame\n");
      return 1;
    }
    in.erase(0, static_cast<size_t>(len));
    if (counting) rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double cpu = ProcessCpu() - cpu0;
  close(fd);
  if (rtts.empty()) return 1;
  std::sort(rtts.begin(), rtts.end());
  auto at = [&](double q) { return rtts[std::min(rtts.size() - 1, static_cast<size_t>(q * rtts.size()))]; };
  std::printf("p50_us=%.1f p99_us=%.1f round_trips=%zu cpu_pct=%.1f\n", at(0.5), at(0.99), rtts.size(),
              100 * cpu / seconds);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: loadgen freeport [N] | mjpeg PORT PATH VIEWERS SECONDS | pkt PORT PATH SECONDS |"
               " plain SECONDS | idle PORT COUNT | viewers PORT PATH VIEWERS SECONDS THREADS |"
               " wsrate PORT PATH CONNS SIZE SECONDS THREADS | wsrtt PORT PATH SIZE SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "freeport") return FreePorts(argc > 2 ? std::atoi(argv[2]) : 1);
  if (mode == "mjpeg" && argc == 6)
    return Viewers(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atof(argv[5]), 1);
  if (mode == "pkt" && argc == 5) return Pkt(std::atoi(argv[2]), argv[3], std::atof(argv[4]));
  if (mode == "plain" && argc == 3) return Plain(std::atof(argv[2]));
  if (mode == "idle" && argc == 4) return IdleHold(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "viewers" && argc == 7)
    return Viewers(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atof(argv[5]), std::atoi(argv[6]));
  if (mode == "wsrate" && argc == 8)
    return WsRate(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), static_cast<size_t>(std::atoi(argv[5])),
                  std::atof(argv[6]), std::atoi(argv[7]));
  if (mode == "wsrtt" && argc == 6)
    return WsRtt(std::atoi(argv[2]), argv[3], static_cast<size_t>(std::atoi(argv[4])), std::atof(argv[5]));
  return Usage();
}
