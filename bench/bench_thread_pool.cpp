// Round trip of waking one callback through its socket (a byte written, the
// callback echoes it back) while n idle callbacks with idle registered
// sockets share its worker thread. The figure should not grow with n.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "REZevu/ZBError.h"
#include "REZevu/ZBThreadWorker.h"

namespace {

// One end of a socketpair on the worker: echoes whatever arrives.
class Echo : public CZBObject {
 public:
  int fd = -1;  // the worker's end, non-blocking
  int peer = -1;

  static ZBPollProc Proc() { return static_cast<ZBPollProc>(&Echo::Poll); }

  ~Echo() override {
    if (fd >= 0) close(fd);
    if (peer >= 0) close(peer);
  }

 private:
  int Poll(CZBMessageT*, unsigned int, unsigned int& wait) {
    wait = 60000;  // a keep-alive timer, far away
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
      if (write(fd, buf, static_cast<size_t>(n)) != n) break;
    return 0;
  }
};

bool RaiseFileLimit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  if (lim.rlim_max < wanted) return false;
  lim.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

std::unique_ptr<Echo> MakeEcho() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
  auto e = std::make_unique<Echo>();
  e->fd = fds[0];
  e->peer = fds[1];
  if (fcntl(e->fd, F_SETFL, O_NONBLOCK) != 0) return nullptr;
  return e;
}

void BM_WakeOneAmongIdle(benchmark::State& state) {
  const size_t idle = static_cast<size_t>(state.range(0));
  if (!RaiseFileLimit(2 * idle + 256)) {
    state.SkipWithError("cannot raise the open-file limit");
    return;
  }
  std::vector<std::unique_ptr<Echo>> echoes;  // outlive the worker
  CZBThreadWorker worker(0, "BenchWorker");
  for (size_t i = 0; i <= idle; ++i) {
    std::unique_ptr<Echo> e = MakeEcho();
    if (!e || worker.Attach(e.get(), Echo::Proc()) != ZB_OK ||
        worker.SetWaitSocket(e.get(), Echo::Proc(), static_cast<ZBSOCKET>(e->fd), true, false) != ZB_OK) {
      state.SkipWithError("setup failed");
      return;
    }
    echoes.push_back(std::move(e));
  }
  const int peer = echoes.back()->peer;  // the active one, attached last
  char byte = 'x';
  for (auto _ : state) {
    if (write(peer, &byte, 1) != 1 || read(peer, &byte, 1) != 1) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  worker.Stop();
  state.counters["idle"] = static_cast<double>(idle);
}
BENCHMARK(BM_WakeOneAmongIdle)->Arg(0)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
