// TCP proxy: real loopback clients and targets on both sides of the proxy.
// The connection tests run twice: with the bytes spliced through kernel
// pipes (where the system can), and copied through user space
// (DEDOVIZER_PROXY_COPY=1).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <dirent.h>
#include <unistd.h>
#endif

#include "DebugCatcher.h"
#include "LoopbackServer.h"
#include "REZevu/ZBTime.h"
#include "TestNet.h"
#include "VEDIRBandwidth.h"
#include "VEDIRProxy.h"
#include "Wait.h"

namespace {

// Bounds every blocking call of the test's own sockets.
void SetTimeouts(int fd, int ms = 5000) {
#ifdef _WIN32
  SockSetOpt(fd, SOL_SOCKET, SO_RCVTIMEO, ms);
  SockSetOpt(fd, SOL_SOCKET, SO_SNDTIMEO, ms);
#else
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
#endif
}

unsigned short LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// FNV-1a over a transfer's bytes, as they are sent or received.
struct Checksum {
  uint64_t hash = 14695981039346656037ull;
  size_t bytes = 0;
  void Add(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    bytes += n;
  }
  bool operator==(const Checksum& o) const { return hash == o.hash && bytes == o.bytes; }
};

// Sends data in writes of chunk bytes; false on error.
bool SendChunked(int fd, const std::string& data, size_t chunk) {
  for (size_t at = 0; at < data.size();) {
    long n = SockSend(fd, data.data() + at, std::min(chunk, data.size() - at));
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads to the peer's close (or 10 s without data) in reads of chunk bytes;
// a slow reader stops for a moment after every 256 KiB, long enough for the
// proxy's buffer toward it to fill.
Checksum ReadToEnd(int fd, size_t chunk, bool slow) {
  Checksum sum;
  std::vector<char> buf(chunk);
  size_t sincePause = 0;
  while (SockPoll(fd, POLLIN, 10000) > 0) {
    long n = SockRecv(fd, buf.data(), buf.size());
    if (n <= 0) break;
    sum.Add(buf.data(), static_cast<size_t>(n));
    sincePause += static_cast<size_t>(n);
    if (slow && sincePause >= (256u << 10)) {
      sincePause = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  return sum;
}

#ifdef __linux__
// Pipes this process holds open.
int PipeCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    char link[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof(link) - 1) > 0 && std::string(link).rfind("pipe:", 0) == 0)
      ++count;
  }
  closedir(dir);
  return count;
}
#endif

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The far side of the proxy: accepts `count` connections on a loopback
// listener and runs serve on each in a thread of its own.
class Target {
 public:
  Target(int count, std::function<void(int)> serve) : m_serve(std::move(serve)) {
    m_acceptor = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        int fd = m_server.Accept(5000);
        if (fd < 0) return;
        SetTimeouts(fd);
        m_workers.emplace_back([this, fd] {
          ScopedFd owned(fd);
          m_serve(fd);
        });
      }
    });
  }
  ~Target() { Join(); }
  // Waits until every connection has been served.
  void Join() {
    if (m_acceptor.joinable()) m_acceptor.join();
    for (auto& t : m_workers)
      if (t.joinable()) t.join();
  }
  unsigned short Port() const { return m_server.Port(); }

 private:
  LoopbackServer m_server;
  std::function<void(int)> m_serve;
  std::thread m_acceptor;
  std::vector<std::thread> m_workers;
};

void Echo(int fd) {
  char buf[65536];
  for (;;) {
    long n = SockRecv(fd, buf, sizeof(buf));
    if (n <= 0) return;
    if (!LoopbackServer::SendAll(fd, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

// A connection to the proxy on port, with bounded blocking calls.
int Connect(unsigned short port) {
  int fd = LoopbackServer::ConnectTo(port);
  if (fd >= 0) SetTimeouts(fd);
  return fd;
}

// Parameter: the proxy copies through user space (true) or splices.
class Proxy : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    m_fds = LoopbackServer::FdCount();
    // Read when a proxy is created.
    if (GetParam())
      SetEnvVar("DEDOVIZER_PROXY_COPY", "1");
    else
      UnsetEnvVar("DEDOVIZER_PROXY_COPY");
    ASSERT_EQ(VEDIRProxyInitialize(), ZB_OK);
  }
  void TearDown() override {
    EXPECT_EQ(VEDIRProxyInvalidate(), ZB_OK);
    UnsetEnvVar("DEDOVIZER_PROXY_COPY");
    DEDOVIzerClose();
    EXPECT_EQ(LoopbackServer::FdCount(), m_fds) << "descriptors leaked";
  }
  // A proxy from a free local port to 127.0.0.1:targetPort.
  unsigned short StartProxy(unsigned short targetPort) {
    unsigned short port = FreePort();
    EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.1", targetPort), ZB_OK);
    return port;
  }

  int m_fds = 0;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths, Proxy, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Copy" : "Splice";
});

TEST(ProxyApi, ResultCodesAndReferenceCounting) {
  int fds = LoopbackServer::FdCount();
  unsigned short port = FreePort(), other = FreePort();
  EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.1", 1), ZB_E_STATE);
  EXPECT_EQ(VEDIRProxyDelete(port), ZB_E_STATE);

  ASSERT_EQ(VEDIRProxyInitialize(), ZB_OK);
  EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.1", 1), ZB_OK);
  EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.2", 2), ZB_E_PROXY_EXISTS);
  EXPECT_EQ(VEDIRProxyCreate(other, "no-such-host.invalid", 1), ZB_E_BAD_ADDRESS);
  EXPECT_EQ(VEDIRProxyCreate(other, nullptr, 1), ZB_E_BAD_ADDRESS);
  EXPECT_EQ(VEDIRProxyDelete(other), ZB_E_NOT_FOUND);
  EXPECT_EQ(VEDIRProxyDelete(port), ZB_OK);
  EXPECT_EQ(VEDIRProxyDelete(port), ZB_E_NOT_FOUND);
  EXPECT_EQ(LoopbackServer::ConnectTo(port), -1);            // listener closed with it
  EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.1", 1), ZB_OK);  // and the port is free again

  // Two users: the first Invalidate keeps the manager and its proxies.
  ASSERT_EQ(VEDIRProxyInitialize(), ZB_OK);
  EXPECT_EQ(VEDIRProxyInvalidate(), ZB_OK);
  EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.1", 1), ZB_E_PROXY_EXISTS);
  {
    ScopedFd c(LoopbackServer::ConnectTo(port));
    EXPECT_TRUE(c.IsValid());
  }
  EXPECT_EQ(VEDIRProxyInvalidate(), ZB_OK);
  EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.1", 1), ZB_E_STATE);
  EXPECT_EQ(LoopbackServer::ConnectTo(port), -1);

  // An unbalanced extra Invalidate does not weaken the next users' count.
  EXPECT_EQ(VEDIRProxyInvalidate(), ZB_OK);
  ASSERT_EQ(VEDIRProxyInitialize(), ZB_OK);
  ASSERT_EQ(VEDIRProxyInitialize(), ZB_OK);
  EXPECT_EQ(VEDIRProxyInvalidate(), ZB_OK);
  EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.1", 1), ZB_OK);
  EXPECT_EQ(VEDIRProxyInvalidate(), ZB_OK);
  EXPECT_EQ(VEDIRProxyCreate(port, "127.0.0.1", 1), ZB_E_STATE);
  EXPECT_EQ(LoopbackServer::FdCount(), fds);
}

// Several clients at once, each sending megabytes that the target echoes
// while the client is still sending; the client then closes its sending
// side, which reaches the target, whose close comes back to the client.
TEST_P(Proxy, ForwardsBothWaysAndPassesClosesOn) {
  const int kClients = 3;
  const size_t kSize = 3 << 20;
  Target target(kClients, Echo);
  unsigned short port = StartProxy(target.Port());

  std::vector<std::thread> clients;
  std::vector<std::string> received(kClients);
  std::vector<char> closed(kClients);  // one byte per client thread
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      ScopedFd fd(Connect(port));
      if (!fd.IsValid()) return;
      std::string data = RandomBytes(kSize, i + 1);
      std::thread writer([&] {
        LoopbackServer::SendAll(fd.Get(), data);
        SockShutdown(fd.Get(), SHUT_WR);
      });
      received[i] = LoopbackServer::RecvCount(fd.Get(), kSize);
      writer.join();
      closed[i] = LoopbackServer::WaitPeerClosed(fd.Get());
      if (received[i] != data) received[i] = "mismatch";
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(received[i].size(), kSize) << "client " << i << ": " << received[i].substr(0, 8);
    EXPECT_TRUE(closed[i]) << "client " << i;
  }
}

#ifndef _WIN32
// An urgent byte in the stream: splice stops at its mark for good, recv
// steps over it. The bytes behind it still arrive, and so does the close.
// (Winsock's urgent-data rules differ; the Windows build copies anyway.)
TEST_P(Proxy, BytesBehindAnUrgentByteArrive) {
  std::string got;
  Target target(1, [&](int fd) { got = LoopbackServer::RecvUntil(fd, "end"); });
  unsigned short port = StartProxy(target.Port());
  {
    ScopedFd fd(Connect(port));
    ASSERT_TRUE(fd.IsValid());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "before-"));
    ASSERT_EQ(SockSend(fd.Get(), "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "after-end"));
    target.Join();  // the bytes arrive while the connection stays open
    EXPECT_EQ(got, "before-after-end");
    SockShutdown(fd.Get(), SHUT_WR);
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }
}
#endif

// A connection that comes while the process has no descriptor left waits
// in the backlog (the listener pauses instead of waking at once, again and
// again) and is served once descriptors are back.
TEST_P(Proxy, ConnectionPendingWithoutDescriptorsIsServedLater) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no per-process descriptor limit to lower";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a descriptor limit the sanitizer build cannot live with";
#endif
  Target target(2, Echo);
  unsigned short port = StartProxy(target.Port());
  const int before = LoopbackServer::FdCount();
  {
    ScopedFd warm(Connect(port));  // the first connection's work, before the limit
    ASSERT_TRUE(LoopbackServer::SendAll(warm.Get(), "warm"));
    ASSERT_EQ(LoopbackServer::RecvCount(warm.Get(), 4), "warm");
  }
  // Its descriptors are all gone first: one freed during the limit would
  // let the accept through and fail the connect behind it instead.
  ASSERT_TRUE(WaitUntil([&] { return LoopbackServer::FdCount() == before; }));
  ScopedFd fd(static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)));
  ASSERT_TRUE(fd.IsValid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    DebugCatcher lines;
    NoNewSockets none;
    ASSERT_TRUE(none.IsActive());
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // The proxy met the connection without a descriptor to take it.
    ASSERT_TRUE(lines.WaitFor("no descriptor left to accept a connection"));
  }
  SetTimeouts(fd.Get());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "ping"));
  EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 4), "ping");
}

// Deleting a proxy closes its live connections at once, on both sides,
// whichever pool thread carries them.
TEST_P(Proxy, DeleteClosesLiveConnections) {
  const int kClients = 6;  // more than the pool has threads
  std::vector<char> targetSawClose(kClients);
  std::atomic<int> served{0};
  unsigned short port = 0;
  std::vector<ScopedFd> clients;
  {
    Target target(kClients, [&](int fd) {
      int i = served++;
      Echo(fd);
      targetSawClose[i] = true;
    });
    port = StartProxy(target.Port());
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(Connect(port));
      ASSERT_TRUE(clients.back().IsValid());
      ASSERT_TRUE(LoopbackServer::SendAll(clients.back().Get(), "hi"));
      ASSERT_EQ(LoopbackServer::RecvCount(clients.back().Get(), 2), "hi");  // forwarded both ways
    }
    EXPECT_EQ(VEDIRProxyDelete(port), ZB_OK);
    for (auto& c : clients) EXPECT_TRUE(LoopbackServer::WaitPeerClosed(c.Get()));
  }
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(targetSawClose[i]) << "target connection " << i;
  EXPECT_EQ(LoopbackServer::ConnectTo(port), -1);
}

#ifdef _WIN32
// In the Windows test build the base library counts poll sets used after
// they were destroyed.
extern "C" __declspec(dllimport) long ZBWinPollFreedSetUses(void);

// Windows: each proxy's poll set sits inside the pool's, which the pool's
// threads poll unlocked. Proxies created and deleted in a loop (some with a
// connection through them) never leave a destroyed set in use.
TEST_P(Proxy, CreatedAndDeletedInALoopUseNoDestroyedPollSet) {
  const int kRounds = 200, kEvery = 20;
  const long before = ZBWinPollFreedSetUses();
  Target target(kRounds / kEvery, Echo);
  for (int i = 0; i < kRounds; ++i) {
    unsigned short port = StartProxy(target.Port());
    if (i % kEvery == 0) {
      ScopedFd c(Connect(port));
      ASSERT_TRUE(c.IsValid());
      ASSERT_TRUE(LoopbackServer::SendAll(c.Get(), "hi"));
      ASSERT_EQ(LoopbackServer::RecvCount(c.Get(), 2), "hi");
    }
    ASSERT_EQ(VEDIRProxyDelete(port), ZB_OK);
  }
  EXPECT_EQ(ZBWinPollFreedSetUses() - before, 0);
}
#endif

// A peer that sends and closes while the proxy must hold its data back (send
// limit): the data still reaches the other peer, and only then the close.
TEST_P(Proxy, CloseArrivesAfterTheDataHeldBack) {
  CZBTestClock clock;
  unsigned int now = static_cast<unsigned int>(CZBTime::GetTimeMS());
  LoopbackServer server;
  unsigned short port = StartProxy(server.Port());
  for (bool fromTarget : {true, false}) {
    SCOPED_TRACE(fromTarget ? "target closes" : "client closes");
    ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
    VEDIRSetBandWidthTotal(1);
    VEDIRSendUpdate(1000000, now - 10);  // far above the limit while the clock stands
    ScopedFd c(Connect(port));
    ASSERT_TRUE(c.IsValid());
    ScopedFd t(server.Accept(5000));
    ASSERT_TRUE(t.IsValid());
    SetTimeouts(t.Get());
    int from = fromTarget ? t.Get() : c.Get(), to = fromTarget ? c.Get() : t.Get();

    const std::string data = RandomBytes(50000, fromTarget);
    ASSERT_TRUE(LoopbackServer::SendAll(from, data));
    SockShutdown(from, SHUT_WR);
    EXPECT_FALSE(LoopbackServer::WaitReadable(to, 300));  // held back, and the close read meanwhile
    VEDIRSetBandWidthTotal(4000000);
    EXPECT_TRUE(LoopbackServer::RecvCount(to, data.size()) == data);
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(to));
    DEDOVIzerClose();
  }
}

TEST_P(Proxy, ResetOnEitherSideEndsTheConnection) {
  for (bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "client resets" : "target resets");
    bool targetSawClose = false;
    unsigned short port = 0;
    {
      Target target(1, [&](int fd) {
        LoopbackServer::SendAll(fd, "ready");
        if (clientResets) {
          targetSawClose = LoopbackServer::WaitPeerClosed(fd);
        } else {
          LoopbackServer::RecvCount(fd, 2);
          linger lg{1, 0};  // the close on return sends a reset
          setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg));
        }
      });
      port = StartProxy(target.Port());
      ScopedFd c(Connect(port));
      ASSERT_TRUE(c.IsValid());
      EXPECT_EQ(LoopbackServer::RecvCount(c.Get(), 5), "ready");
      if (clientResets) {
        LoopbackServer::CloseReset(c.Release());
      } else {
        LoopbackServer::SendAll(c.Get(), "go");
        EXPECT_TRUE(LoopbackServer::WaitPeerClosed(c.Get()));
      }
    }
    if (clientResets) {
      EXPECT_TRUE(targetSawClose);
    }
    EXPECT_EQ(VEDIRProxyDelete(port), ZB_OK);
  }
}

// Nobody listens on the target port: the accepted client is closed after
// the connect-failure line.
TEST_P(Proxy, RefusedTargetClosesTheClient) {
  DebugCatcher lines;
  unsigned short dead = FreePort();
  unsigned short port = StartProxy(dead);
  ScopedFd c(Connect(port));
  ASSERT_TRUE(c.IsValid());
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(c.Get()));
  std::string expected = "INETProxySocket::INETProxySocket::Create------>NETProxy: [127.0.0.1:" +
                         std::to_string(LocalPort(c.Get())) + "====>127.0.0.1:" + std::to_string(port) +
                         "====>127.0.0.1:" + std::to_string(dead) +
#ifdef _WIN32
                         "] Fail( error = " + std::to_string(WSAECONNREFUSED) + ")\n";
#else
                         "] Fail( error = " + std::to_string(ECONNREFUSED) + ")\n";
#endif
  EXPECT_TRUE(lines.WaitFor(expected)) << lines.Text();
}

// A local port another socket holds: the proxy writes no line and tries the
// port again 10 s (test clock) later, then forwards on it.
TEST_P(Proxy, BusyLocalPortIsTriedAgainTenSecondsLater) {
  Target target(1, Echo);
  CZBTestClock clock;
  DebugCatcher lines;
  unsigned short port = FreePort();
  ScopedFd holder(static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0) << SockLastError();
  ASSERT_EQ(::listen(holder.Get(), 1), 0) << SockLastError();
  ASSERT_EQ(VEDIRProxyCreate(port, "127.0.0.1", target.Port()), ZB_OK);
  holder.Reset();
  // Nobody listens until the retry is due.
  EXPECT_LT(Connect(port), 0);
  clock.Advance(10000);
  ScopedFd c;
  ASSERT_TRUE(WaitUntil([&] {
    c.Reset(Connect(port));
    return c.IsValid();
  })) << "the port was not tried again";
  ASSERT_TRUE(LoopbackServer::SendAll(c.Get(), "ping"));
  EXPECT_EQ(LoopbackServer::RecvCount(c.Get(), 4), "ping");
  SockShutdown(c.Get(), SHUT_WR);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(c.Get()));
  EXPECT_FALSE(lines.Contains("listen")) << lines.Text();
  EXPECT_EQ(VEDIRProxyDelete(port), ZB_OK);
}

// A client that stops reading: once the proxy's buffer toward it is full,
// the connection ends 5 s (test clock) later.
TEST_P(Proxy, StalledConnectionEndsAfterFiveSeconds) {
  ScopedFd targetFd;
  LoopbackServer server;
  unsigned short port = StartProxy(server.Port());
  CZBTestClock clock;
  ScopedFd c(Connect(port));
  ASSERT_TRUE(c.IsValid());
  targetFd.Reset(server.Accept(5000));
  ASSERT_TRUE(targetFd.IsValid());
  SockSetNonBlocking(targetFd.Get(), true);

  // Write until the whole path is full: the target cannot write for a while.
  std::string chunk(65536, 'x');
  size_t written = 0;
  for (;;) {
    long n = SockSend(targetFd.Get(), chunk.data(), chunk.size());
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && SockWouldBlock(SockLastError())) << SockLastError();
    if (SockPoll(targetFd.Get(), POLLOUT, 300) == 0) break;
    ASSERT_LT(written, 64u << 20) << "the path never fills";
  }
  EXPECT_GT(written, size_t{0x20000});

  int seconds = 0;
  bool closed = false;
  while (!closed && seconds < 20) {
    clock.Advance(1000);
    ++seconds;
    closed = LoopbackServer::WaitPeerClosed(targetFd.Get(), 300);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(seconds, 5);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(c.Get()));
}

// Above the total sending limit the proxy holds data back; every byte it
// sends is counted on the bandwidth context's send meter.
TEST_P(Proxy, SendLimitHoldsDataBackAndCountsTraffic) {
  CZBTestClock clock;
  auto now = [] { return static_cast<unsigned int>(CZBTime::GetTimeMS()); };
  ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
  VEDIRSetBandWidthTotal(1);
  VEDIRSendUpdate(1000000, now() - 10);  // far above 1024 bits/s

  LoopbackServer server;
  unsigned short port = StartProxy(server.Port());
  ScopedFd c(Connect(port));
  ASSERT_TRUE(c.IsValid());
  ScopedFd t(server.Accept(5000));
  ASSERT_TRUE(t.IsValid());
  ASSERT_TRUE(LoopbackServer::SendAll(c.Get(), "ping"));
  EXPECT_FALSE(LoopbackServer::WaitReadable(t.Get(), 300));
  VEDIRSetBandWidthTotal(4000000);
  EXPECT_EQ(LoopbackServer::RecvCount(t.Get(), 4), "ping");

  // A fresh context: 100001 bytes sent, then 1000 ms later a rate of
  // 800008 bits/s, between limits 781 and 782 (x 1024).
  DEDOVIzerClose();
  ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
  ASSERT_TRUE(LoopbackServer::SendAll(t.Get(), std::string(100000, 'r')));
  EXPECT_EQ(LoopbackServer::RecvCount(c.Get(), 100000).size(), 100000u);
  // One byte back: once it arrives the proxy has counted its last send.
  ASSERT_TRUE(LoopbackServer::SendAll(c.Get(), "x"));
  EXPECT_EQ(LoopbackServer::RecvCount(t.Get(), 1), "x");
  VEDIRSetBandWidthTotal(781);
  EXPECT_FALSE(VEDIRSendCheck(now() + 1000));
  VEDIRSetBandWidthTotal(782);
  EXPECT_TRUE(VEDIRSendCheck(now() + 1000));
}

// Whole transfers compared end to end: the client's request reaches the
// target and the target's reply the client, byte for byte, and each close
// only after the bytes before it, also when the target closes right after a
// reply the proxy still holds, and when the client reads slowly or the
// bytes come in many small writes (the kernel path then holds many small
// pieces).
TEST_P(Proxy, TransfersArriveWholeBeforeTheClose) {
  struct Case {
    const char* name;
    size_t size;        // bytes each way
    size_t writeChunk;  // bytes per write, both peers
    bool slowReader;    // the client reads slowly
  };
  const Case cases[] = {
      {"large, reply then close", 6u << 20, 64u << 10, false},
      {"large, slow reader", 6u << 20, 64u << 10, true},
      {"small writes, slow reader", 512u << 10, 100, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string request = RandomBytes(k.size, 7), reply = RandomBytes(k.size, 8);
    Checksum sentRequest, sentReply, gotRequest, gotReply;
    sentRequest.Add(request.data(), request.size());
    sentReply.Add(reply.data(), reply.size());
    {
      Target target(1, [&](int fd) {
        // The whole request (to the client's close), then the reply, then
        // the close at once.
        gotRequest = ReadToEnd(fd, 65536, false);
        SendChunked(fd, reply, k.writeChunk);
      });
      unsigned short port = StartProxy(target.Port());
      ScopedFd c(Connect(port));
      ASSERT_TRUE(c.IsValid());
      ASSERT_TRUE(SendChunked(c.Get(), request, k.writeChunk));
      SockShutdown(c.Get(), SHUT_WR);
      gotReply = ReadToEnd(c.Get(), k.slowReader ? 1000 : 65536, k.slowReader);
      EXPECT_EQ(VEDIRProxyDelete(port), ZB_OK);
    }
    EXPECT_TRUE(gotRequest == sentRequest) << gotRequest.bytes << " of " << sentRequest.bytes << " bytes";
    EXPECT_TRUE(gotReply == sentReply) << gotReply.bytes << " of " << sentReply.bytes << " bytes";
  }
}

#ifdef __linux__
// The path asked for is the path taken: a spliced connection holds a pipe
// each way (two descriptors each), a copying one none.
TEST_P(Proxy, SplicesThroughPipesUnlessCopyIsAskedFor) {
  Target target(1, Echo);
  unsigned short port = StartProxy(target.Port());
  int before = PipeCount();
  ScopedFd c(Connect(port));
  ASSERT_TRUE(c.IsValid());
  ASSERT_TRUE(LoopbackServer::SendAll(c.Get(), "hi"));
  ASSERT_EQ(LoopbackServer::RecvCount(c.Get(), 2), "hi");
  EXPECT_EQ(PipeCount() - before, GetParam() ? 0 : 4);
  SockShutdown(c.Get(), SHUT_WR);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(c.Get()));
}
#endif
