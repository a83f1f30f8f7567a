// Base library threads: message threads, polling workers and pools, signals.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "REZevu/ZBError.h"
#include "REZevu/ZBSignal.h"
#include "REZevu/ZBThread.h"
#include "REZevu/ZBThreadPool.h"
#include "REZevu/ZBThreadWorker.h"
#include "TestNet.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The calling thread's name as the OS tools see it.
std::string OsThreadName() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(proc));
  PWSTR wide = nullptr;
  if (!get || FAILED(get(::GetCurrentThread(), &wide)) || !wide) return "(no GetThreadDescription)";
  char name[128] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name, sizeof(name), nullptr, nullptr);
  ::LocalFree(wide);
  return name;
#else
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
#endif
}

// Upper bound of every wait: generous, since a loaded machine (two cores,
// several test processes) may give the waited-for threads little time.
constexpr auto kBound = std::chrono::seconds(30);

// Waits on a condition guarded by a mutex; every change calls Notify.
class Signal {
 public:
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_cv.wait_for(lk, kBound, pred);
  }
  template <class Fn>
  void Update(Fn fn) {
    std::lock_guard<std::mutex> lk(m_mutex);
    fn();
    m_cv.notify_all();
  }
  std::mutex& Mutex() { return m_mutex; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

// A message thread that records every message until the stop request.
class RecordingThread : public CZBThread {
 public:
  explicit RecordingThread(const char* name) : CZBThread(name) {}
  ~RecordingThread() override { ThreadStop(); }

  Signal events;
  std::vector<CZBMessageT> messages;  // guarded by events
  std::string osName;                 // guarded by events
  bool ended = false;                 // guarded by events
  unsigned int stopOn = 0;            // a message id that makes the body stop itself

 protected:
  int OnThread() override {
    const std::string name = OsThreadName();
    events.Update([&] { osName = name; });
    CZBMessageT m;
    while (IsRunning()) {
      if (GetMessageW(m, ZB_WAIT_INFINITE) != ZB_OK) continue;
      if (m.id == ZB_MSG_QUIT) break;
      events.Update([&] { messages.push_back(m); });
      if (m.id == stopOn) ThreadStop();
    }
    events.Update([&] { ended = true; });
    return 0;
  }
};

// An object with one polling method whose behaviour the test supplies.
class Poller : public CZBObject {
 public:
  std::function<void(Poller&, unsigned int id, unsigned int& wait)> body;

  static ZBPollProc Proc() { return static_cast<ZBPollProc>(&Poller::Poll); }

  int Calls() {
    std::lock_guard<std::mutex> lk(events.Mutex());
    return m_calls;
  }
  bool WaitCalls(int n) {
    return events.WaitUntil([&] { return m_calls >= n; });
  }

  Signal events;
  std::vector<unsigned int> offered;  // incoming wait of each call, guarded by events
  std::set<std::thread::id> threads;  // guarded by events
  std::set<unsigned int> ids;         // guarded by events

 private:
  int Poll(CZBMessageT*, unsigned int id, unsigned int& wait) {
    events.Update([&] {
      offered.push_back(wait);
      threads.insert(std::this_thread::get_id());
      ids.insert(id);
    });
    if (body) body(*this, id, wait);
    events.Update([&] { ++m_calls; });
    return 0;
  }
  int m_calls = 0;
};

// A connected non-blocking loopback pair.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    EXPECT_TRUE(SockPair(fd));
    for (int f : fd) SockSetNonBlocking(f, true);
  }
  // A new pair whose first socket takes over the number of old's first,
  // which is closed.
  explicit SocketPair(SocketPair& old) {
    EXPECT_TRUE(SockPairReusing(old.fd[0], fd));
    old.fd[0] = -1;
    for (int f : fd) SockSetNonBlocking(f, true);
  }
  ~SocketPair() {
    for (int f : fd) SockClose(f);
  }
};

}  // namespace

// ---------------------------------------------------------------- CZBThread

TEST(CZBThread, PostedMessagesArriveInOrderWithTheirParameters) {
  RecordingThread t("Recorder");
  int payload = 0;
  ASSERT_EQ(t.ZBPostMessage(10, 1, 2, &payload), ZB_OK);  // before the start: kept
  ASSERT_EQ(t.ThreadStart(), ZB_OK);
  EXPECT_EQ(t.ThreadStart(), ZB_E_STATE);
  EXPECT_TRUE(t.IsRunning());
  ASSERT_EQ(t.ZBPostMessage(11, 3, 4), ZB_OK);
  ASSERT_EQ(t.ZBPostMessage(101, 5), ZB_OK);
  ASSERT_TRUE(t.events.WaitUntil([&] { return t.messages.size() == 3; }));
  std::lock_guard<std::mutex> lk(t.events.Mutex());
  EXPECT_EQ(t.messages[0].id, 10u);
  EXPECT_EQ(t.messages[0].wParam, 1u);
  EXPECT_EQ(t.messages[0].lParam, 2u);
  EXPECT_EQ(t.messages[0].pData, &payload);
  EXPECT_EQ(t.messages[1].id, 11u);
  EXPECT_EQ(t.messages[1].lParam, 4u);
  EXPECT_EQ(t.messages[2].id, 101u);
  EXPECT_EQ(t.messages[2].pData, nullptr);
}

// A thread used only through its queue, without starting it.
class IdleThread : public CZBThread {
 public:
  IdleThread() : CZBThread("Idle") {}

 protected:
  int OnThread() override { return 0; }
};

TEST(CZBThread, GetMessageTimesOutOnAnEmptyQueueAndTakesWhatIsThere) {
  IdleThread t;
  CZBMessageT m;
  EXPECT_EQ(t.GetMessageW(m, 0), ZB_E_TIMEOUT);
  EXPECT_EQ(t.ZBGetMessage(m, 5), ZB_E_TIMEOUT);
  ASSERT_EQ(t.ZBPostMessage(7, 8), ZB_OK);
  EXPECT_EQ(t.GetMessageCount(), 1u);
  // A post from another thread reaches a waiting taker.
  std::thread poster([&] { t.ZBPostMessage(9); });
  EXPECT_EQ(t.GetMessageW(m, 0), ZB_OK);
  EXPECT_EQ(m.id, 7u);
  EXPECT_EQ(m.wParam, 8u);
  EXPECT_EQ(t.GetMessageW(m, 5000), ZB_OK);
  EXPECT_EQ(m.id, 9u);
  poster.join();
}

// A body that waits on its queue and on one socket with a minute's wait, and
// records what ended each wait.
class SocketWaitThread : public CZBThread {
 public:
  explicit SocketWaitThread(int fd) : CZBThread("SocketWait"), m_fd(fd) {}
  ~SocketWaitThread() override { ThreadStop(); }

  Signal events;
  int readable = 0;             // guarded by events
  std::vector<unsigned> taken;  // guarded by events

 protected:
  int OnThread() override {
    for (;;) {
      CZBMessageT m;
      int r = GetMessageW(m, 60000, static_cast<ZBSOCKET>(m_fd));
      if (r == ZB_OK && m.id == ZB_MSG_QUIT) return 0;
      if (r == 1) {
        char buffer[16];
        while (SockRecv(m_fd, buffer, sizeof buffer) > 0) {
        }
      }
      events.Update([&] {
        if (r == 1) ++readable;
        if (r == ZB_OK) taken.push_back(m.id);
      });
    }
  }

 private:
  int m_fd;
};

TEST(CZBThread, SocketWaitEndsOnDataOnAMessageAndOnStop) {
  SocketPair pair;
  SocketWaitThread t(pair.fd[0]);
  ASSERT_EQ(t.ThreadStart(), ZB_OK);
  ASSERT_EQ(SockSend(pair.fd[1], "x", 1), 1);
  ASSERT_TRUE(t.events.WaitUntil([&] { return t.readable == 1; }));
  ASSERT_EQ(t.ZBPostMessage(42), ZB_OK);
  ASSERT_TRUE(t.events.WaitUntil([&] { return t.taken.size() == 1; }));
  // Drained data does not end the next wait again.
  ASSERT_EQ(t.ZBPostMessage(43), ZB_OK);
  ASSERT_TRUE(t.events.WaitUntil([&] { return t.taken.size() == 2; }));
  {
    std::lock_guard<std::mutex> lk(t.events.Mutex());
    EXPECT_EQ(t.readable, 1);
    EXPECT_EQ(t.taken[0], 42u);
    EXPECT_EQ(t.taken[1], 43u);
  }
  // The stop request ends a minute-long wait.
  auto stopped = std::async(std::launch::async, [&] { return t.ThreadStop(); });
  EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  CZBMessageT m;
  EXPECT_EQ(t.GetMessageW(m, 0, INVALID_SOCKET), ZB_E_INVALID_ARG);
}

TEST(CZBThread, StopJoinsTheBodyAndTheThreadCanStartAgain) {
  RecordingThread t("Recorder");
  EXPECT_EQ(t.ThreadStop(), ZB_OK);  // not running: nothing to do
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard<std::mutex> lk(t.events.Mutex());
      t.ended = false;
    }
    ASSERT_EQ(t.ThreadStart(), ZB_OK);
    // Queued work does not hold the stop back.
    for (int i = 0; i < 100; ++i) t.ZBPostMessage(20);
    EXPECT_EQ(t.ThreadStop(), ZB_OK);
    EXPECT_FALSE(t.IsRunning());
    std::lock_guard<std::mutex> lk(t.events.Mutex());
    EXPECT_TRUE(t.ended);  // the body had returned when ThreadStop did
    EXPECT_EQ(t.GetMessageCount(), 0u);
  }
}

TEST(CZBThread, StopFromItsOwnBodyEndsItWithoutDeadlock) {
  RecordingThread t("Recorder");
  t.stopOn = 5;
  ASSERT_EQ(t.ThreadStart(), ZB_OK);
  t.ZBPostMessage(5);
  ASSERT_TRUE(t.events.WaitUntil([&] { return t.ended; }));
  EXPECT_FALSE(t.IsRunning());
  // The ended thread is reaped by the next start.
  ASSERT_EQ(t.ThreadStart(), ZB_OK);
  t.ZBPostMessage(6);
  EXPECT_TRUE(t.events.WaitUntil([&] { return t.messages.size() == 2 && t.messages[1].id == 6; }));
}

TEST(CZBThread, NameIsKeptInFullAndCutTo15ForTheOs) {
  const struct {
    const char* name;
    const char* os;
  } cases[] = {
#ifdef _WIN32
      {"INETProxyManager", "INETProxyManager"},  // a description has no limit
#else
      {"INETProxyManager", "INETProxyManage"},
#endif
      {"ZBNETLOGClient", "ZBNETLOGClient"},
  };
  for (const auto& c : cases) {
    RecordingThread t(c.name);
    EXPECT_STREQ(t.GetName(), c.name);
    ASSERT_EQ(t.ThreadStart(), ZB_OK);
    ASSERT_TRUE(t.events.WaitUntil([&] { return t.osName == c.os; })) << c.name;
  }
  RecordingThread unnamed(nullptr);
  EXPECT_STREQ(unnamed.GetName(), "");
}

// Records the scheduling class its body runs under.
class PolicyThread : public CZBThread {
 public:
  PolicyThread() : CZBThread("Policy") {}
  ~PolicyThread() override { ThreadStop(); }
  std::atomic<int> policy{-1};

 protected:
  int OnThread() override {
#ifndef _WIN32
    int own = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &own, &param);
    policy = own;
#else
    policy = 0;
#endif
    return 0;
  }
};

// The mark is the calling thread's alone: neither other threads nor the
// CZBThread it starts afterwards take the batch class.
TEST(CZBThread, BatchMarkChangesOnlyTheCallingThread) {
  int policy = -1, other = -1, started = -1;
  bool set = false;
  std::thread marked([&] {
    set = ZBSetThreadBatch();
#ifndef _WIN32
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
#endif
    PolicyThread child;
    if (child.ThreadStart() != ZB_OK) return;
    child.ThreadStop();  // joins the body
    started = child.policy.load();
  });
  marked.join();
#ifdef _WIN32
  EXPECT_FALSE(set);  // no such class: nothing changes
  (void)policy;
  (void)other;
#else
  sched_param param{};
  pthread_getschedparam(pthread_self(), &other, &param);
  EXPECT_TRUE(set);
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(other, SCHED_OTHER);
  EXPECT_EQ(started, SCHED_OTHER);
#endif
}

// ---------------------------------------------------------- CZBThreadWorker

TEST(CZBThreadWorker, AttachDetachAndSocketResults) {
  Poller a, b;
  SocketPair sp;
  CZBThreadWorker w(0, "Worker");
  const ZBPollProc p = Poller::Proc();
  EXPECT_EQ(w.Attach(nullptr, p), ZB_E_INVALID_ARG);
  EXPECT_EQ(w.Attach(&a, nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(w.SetWaitSocket(&a, p, sp.fd[0], true, false), ZB_E_NOT_FOUND);
  EXPECT_EQ(w.Attach(&a, p), ZB_OK);
  EXPECT_EQ(w.Attach(&a, p), ZB_E_EXISTS);
  EXPECT_EQ(w.Attach(&b, p), ZB_OK);
  EXPECT_EQ(w.GetCount(), 2u);
  EXPECT_EQ(w.SetWaitSocket(&a, p, 1ULL << 40, true, false), ZB_E_INVALID_ARG);
  EXPECT_EQ(w.SetWaitSocket(&a, p, sp.fd[0], true, false), ZB_OK);
  EXPECT_EQ(w.SetWaitSocket(&a, p, INVALID_SOCKET, false, false), ZB_OK);
  EXPECT_EQ(w.Detach(&a, p), ZB_OK);
  EXPECT_EQ(w.Detach(&a, p), ZB_E_NOT_FOUND);
  EXPECT_EQ(w.GetCount(), 1u);
  EXPECT_EQ(w.Attach(&a, p), ZB_OK);  // can come back
}

// A callback whose wait has not run out and whose socket is idle is left
// alone, however often the thread runs its other callbacks.
TEST(CZBThreadWorker, AnIdleCallbackIsNotCalledWhileAnotherRuns) {
  SocketPair sp;
  Poller idle, busy;
  CZBThreadWorker w(7, "Worker");
  idle.body = [&](Poller& self, unsigned int, unsigned int& wait) {
    wait = 60000;
    if (self.Calls() == 0) w.SetWaitSocket(&self, Poller::Proc(), sp.fd[0], true, false);
  };
  busy.body = [](Poller&, unsigned int, unsigned int& wait) { wait = 0; };
  ASSERT_EQ(w.Attach(&idle, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(idle.WaitCalls(1));
  ASSERT_EQ(w.Attach(&busy, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(busy.WaitCalls(50));
  w.Stop();
  EXPECT_EQ(idle.Calls(), 1);
  for (Poller* p : {&idle, &busy}) {
    std::lock_guard<std::mutex> lk(p->events.Mutex());
    for (unsigned int offered : p->offered) EXPECT_EQ(offered, ZB_POLL_WAIT_DEFAULT);
    EXPECT_EQ(p->ids, std::set<unsigned int>{7});  // the worker's id reaches its callbacks
  }
}

// Waking one entry, by Wake(object, proc) or through its socket, calls that
// entry alone; its neighbours on the thread stay asleep.
TEST(CZBThreadWorker, WakingOneEntryCallsOnlyThatEntry) {
  SocketPair sp;
  Poller before, target, after, stranger;
  std::string received;  // guarded by target.events
  CZBThreadWorker w(0, "Worker");
  auto sleeper = [](Poller&, unsigned int, unsigned int& wait) { wait = 60000; };
  before.body = after.body = sleeper;
  target.body = [&](Poller& self, unsigned int, unsigned int& wait) {
    wait = 60000;
    if (self.Calls() == 0) w.SetWaitSocket(&self, Poller::Proc(), sp.fd[0], true, false);
    char buf[16];
    long n = SockRecv(sp.fd[0], buf, sizeof(buf));
    if (n > 0) self.events.Update([&] { received.append(buf, static_cast<size_t>(n)); });
  };
  for (Poller* p : {&before, &target, &after}) {
    ASSERT_EQ(w.Attach(p, Poller::Proc()), ZB_OK);
    ASSERT_TRUE(p->WaitCalls(1));
  }
  w.Wake(&stranger, Poller::Proc());  // not attached: ignored
  std::string sent;
  for (int round = 1; round <= 6; ++round) {
    if (round % 2) {
      w.Wake(&target, Poller::Proc());
      ASSERT_TRUE(target.WaitCalls(1 + round)) << round;
    } else {
      ASSERT_EQ(SockSend(sp.fd[1], "x", 1), 1);
      sent += 'x';
      ASSERT_TRUE(target.events.WaitUntil([&] { return received == sent; })) << round;
    }
  }
  // One thread runs a pass at a time: a pass that also called the others
  // would have finished before the last call of the target began.
  EXPECT_EQ(before.Calls(), 1);
  EXPECT_EQ(after.Calls(), 1);
  EXPECT_EQ(stranger.Calls(), 0);
}

TEST(CZBThreadWorker, AnEntryIsCalledWhenItsWaitRunsOut) {
  Poller idle, timed;
  CZBThreadWorker w(0, "Worker");
  idle.body = [](Poller&, unsigned int, unsigned int& wait) { wait = ZB_WAIT_INFINITE; };
  timed.body = [](Poller& self, unsigned int, unsigned int& wait) { wait = self.Calls() < 3 ? 20 : 60000; };
  ASSERT_EQ(w.Attach(&idle, Poller::Proc()), ZB_OK);  // first: a pass calling both would call it first
  ASSERT_TRUE(idle.WaitCalls(1));
  ASSERT_EQ(w.Attach(&timed, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(timed.WaitCalls(4));  // nothing but its own time wakes the thread
  EXPECT_EQ(idle.Calls(), 1);
}

// A call that moves its entry's time later or earlier: the entry is called
// at the time its last call gave, never at one given before.
TEST(CZBThreadWorker, AnEntryIsCalledAtTheTimeItsLastCallGave) {
  Poller moving, witness;
  CZBThreadWorker w(0, "Worker");
  // 30 ms, then (woken at once) a minute, then (woken again) 20 ms.
  moving.body = [](Poller& self, unsigned int, unsigned int& wait) {
    wait = self.Calls() == 0 ? 30 : self.Calls() == 1 ? 60000 : 20;
  };
  witness.body = [](Poller& self, unsigned int, unsigned int& wait) {
    wait = self.Calls() == 0 ? 100 : 60000;
  };
  ASSERT_EQ(w.Attach(&moving, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(moving.WaitCalls(1));
  w.Wake(&moving, Poller::Proc());
  ASSERT_TRUE(moving.WaitCalls(2));
  ASSERT_EQ(w.Attach(&witness, Poller::Proc()), ZB_OK);
  // The witness's 100 ms run out after the 30 ms the first call gave.
  ASSERT_TRUE(witness.WaitCalls(2));
  EXPECT_EQ(moving.Calls(), 2);
  w.Wake(&moving, Poller::Proc());
  ASSERT_TRUE(moving.WaitCalls(4));  // the 20 ms come long before the minute
}

// An owner that closes its socket without unregistering it, after which the
// number comes back for a new socket: the new registration still works.
TEST(CZBThreadWorker, ASocketNumberReusedAfterACloseIsWatchedForItsNewOwner) {
  const struct {
    const char* note;
    bool sameEntry;    // the old owner registers the new socket itself
    bool detachFirst;  // the old owner left (Detach unregisters its socket)
  } cases[] = {
      {"same entry", true, false},
      {"other entry, old owner attached", false, false},
      {"other entry, old owner detached", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    SocketPair old;
    std::unique_ptr<SocketPair> fresh;
    Poller first, second;
    std::atomic<Poller*> reader{&first};
    std::string received;  // guarded by the reader's events
    const int number = old.fd[0];
    CZBThreadWorker w(0, "Worker");
    auto body = [&](Poller& self, unsigned int, unsigned int& wait) {
      wait = 60000;
      if (reader != &self) return;
      char buf[16];
      long n = SockRecv(number, buf, sizeof(buf));
      if (n > 0) self.events.Update([&] { received.append(buf, static_cast<size_t>(n)); });
    };
    first.body = second.body = body;
    ASSERT_EQ(w.Attach(&first, Poller::Proc()), ZB_OK);
    ASSERT_TRUE(first.WaitCalls(1));
    ASSERT_EQ(w.SetWaitSocket(&first, Poller::Proc(), number, true, false), ZB_OK);
    ASSERT_TRUE(first.WaitCalls(2));  // set from outside: called once
    if (c.detachFirst) {
      ASSERT_EQ(w.Detach(&first, Poller::Proc()), ZB_OK);
    }

    fresh = std::make_unique<SocketPair>(old);  // closes the old socket
    ASSERT_EQ(fresh->fd[0], number);

    Poller& owner = c.sameEntry ? first : second;
    if (!c.sameEntry) {
      ASSERT_EQ(w.Attach(&second, Poller::Proc()), ZB_OK);
      ASSERT_TRUE(second.WaitCalls(1));
      reader = &second;
    }
    int calls = owner.Calls();
    ASSERT_EQ(w.SetWaitSocket(&owner, Poller::Proc(), number, true, false), ZB_OK);
    ASSERT_TRUE(owner.WaitCalls(calls + 1));
    ASSERT_EQ(SockSend(fresh->fd[1], "new", 3), 3);
    EXPECT_TRUE(owner.events.WaitUntil([&] { return received == "new"; }));
    w.Stop();
  }
}

TEST(CZBThreadWorker, WakeRunsTheNextPassAtOnce) {
  Poller a;
  CZBThreadWorker w(0, "Worker");
  a.body = [](Poller&, unsigned int, unsigned int& wait) { wait = 60000; };
  ASSERT_EQ(w.Attach(&a, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(a.WaitCalls(1));
  for (int n = 2; n <= 4; ++n) {
    w.Wake();
    ASSERT_TRUE(a.WaitCalls(n));
  }
}

TEST(CZBThreadWorker, ReadySocketCallsItsCallbackBeforeItsWaitRunsOut) {
  SocketPair sp;
  Poller a;
  std::string received;  // guarded by a.events
  CZBThreadWorker w(0, "Worker");
  a.body = [&](Poller& self, unsigned int, unsigned int& wait) {
    wait = 60000;
    char buf[16];
    long n = SockRecv(sp.fd[0], buf, sizeof(buf));
    if (n > 0) self.events.Update([&] { received.append(buf, static_cast<size_t>(n)); });
  };
  ASSERT_EQ(w.Attach(&a, Poller::Proc()), ZB_OK);
  ASSERT_EQ(w.SetWaitSocket(&a, Poller::Proc(), sp.fd[0], true, false), ZB_OK);
  ASSERT_TRUE(a.WaitCalls(1));
  std::string sent;
  for (std::string piece : {"x", "yz"}) {
    ASSERT_EQ(SockSend(sp.fd[1], piece.data(), piece.size()), static_cast<long>(piece.size()));
    sent += piece;
    ASSERT_TRUE(a.events.WaitUntil([&] { return received == sent; })) << sent;
  }
}

#ifndef _WIN32
// Sockets that became ready while the thread was busy are served in the
// order their data came, whatever order their callbacks were attached in:
// a client's requests on several connections get their answers together.
// (epoll reports ready sockets first come, first served; the Windows
// readiness set has an order of its own.)
TEST(CZBThreadWorker, ReadySocketsAreCalledInTheOrderTheirDataCame) {
  constexpr int kCount = 4;
  SocketPair pairs[kCount];
  Poller readers[kCount], gate;
  std::vector<int> order;  // readers that found their byte, guarded by gate.events
  bool held = false;       // the gate holds the thread, guarded by gate.events
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CZBThreadWorker w(0, "Worker");
  for (int i = 0; i < kCount; ++i) {
    readers[i].body = [&, i](Poller&, unsigned int, unsigned int& wait) {
      wait = ZB_WAIT_INFINITE;
      char c;
      if (SockRecv(pairs[i].fd[0], &c, 1) == 1) gate.events.Update([&] { order.push_back(i); });
    };
    ASSERT_EQ(w.Attach(&readers[i], Poller::Proc()), ZB_OK);
    ASSERT_EQ(w.SetWaitSocket(&readers[i], Poller::Proc(), pairs[i].fd[0], true, false), ZB_OK);
  }
  gate.body = [&](Poller& self, unsigned int, unsigned int& wait) {
    wait = ZB_WAIT_INFINITE;
    if (self.Calls() > 0) return;
    self.events.Update([&] { held = true; });
    released.wait_for(kBound);
  };
  // Attached last, the gate runs after every reader's first calls.
  ASSERT_EQ(w.Attach(&gate, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(gate.events.WaitUntil([&] { return held; }));
  // The data arrives last reader first, while the thread is held.
  for (int i = kCount - 1; i >= 0; --i) ASSERT_EQ(SockSend(pairs[i].fd[1], "x", 1), 1);
  release.set_value();
  ASSERT_TRUE(gate.events.WaitUntil([&] { return order.size() == static_cast<size_t>(kCount); }));
  std::lock_guard<std::mutex> lk(gate.events.Mutex());
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
}
#endif

TEST(CZBThreadWorker, WritableSocketRegisteredFromInsideTheCallback) {
  SocketPair sp;
  Poller a;
  CZBThreadWorker w(0, "Worker");
  a.body = [&](Poller& self, unsigned int, unsigned int& wait) {
    wait = 60000;
    // First call: watch for writability, which holds at once; later calls
    // stop watching so the worker goes back to sleep.
    bool first = self.Calls() == 0;
    w.SetWaitSocket(&self, Poller::Proc(), first ? sp.fd[1] : INVALID_SOCKET, false, true);
  };
  ASSERT_EQ(w.Attach(&a, Poller::Proc()), ZB_OK);
  EXPECT_TRUE(a.WaitCalls(2));
}

TEST(CZBThreadWorker, DetachFromAnotherThreadWaitsForTheRunningCallback) {
  Poller a, witness;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  CZBThreadWorker w(0, "Worker");
  a.body = [&](Poller& self, unsigned int, unsigned int&) {
    if (self.Calls() == 0) released.wait_for(kBound);
    returned = true;
  };
  witness.body = [](Poller&, unsigned int, unsigned int& wait) { wait = 0; };
  ASSERT_EQ(w.Attach(&a, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(a.events.WaitUntil([&] { return !a.offered.empty(); }));  // a is inside its call

  auto detached = std::async(std::launch::async, [&] {
    int r = w.Detach(&a, Poller::Proc());
    return std::make_pair(r, returned.load());
  });
  // The entry is marked at once; the call is still held inside.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (w.GetCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(w.GetCount(), 0u);
  EXPECT_NE(detached.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  release.set_value();
  ASSERT_EQ(detached.wait_for(kBound), std::future_status::ready);
  auto [result, callbackHadReturned] = detached.get();
  EXPECT_EQ(result, ZB_OK);
  EXPECT_TRUE(callbackHadReturned);

  // Passes go on (the witness runs), a is never called again.
  ASSERT_EQ(w.Attach(&witness, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(witness.WaitCalls(20));
  EXPECT_EQ(a.Calls(), 1);
}

TEST(CZBThreadWorker, CallbacksDetachAndAttachOnTheirOwnWorker) {
  Poller self, victim, newcomer, witness;
  std::atomic<int> selfResult{1}, victimResult{1}, attachResult{1};
  CZBThreadWorker w(0, "Worker");
  self.body = [&](Poller& me, unsigned int, unsigned int&) {
    selfResult = w.Detach(&me, Poller::Proc());
    victimResult = w.Detach(&victim, Poller::Proc());
    attachResult = w.Attach(&newcomer, Poller::Proc());
  };
  witness.body = [](Poller&, unsigned int, unsigned int& wait) { wait = 0; };
  ASSERT_EQ(w.Attach(&victim, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(victim.WaitCalls(1));
  ASSERT_EQ(w.Attach(&self, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(newcomer.WaitCalls(1));
  EXPECT_EQ(selfResult, ZB_OK);
  EXPECT_EQ(victimResult, ZB_OK);
  EXPECT_EQ(attachResult, ZB_OK);
  int victimCalls = victim.Calls();
  ASSERT_EQ(w.Attach(&witness, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(witness.WaitCalls(20));
  EXPECT_EQ(self.Calls(), 1);
  EXPECT_EQ(victim.Calls(), victimCalls);
  EXPECT_EQ(w.GetCount(), 2u);  // newcomer and witness
}

TEST(CZBThreadWorker, StopKeepsCallbacksAndStartResumesThem) {
  Poller a;
  CZBThreadWorker w(0, "Worker");
  a.body = [](Poller&, unsigned int, unsigned int& wait) { wait = 0; };
  EXPECT_FALSE(w.IsRunning());
  ASSERT_EQ(w.Attach(&a, Poller::Proc()), ZB_OK);  // starts the thread
  EXPECT_TRUE(w.IsRunning());
  EXPECT_EQ(w.Start(), ZB_E_STATE);
  ASSERT_TRUE(a.WaitCalls(1));
  EXPECT_EQ(w.Stop(), ZB_OK);
  EXPECT_FALSE(w.IsRunning());
  int stopped = a.Calls();
  EXPECT_EQ(w.GetCount(), 1u);
  ASSERT_EQ(w.Start(), ZB_OK);
  EXPECT_TRUE(a.WaitCalls(stopped + 3));
}

// ------------------------------------------------------------ CZBThreadPool

TEST(CZBThreadPool, CallbacksSpreadOverTheThreads) {
  Poller p[4];
  std::set<std::thread::id> threads;
  std::set<unsigned int> ids;
  CZBThreadPool pool(4, "INETProxyManager", 0, 30);
  EXPECT_STREQ(pool.GetName(), "INETProxyManager");
  EXPECT_EQ(pool.GetThreadCount(), 4u);
  for (Poller& x : p) ASSERT_EQ(pool.Attach(&x, Poller::Proc()), ZB_OK);
  for (Poller& x : p) {
    ASSERT_TRUE(x.WaitCalls(1));
    std::lock_guard<std::mutex> lk(x.events.Mutex());
    threads.insert(x.threads.begin(), x.threads.end());
    ids.insert(x.ids.begin(), x.ids.end());
  }
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(ids, (std::set<unsigned int>{0, 1, 2, 3}));
}

TEST(CZBThreadPool, ACallbackNeverRunsConcurrentlyWithItself) {
  constexpr int kCallbacks = 8;
  Poller p[kCallbacks];
  std::atomic<int> inside[kCallbacks] = {};
  std::atomic<bool> overlap{false};
  CZBThreadPool pool(4, "Pool");
  for (int i = 0; i < kCallbacks; ++i) {
    p[i].body = [&, i](Poller&, unsigned int, unsigned int& wait) {
      if (inside[i].fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside[i].fetch_sub(1);
      wait = 0;
    };
    ASSERT_EQ(pool.Attach(&p[i], Poller::Proc()), ZB_OK);
  }
  std::thread waker([&] {
    for (int n = 0; n < 200; ++n) pool.Wake();
  });
  waker.join();  // before any assertion can leave the test
  for (Poller& x : p) ASSERT_TRUE(x.WaitCalls(200));
  EXPECT_FALSE(overlap);
}

TEST(CZBThreadPool, DetachFromAnotherPoolThreadDoesNotDeadlock) {
  // Two callbacks on different threads detach each other at the same time.
  Poller a, b;
  std::promise<void> bothInside;
  std::shared_future<void> go = bothInside.get_future().share();
  std::atomic<int> arrived{0}, detached{0};
  CZBThreadPool pool(2, "Pool");
  auto body = [&](Poller* other) {
    return [&, other](Poller& self, unsigned int, unsigned int&) {
      if (self.Calls() != 0) return;
      if (++arrived == 2) bothInside.set_value();
      go.wait_for(kBound);
      if (pool.Detach(other, Poller::Proc()) == ZB_OK) ++detached;
    };
  };
  a.body = body(&b);
  b.body = body(&a);
  ASSERT_EQ(pool.Attach(&a, Poller::Proc()), ZB_OK);
  ASSERT_EQ(pool.Attach(&b, Poller::Proc()), ZB_OK);
  ASSERT_TRUE(a.WaitCalls(1));
  ASSERT_TRUE(b.WaitCalls(1));
  EXPECT_EQ(detached, 2);
  EXPECT_EQ(pool.GetCount(), 0u);
}

// ---------------------------------------------------------------- IZBSignal

namespace {
class App : public CZBObject {
 public:
  explicit App(int tag) : m_tag(tag) {}
  static ZBSignalProc Proc() { return static_cast<ZBSignalProc>(&App::OnSignal); }

  CZBObject* sender = nullptr;
  unsigned int code = 0;
  void* param1 = nullptr;
  IZBSignal* detachFrom = nullptr;  // the method detaches its own slot

 private:
  int OnSignal(CZBObject* s, unsigned int c, void* p1, void* p2) {
    sender = s;
    code = c;
    param1 = p1;
    if (p2) *static_cast<int*>(p2) = -26;
    if (detachFrom) detachFrom->Detach(static_cast<const char*>(p1));
    return m_tag;
  }
  int m_tag;
};
}  // namespace

TEST(IZBSignal, AttachRulesForPrefixes) {
  App app(1);
  const struct {
    const char* key;
    int result;
  } steps[] = {
      {"/ab", ZB_OK},       {"/a", ZB_OK},  // a longer prefix first leaves room for a shorter one
      {"/ab", ZB_E_STATE},                  // the same key
      {"/abc", ZB_E_STATE},                 // blocked by /ab
      {"/a/b", ZB_E_STATE},                 // blocked by /a
      {"/b", ZB_OK},        {"", ZB_OK},    // an empty key never conflicts
  };
  IZBSignal s;
  for (const auto& step : steps) EXPECT_EQ(s.Attach(step.key, &app, App::Proc()), step.result) << step.key;
  EXPECT_EQ(s.GetCount(), 4u);
  EXPECT_EQ(s.Attach(nullptr, &app, App::Proc()), ZB_E_INVALID_ARG);
  EXPECT_EQ(s.Attach("/c", nullptr, App::Proc()), ZB_E_INVALID_ARG);
  EXPECT_EQ(s.Attach("/c", &app, nullptr), ZB_E_INVALID_ARG);

  IZBSignal one(1);
  EXPECT_EQ(one.Attach("/x", &app, App::Proc()), ZB_OK);
  EXPECT_EQ(one.Attach("/y", &app, App::Proc()), ZB_E_NO_ROOM);
}

TEST(IZBSignal, CommitCallsTheFirstMatchingPrefix) {
  App ab(1), a(2), empty(3);
  IZBSignal s;
  ASSERT_EQ(s.Attach("/ab", &ab, App::Proc()), ZB_OK);
  ASSERT_EQ(s.Attach("/a", &a, App::Proc()), ZB_OK);
  ASSERT_EQ(s.Attach("", &empty, App::Proc()), ZB_OK);
  const struct {
    const char* text;
    int result;
  } cases[] = {
      {"/abc", 1},           {"/ab", 1}, {"/a", 2}, {"/a/x", 2}, {"/b", ZB_E_NOT_FOUND}, {"", ZB_E_NOT_FOUND},
      {"/", ZB_E_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Find(c.text), c.result > 0) << c.text;
    EXPECT_EQ(s.Commit(c.text, nullptr, 0, nullptr, nullptr), c.result) << c.text;
  }
  // Sender, code and parameters reach the method; it can fill a result slot.
  int slot = 0;
  char session;
  EXPECT_EQ(s.Commit("/abz", &a, 1, &session, &slot), 1);
  EXPECT_EQ(ab.sender, &a);
  EXPECT_EQ(ab.code, 1u);
  EXPECT_EQ(ab.param1, &session);
  EXPECT_EQ(slot, -26);
  // Without text, the first slot is called whatever its key.
  EXPECT_EQ(s.Commit(nullptr, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(IZBSignal().Commit(nullptr, nullptr, 0, nullptr, nullptr), ZB_E_NOT_FOUND);
}

TEST(IZBSignal, DetachRemovesTheSlotCommitWouldCall) {
  App ab(1), a(2);
  IZBSignal s;
  ASSERT_EQ(s.Attach("/ab", &ab, App::Proc()), ZB_OK);
  ASSERT_EQ(s.Attach("/a", &a, App::Proc()), ZB_OK);
  IZBSignal copy(s);
  EXPECT_EQ(s.Detach(nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(s.Detach("/b"), ZB_E_NOT_FOUND);
  EXPECT_EQ(s.Detach("/abc"), ZB_OK);  // /ab
  EXPECT_EQ(s.Commit("/abc", nullptr, 0, nullptr, nullptr), 2);
  // A method may detach its own slot during the call.
  a.detachFrom = &s;
  char path[] = "/a";
  EXPECT_EQ(s.Commit(path, nullptr, 0, path, nullptr), 2);
  EXPECT_EQ(s.GetCount(), 0u);
  EXPECT_EQ(s.Commit("/a", nullptr, 0, nullptr, nullptr), ZB_E_NOT_FOUND);
  // The copy keeps its own slots.
  EXPECT_EQ(copy.GetCount(), 2u);
  EXPECT_EQ(copy.Commit("/abc", nullptr, 0, nullptr, nullptr), 1);
  copy.RemoveAll();
  EXPECT_FALSE(copy.Find("/abc"));
}
