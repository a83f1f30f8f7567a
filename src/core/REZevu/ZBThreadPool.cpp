#include "REZevu/ZBThreadPool.h"

#ifndef _WIN32
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMutex.h"
#include "ZBThreadStart.h"

#ifdef _WIN32
#include "win/ZBPosixPoll_win.h"
#endif

namespace {
// The pool whose thread this is (its Impl), if any.
thread_local const void* t_pool = nullptr;
thread_local unsigned int t_slot = 0;  // its index in that pool
thread_local unsigned long long t_pass = 0;

// Readiness events taken from one epoll_wait; more stay ready for the next.
constexpr int kMaxEvents = 256;
}  // namespace

// Due times run on the steady clock, not on CZBTime: a test that freezes the
// family clock must not stall the pools.
struct CZBThreadPool::Impl {
  typedef std::chrono::steady_clock Clock;

  // Made by make_shared only: a readiness event or a timer reaches its
  // owner through the entry itself, not by a look-up among the members.
  struct Entry : std::enable_shared_from_this<Entry> {
    CZBObject* object = nullptr;
    ZBPollProc proc = nullptr;
    uint64_t seq = 0;          // attach order
    unsigned int slot = 0;     // the thread that runs it
    int socket = -1;           // registered wait socket, -1 for none
    uint32_t events = 0;       // EPOLLIN / EPOLLOUT wanted on it
    Clock::time_point due;     // next call when timed
    Clock::time_point key;     // its place in the slot's timer set, never after due
    bool timed = false;        // in its slot's timer set
    bool queued = false;       // picked for a pass and not called yet
    bool removed = false;      // detached: never called again
    bool running = false;      // inside its call right now
    unsigned int waiters = 0;  // Detach calls waiting for the call to end
  };
  typedef std::shared_ptr<Entry> EntryPtr;

  struct Key {
    CZBObject* object;
    ZBPollProc proc;
    bool operator==(const Key& o) const { return object == o.object && proc == o.proc; }
  };
  // An object rarely attaches more than one method: its address is enough.
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<const void*>()(k.object); }
  };
  struct DueOrder {
    bool operator()(const Entry* a, const Entry* b) const {
      return a->key != b->key ? a->key < b->key : a->seq < b->seq;
    }
  };
  // The entries of one thread watching one socket number (usually one).
  struct SocketWatch {
    uint32_t events = 0;  // union of theirs, as registered with epoll
    std::vector<Entry*> entries;
  };

  struct Slot {
    int eventFd = -1;  // written to end the thread's epoll_wait
    int epollFd = -1;  // the eventfd and every wait socket of the slot
    std::thread thread;
    unsigned int count = 0;                // entries owned, removed ones until erased
    std::map<uint64_t, EntryPtr> members;  // by attach order
    std::set<Entry*, DueOrder> timers;     // timed entries by place (key)
    std::vector<EntryPtr> queue;           // to call in the next pass
    std::unordered_map<int, SocketWatch> watches;
    bool all = false;       // Wake(): call every member in the next pass
    bool sleeping = false;  // inside epoll_wait (or about to be)
    bool signaled = false;  // eventFd written since the thread last looked
  };

  std::string name;
  unsigned int idBase = 0;

  CZBLock control;  // serialises Start and Stop; guards the std::threads

  // Guards the fields below, every Entry, and each Slot's fields except its
  // descriptors and thread (the analysis cannot name a lock for those).
  // Never held across a callback or a wait; callbacks take it (Wake,
  // SetWaitSocket), so it is not re-entered.
  mutable CZBLock lock;
  std::condition_variable finished;  // a call awaited by Detach ended
  std::unordered_map<Key, EntryPtr, KeyHash> entries ZB_GUARDED_BY(lock);
  std::vector<Slot> slots;  // fixed at construction
  uint64_t nextSeq ZB_GUARDED_BY(lock) = 0;
  unsigned int live ZB_GUARDED_BY(lock) = 0;  // entries not removed
  bool running ZB_GUARDED_BY(lock) = false;
  bool stopping ZB_GUARDED_BY(lock) = false;

  bool OnPoolThread() const { return t_pool == this; }
  bool OnSlotThread(unsigned int k) const { return t_pool == this && t_slot == k; }

  // Lock held. Ends the slot thread's sleep; a busy thread looks at its
  // queue before it sleeps again, so it needs no signal.
  void Signal(Slot& s) ZB_REQUIRES(lock) {
    if (!s.sleeping || s.signaled || s.eventFd < 0) return;
    const uint64_t one = 1;
    if (write(s.eventFd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) s.signaled = true;
  }
  void SignalAll() ZB_REQUIRES(lock) {
    for (Slot& s : slots) Signal(s);
  }

  // Lock held: the entry is called in the slot's next pass. Never fails:
  // without memory for the queue the slot calls all its entries instead.
  void Queue(const EntryPtr& e) ZB_REQUIRES(lock) {
    if (e->queued || e->removed) return;
    Slot& s = slots[e->slot];
    try {
      s.queue.push_back(e);
      e->queued = true;
    } catch (const std::bad_alloc&) {
      s.all = true;
    }
    Signal(s);
  }

  EntryPtr Find(CZBObject* object, ZBPollProc proc) const ZB_REQUIRES(lock) {
    auto it = entries.find(Key{object, proc});
    return it == entries.end() ? nullptr : it->second;
  }

  // Lock held. Sets the timer from the wait the call returned. An entry
  // that keeps its place when its time moves later (a session whose every
  // request restarts its idle span) costs no change of the set: when the
  // place comes, Collect puts it at its due time instead of calling it.
  void Schedule(Entry* e, unsigned int wait) ZB_REQUIRES(lock) {
    Slot& s = slots[e->slot];
    if (wait == ZB_WAIT_INFINITE) {
      Unschedule(e);
      return;
    }
    e->due = Clock::now() + std::chrono::milliseconds(wait);
    if (e->timed && e->key <= e->due) return;
    Unschedule(e);
    Place(s, e);
  }
  // Lock held; the entry is not in the set. Puts it there at its due time.
  void Place(Slot& s, Entry* e) ZB_REQUIRES(lock) {
    e->key = e->due;
    try {
      s.timers.insert(e);
      e->timed = true;
    } catch (const std::bad_alloc&) {
      s.all = true;  // called in the next pass instead, and timed again then
    }
  }
  void Unschedule(Entry* e) ZB_REQUIRES(lock) {
    if (!e->timed) return;
    slots[e->slot].timers.erase(e);
    e->timed = false;
  }

  int Register(Slot& s, int fd, uint32_t events, bool fresh = false) ZB_REQUIRES(lock);
  int Watch(Entry* e, int fd, uint32_t events) ZB_REQUIRES(lock);
  int Rewatch(Entry* e, uint32_t events) ZB_REQUIRES(lock);
  // closing: the owner closes the socket next, which drops it from the
  // epoll by itself, so its last watcher leaving tells the kernel nothing.
  void Unwatch(Entry* e, bool closing = false) ZB_REQUIRES(lock);

  // Lock held; the entry is removed and not running.
  void Erase(const EntryPtr& e) ZB_REQUIRES(lock) {
    Unwatch(e.get());
    Unschedule(e.get());
    Slot& s = slots[e->slot];
    s.members.erase(e->seq);
    --s.count;
    entries.erase(Key{e->object, e->proc});
  }

  void JoinAll() ZB_REQUIRES(control) ZB_EXCLUDES(lock) {
    for (Slot& s : slots)
      if (s.thread.joinable()) s.thread.join();
  }

  void Collect(Slot& s, std::vector<EntryPtr>& batch) ZB_REQUIRES(lock);
  unsigned int Call(Entry* e, unsigned int k) ZB_EXCLUDES(lock);
  int Timeout(const Slot& s) const ZB_REQUIRES(lock);
  void Ready(Slot& s, const epoll_event& ev) ZB_REQUIRES(lock);
  void Run(unsigned int k) ZB_EXCLUDES(lock);
};

// Adds, changes or removes (events 0) the registration of fd with the slot's
// epoll. A number may have been closed and reused behind the pool's back:
// the kernel then dropped the old registration, and MOD falls back to ADD.
int CZBThreadPool::Impl::Register(Slot& s, int fd, uint32_t events, bool fresh) {
  if (events == 0) {
    epoll_ctl(s.epollFd, EPOLL_CTL_DEL, fd, nullptr);  // gone already if it was closed
    return 0;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  // A number the pool does not watch yet is most likely new to the epoll
  // too: ADD first, so a new connection costs one call.
  const int first = fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(s.epollFd, first, fd, &ev) == 0) return 0;
  if (errno != (fresh ? EEXIST : ENOENT)) return -1;
  return epoll_ctl(s.epollFd, fresh ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
}

int CZBThreadPool::Impl::Watch(Entry* e, int fd, uint32_t events) {
  Slot& s = slots[e->slot];
  if (fd == s.eventFd || fd == s.epollFd) return ZB_E_INVALID_ARG;  // the pool's own
  SocketWatch* found = nullptr;
  try {
    found = &s.watches[fd];
    found->entries.push_back(e);
  } catch (const std::bad_alloc&) {
    if (found && found->entries.empty()) s.watches.erase(fd);
    return ZB_E_FAILED;
  }
  SocketWatch& w = *found;
  // Always re-issued, even when the union is unchanged: the number may now
  // stand for a new socket the kernel has never seen in this epoll.
  if (Register(s, fd, w.events | events, w.entries.size() == 1) != 0) {
    w.entries.pop_back();
    if (w.entries.empty()) s.watches.erase(fd);
    return ZB_E_INVALID_ARG;
  }
  w.events |= events;
  e->socket = fd;
  e->events = events;
  return ZB_OK;
}

// New events for the socket the entry watches already: one MOD (an ADD when
// the number was closed and reused behind the pool's back).
int CZBThreadPool::Impl::Rewatch(Entry* e, uint32_t events) {
  Slot& s = slots[e->slot];
  auto it = s.watches.find(e->socket);
  if (it == s.watches.end()) return ZB_E_FAILED;
  SocketWatch& w = it->second;
  uint32_t all = events;
  for (const Entry* other : w.entries)
    if (other != e) all |= other->events;
  if (Register(s, e->socket, all) != 0) {
    Unwatch(e);
    return ZB_E_INVALID_ARG;
  }
  w.events = all;
  e->events = events;
  return ZB_OK;
}

void CZBThreadPool::Impl::Unwatch(Entry* e, bool closing) {
  if (e->socket < 0) return;
  Slot& s = slots[e->slot];
  auto it = s.watches.find(e->socket);
  if (it != s.watches.end()) {
    SocketWatch& w = it->second;
    w.entries.erase(std::remove(w.entries.begin(), w.entries.end(), e), w.entries.end());
    uint32_t events = 0;
    for (const Entry* other : w.entries) events |= other->events;
    if (events != w.events && !(closing && events == 0)) Register(s, e->socket, events);
    w.events = events;
    if (w.entries.empty()) s.watches.erase(it);
  }
  e->socket = -1;
  e->events = 0;
}

// Lock held. Takes what the next pass calls: every member in attach order
// after Wake(), else the queued entries in the order they were queued (their
// sockets in the order the epoll reported them ready, which is the order
// their data came in); then every entry whose time is due, by due time.
// Answering in arrival order lets a client that sent on many connections at
// once get its answers together: sorted by attach order instead, answers
// alternate between clients, and on loopback each client thread is woken
// (on this thread's CPU) for almost every answer.
void CZBThreadPool::Impl::Collect(Slot& s, std::vector<EntryPtr>& batch) {
  batch.clear();
  // Enough room for every candidate, so nothing below can fail half-way.
  batch.reserve(s.members.size() + s.queue.size());
  if (s.all) {
    s.all = false;
    for (auto& m : s.members) {
      if (m.second->removed) continue;
      m.second->queued = true;
      batch.push_back(m.second);
    }
  } else {
    batch.insert(batch.end(), s.queue.begin(), s.queue.end());
  }
  s.queue.clear();
  const Clock::time_point now = Clock::now();
  while (!s.timers.empty() && (*s.timers.begin())->key <= now) {
    Entry* e = *s.timers.begin();
    s.timers.erase(s.timers.begin());
    e->timed = false;
    if (e->queued || e->removed) continue;
    if (e->due > now) {
      Place(s, e);  // its time moved on since it took this place
      continue;
    }
    e->queued = true;
    batch.push_back(e->shared_from_this());
  }
}

unsigned int CZBThreadPool::Impl::Call(Entry* e, unsigned int k) {
  unsigned int wait = ZB_POLL_WAIT_DEFAULT;
  try {
    (e->object->*(e->proc))(nullptr, idBase + k, wait);
  } catch (const std::exception& ex) {
    ZBPrintf("CZBThreadPool(%s): callback threw: %s\n", name.c_str(), ex.what());
  } catch (...) {
    ZBPrintf("CZBThreadPool(%s): callback threw\n", name.c_str());
  }
  return wait;
}

// Lock held: the epoll_wait time-out until the next thing to do.
int CZBThreadPool::Impl::Timeout(const Slot& s) const {
  if (s.all || !s.queue.empty()) return 0;
  if (s.timers.empty()) return -1;
  auto left = (*s.timers.begin())->key - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so the thread does not wake just before the due time.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Lock held: one readiness event of the slot's epoll.
void CZBThreadPool::Impl::Ready(Slot& s, const epoll_event& ev) {
  if (ev.data.fd == s.eventFd) return;
  auto it = s.watches.find(ev.data.fd);
  if (it == s.watches.end()) return;  // unregistered since the wait returned
  // Errors and hang-ups concern every entry on the socket.
  uint32_t mask = (ev.events & (EPOLLERR | EPOLLHUP)) ? ~0u : ev.events;
  for (Entry* e : it->second.entries)
    if (e->events & mask) Queue(e->shared_from_this());
}

void CZBThreadPool::Impl::Run(unsigned int k) {
  t_pool = this;
  t_slot = k;
  ZBSetThreadName(name.c_str());
  Slot& s = slots[k];
  std::vector<EntryPtr> batch;
  std::vector<epoll_event> events(kMaxEvents);
  CZBLockGuard lk(lock);
  while (!stopping) {
    ++t_pass;
    try {
      Collect(s, batch);
    } catch (const std::bad_alloc&) {
      // Nothing was taken: it stays queued or timed for the next try.
    }
    size_t i = 0;
    for (; i < batch.size() && !stopping; ++i) {
      Entry* e = batch[i].get();
      e->queued = false;  // a wake from now on calls it once more
      if (e->removed) continue;
      e->running = true;
      lk.Unlock();
      unsigned int wait = Call(e, k);
      lk.Lock();
      e->running = false;
      if (e->removed)
        Erase(batch[i]);
      else
        Schedule(e, wait);
      if (e->waiters) finished.notify_all();
    }
    // Stopped in the middle of a pass: what was picked runs after a restart.
    for (; i < batch.size(); ++i) {
      batch[i]->queued = false;
      Queue(batch[i]);
    }
    batch.clear();
    if (stopping) break;

    int timeout = Timeout(s);
    s.sleeping = true;
    lk.Unlock();
    int n = epoll_wait(s.epollFd, events.data(), kMaxEvents, timeout);
    lk.Lock();
    s.sleeping = false;
    if (s.signaled) {
      uint64_t value;
      (void)!read(s.eventFd, &value, sizeof(value));
      s.signaled = false;
    }
    for (int j = 0; j < n; ++j) Ready(s, events[j]);
  }
  t_pool = nullptr;
}

CZBThreadPool::CZBThreadPool(unsigned int threads, const char* name, unsigned long long param1, int param2)
    : CZBThreadPool(threads, name, param1, param2, 0) {}

CZBThreadPool::CZBThreadPool(unsigned int threads, const char* name, unsigned long long param1, int param2,
                             unsigned int idBase)
    : m_impl(std::make_unique<Impl>()) {
  (void)param1;
  (void)param2;
  m_impl->name = name ? name : "";
  m_impl->idBase = idBase;
  m_impl->slots.resize(threads ? threads : 1);
  for (Impl::Slot& s : m_impl->slots) {
    s.eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (s.eventFd < 0 || s.epollFd < 0) continue;  // Start reports it
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s.eventFd;
    if (epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.eventFd, &ev) != 0) {
      close(s.epollFd);
      s.epollFd = -1;
    }
  }
}

CZBThreadPool::~CZBThreadPool() {
  Stop();
  for (Impl::Slot& s : m_impl->slots) {
    if (s.epollFd >= 0) close(s.epollFd);
    if (s.eventFd >= 0) close(s.eventFd);
  }
}

int CZBThreadPool::Start() {
  Impl& p = *m_impl;
  if (p.OnPoolThread()) return ZB_E_STATE;
  CZBLockGuard control(p.control);
  {
    CZBLockGuard lk(p.lock);
    if (p.running) return ZB_E_STATE;
    for (const Impl::Slot& s : p.slots)
      if (s.eventFd < 0 || s.epollFd < 0) return ZB_E_FAILED;
  }
  // Threads that were asked to end from inside are still being reaped.
  p.JoinAll();
  {
    CZBLockGuard lk(p.lock);
    p.stopping = false;
    p.running = true;
  }
  try {
    const ZBStartSched sched = ZBStartSchedOf();
    for (unsigned int k = 0; k < p.slots.size(); ++k)
      p.slots[k].thread = std::thread([&p, k, sched] {
        ZBApplyStartSched(sched);
        p.Run(k);
      });
  } catch (const std::system_error&) {
    {
      CZBLockGuard lk(p.lock);
      p.stopping = true;
      p.running = false;
      p.SignalAll();
    }
    p.JoinAll();
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int CZBThreadPool::Stop() {
  Impl& p = *m_impl;
  auto request = [&p] {
    CZBLockGuard lk(p.lock);
    p.stopping = true;
    p.running = false;
    p.SignalAll();
  };
  if (p.OnPoolThread()) {
    request();
    return ZB_OK;
  }
  CZBLockGuard control(p.control);
  request();
  p.JoinAll();
  return ZB_OK;
}

bool CZBThreadPool::IsRunning() const {
  CZBLockGuard lk(m_impl->lock);
  return m_impl->running;
}

int CZBThreadPool::Attach(CZBObject* object, ZBPollProc proc) {
  if (!object || !proc) return ZB_E_INVALID_ARG;
  Impl& p = *m_impl;
  bool running = false;
  {
    CZBLockGuard lk(p.lock);
    if (Impl::EntryPtr e = p.Find(object, proc)) {
      if (!e->removed) return ZB_E_EXISTS;
      // Detached while its last call is still running: keep it, on the same
      // thread, so it never overlaps with itself.
      e->removed = false;
      ++p.live;
      p.Queue(e);
      return ZB_OK;
    }
    try {
      auto e = std::make_shared<Impl::Entry>();
      e->object = object;
      e->proc = proc;
      e->seq = p.nextSeq++;
      for (unsigned int k = 1; k < p.slots.size(); ++k)
        if (p.slots[k].count < p.slots[e->slot].count) e->slot = k;
      Impl::Slot& s = p.slots[e->slot];
      p.entries.emplace(Impl::Key{object, proc}, e);
      try {
        s.members.emplace(e->seq, e);
      } catch (const std::bad_alloc&) {
        p.entries.erase(Impl::Key{object, proc});
        throw;
      }
      ++s.count;
      ++p.live;
      p.Queue(e);
    } catch (const std::bad_alloc&) {
      return ZB_E_FAILED;
    }
    running = p.running;
  }
  // On a pool thread the pool is running, or being stopped on purpose.
  if (!running && !p.OnPoolThread()) {
    int r = Start();
    if (r != ZB_OK && r != ZB_E_STATE) {
      Detach(object, proc);
      return ZB_E_FAILED;
    }
  }
  return ZB_OK;
}

int CZBThreadPool::Detach(CZBObject* object, ZBPollProc proc) {
  Impl& p = *m_impl;
  CZBLockGuard lk(p.lock);
  Impl::EntryPtr e = p.Find(object, proc);
  if (!e || e->removed) return ZB_E_NOT_FOUND;
  e->removed = true;
  --p.live;
  // The owner may close the socket as soon as this returns.
  p.Unwatch(e.get());
  p.Unschedule(e.get());
  if (!e->running) {
    p.Erase(e);
    return ZB_OK;
  }
  if (p.OnPoolThread()) return ZB_OK;
  ++e->waiters;
  lk.Wait(p.finished, [&e] { return !e->running; });
  --e->waiters;
  return ZB_OK;
}

int CZBThreadPool::SetWaitSocket(CZBObject* object, ZBPollProc proc, ZBSOCKET socket, bool read, bool write) {
  Impl& p = *m_impl;
  if (socket != INVALID_SOCKET && socket > static_cast<ZBSOCKET>(INT_MAX)) return ZB_E_INVALID_ARG;
  CZBLockGuard lk(p.lock);
  Impl::EntryPtr e = p.Find(object, proc);
  if (!e || e->removed) return ZB_E_NOT_FOUND;
  const uint32_t events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  int r = ZB_OK;
  if (socket != INVALID_SOCKET && events != 0 && e->socket == static_cast<int>(socket)) {
    r = p.Rewatch(e.get(), events);
  } else {
    p.Unwatch(e.get());
    if (socket != INVALID_SOCKET && events != 0) r = p.Watch(e.get(), static_cast<int>(socket), events);
  }
  // From elsewhere, the owner may have changed what the callback looks at.
  if (!p.OnSlotThread(e->slot)) p.Queue(e);
  return r;
}

int CZBThreadPool::CloseWaitSocket(CZBObject* object, ZBPollProc proc) {
  Impl& p = *m_impl;
  CZBLockGuard lk(p.lock);
  Impl::EntryPtr e = p.Find(object, proc);
  if (!e || e->removed) return ZB_E_NOT_FOUND;
  p.Unwatch(e.get(), true);
  return ZB_OK;
}

void CZBThreadPool::Wake() {
  Impl& p = *m_impl;
  CZBLockGuard lk(p.lock);
  for (Impl::Slot& s : p.slots) {
    s.all = true;
    p.Signal(s);
  }
}

void CZBThreadPool::Wake(CZBObject* object, ZBPollProc proc) {
  Impl& p = *m_impl;
  CZBLockGuard lk(p.lock);
  Impl::EntryPtr e = p.Find(object, proc);
  if (e) p.Queue(e);
}

const char* CZBThreadPool::GetName() const {
  return m_impl->name.c_str();
}

unsigned long long CZBThreadPool::GetPass() {
  return t_pass;
}

unsigned int CZBThreadPool::GetThreadCount() const {
  return static_cast<unsigned int>(m_impl->slots.size());
}

unsigned int CZBThreadPool::GetCount() const {
  CZBLockGuard lk(m_impl->lock);
  return m_impl->live;
}
