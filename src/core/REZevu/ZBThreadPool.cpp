#include "REZevu/ZBThreadPool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"

namespace {
// The pool whose thread this is (its Impl), if any.
thread_local const void* t_pool = nullptr;
thread_local unsigned int t_slot = 0;  // its index in that pool
}  // namespace

struct CZBThreadPool::Impl {
  struct Entry {
    CZBObject* object = nullptr;
    ZBPollProc proc = nullptr;
    unsigned int slot = 0;  // the thread that runs it
    int socket = -1;        // registered wait socket, -1 for none
    short events = 0;
    bool removed = false;  // detached: never called again
    bool running = false;  // inside its call right now
  };
  typedef std::shared_ptr<Entry> EntryPtr;

  struct Slot {
    int eventFd = -1;  // written by Wake, watched by the thread's poll
    std::thread thread;
    unsigned int count = 0;  // entries owned, removed ones until erased
  };

  std::string name;
  unsigned int idBase = 0;

  std::mutex control;  // serialises Start and Stop; guards the std::threads

  mutable std::mutex lock;           // guards everything below
  std::condition_variable finished;  // a callback call ended
  std::vector<EntryPtr> entries;     // attach order
  std::vector<Slot> slots;           // fixed at construction
  bool running = false;
  bool stopping = false;

  bool OnPoolThread() const { return t_pool == this; }
  bool OnSlotThread(unsigned int k) const { return t_pool == this && t_slot == k; }

  void WakeSlot(unsigned int k) {
    const uint64_t one = 1;
    if (slots[k].eventFd >= 0) (void)!write(slots[k].eventFd, &one, sizeof(one));
  }
  void WakeAll() {
    for (unsigned int k = 0; k < slots.size(); ++k) WakeSlot(k);
  }

  EntryPtr Find(CZBObject* object, ZBPollProc proc) const {
    for (const EntryPtr& e : entries)
      if (e->object == object && e->proc == proc) return e;
    return nullptr;
  }
  // Lock held.
  void Erase(const EntryPtr& e) {
    auto it = std::find(entries.begin(), entries.end(), e);
    if (it == entries.end()) return;
    entries.erase(it);
    --slots[e->slot].count;
  }

  void JoinAll() {
    for (Slot& s : slots)
      if (s.thread.joinable()) s.thread.join();
  }

  void Run(unsigned int k);
  int Call(const EntryPtr& e, unsigned int k);
};

int CZBThreadPool::Impl::Call(const EntryPtr& e, unsigned int k) {
  unsigned int wait = ZB_POLL_WAIT_DEFAULT;
  try {
    (e->object->*(e->proc))(nullptr, idBase + k, wait);
  } catch (const std::exception& ex) {
    ZBPrintf("CZBThreadPool(%s): callback threw: %s\n", name.c_str(), ex.what());
  } catch (...) {
    ZBPrintf("CZBThreadPool(%s): callback threw\n", name.c_str());
  }
  return static_cast<int>(std::min<unsigned int>(wait, INT_MAX));
}

void CZBThreadPool::Impl::Run(unsigned int k) {
  t_pool = this;
  t_slot = k;
  ZBSetThreadName(name.c_str());
  std::vector<EntryPtr> batch;
  std::vector<EntryPtr> watched;  // entry of each pollfd after the first
  std::vector<pollfd> fds;
  std::unique_lock<std::mutex> lk(lock);
  while (!stopping) {
    batch.clear();
    for (const EntryPtr& e : entries)
      if (e->slot == k && !e->removed) batch.push_back(e);

    int sleepMs = -1;  // no callbacks: sleep until woken
    for (const EntryPtr& e : batch) {
      if (stopping) break;
      if (e->removed) continue;
      e->running = true;
      lk.unlock();
      int wait = Call(e, k);
      lk.lock();
      e->running = false;
      if (e->removed) Erase(e);
      finished.notify_all();
      sleepMs = sleepMs < 0 ? wait : std::min(sleepMs, wait);
    }
    if (stopping) break;

    fds.clear();
    watched.clear();
    fds.push_back(pollfd{slots[k].eventFd, POLLIN, 0});
    for (const EntryPtr& e : entries) {
      if (e->slot != k || e->removed || e->socket < 0) continue;
      fds.push_back(pollfd{e->socket, e->events, 0});
      watched.push_back(e);
    }
    lk.unlock();

    int n = poll(fds.data(), fds.size(), sleepMs);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value;
      (void)!read(fds[0].fd, &value, sizeof(value));
    }

    lk.lock();
    if (n > 0) {
      // A socket closed without being unregistered would make every poll
      // return at once: drop its registration.
      for (size_t i = 1; i < fds.size(); ++i) {
        const EntryPtr& e = watched[i - 1];
        if ((fds[i].revents & POLLNVAL) && e->socket == fds[i].fd) {
          e->socket = -1;
          e->events = 0;
        }
      }
    }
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
  for (Impl::Slot& s : m_impl->slots) s.eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CZBThreadPool::~CZBThreadPool() {
  Stop();
  for (Impl::Slot& s : m_impl->slots)
    if (s.eventFd >= 0) close(s.eventFd);
}

int CZBThreadPool::Start() {
  Impl& p = *m_impl;
  if (p.OnPoolThread()) return ZB_E_STATE;
  std::lock_guard<std::mutex> control(p.control);
  {
    std::lock_guard<std::mutex> lk(p.lock);
    if (p.running) return ZB_E_STATE;
    for (const Impl::Slot& s : p.slots)
      if (s.eventFd < 0) return ZB_E_FAILED;
  }
  // Threads that were asked to end from inside are still being reaped.
  p.JoinAll();
  {
    std::lock_guard<std::mutex> lk(p.lock);
    p.stopping = false;
    p.running = true;
  }
  try {
    for (unsigned int k = 0; k < p.slots.size(); ++k) p.slots[k].thread = std::thread(&Impl::Run, &p, k);
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lk(p.lock);
      p.stopping = true;
      p.running = false;
    }
    p.WakeAll();
    p.JoinAll();
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int CZBThreadPool::Stop() {
  Impl& p = *m_impl;
  auto request = [&p] {
    std::lock_guard<std::mutex> lk(p.lock);
    p.stopping = true;
    p.running = false;
  };
  if (p.OnPoolThread()) {
    request();
    p.WakeAll();
    return ZB_OK;
  }
  std::lock_guard<std::mutex> control(p.control);
  request();
  p.WakeAll();
  p.JoinAll();
  return ZB_OK;
}

bool CZBThreadPool::IsRunning() const {
  std::lock_guard<std::mutex> lk(m_impl->lock);
  return m_impl->running;
}

int CZBThreadPool::Attach(CZBObject* object, ZBPollProc proc) {
  if (!object || !proc) return ZB_E_INVALID_ARG;
  Impl& p = *m_impl;
  unsigned int slot = 0;
  bool running = false;
  {
    std::lock_guard<std::mutex> lk(p.lock);
    if (Impl::EntryPtr e = p.Find(object, proc)) {
      if (!e->removed) return ZB_E_EXISTS;
      // Detached while its last call is still running: keep it, on the same
      // thread, so it never overlaps with itself.
      e->removed = false;
      return ZB_OK;
    }
    try {
      auto e = std::make_shared<Impl::Entry>();
      e->object = object;
      e->proc = proc;
      for (unsigned int k = 1; k < p.slots.size(); ++k)
        if (p.slots[k].count < p.slots[e->slot].count) e->slot = k;
      p.entries.push_back(e);
      ++p.slots[e->slot].count;
      slot = e->slot;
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
  p.WakeSlot(slot);
  return ZB_OK;
}

int CZBThreadPool::Detach(CZBObject* object, ZBPollProc proc) {
  Impl& p = *m_impl;
  std::unique_lock<std::mutex> lk(p.lock);
  Impl::EntryPtr e = p.Find(object, proc);
  if (!e || e->removed) return ZB_E_NOT_FOUND;
  e->removed = true;
  if (!e->running) {
    p.Erase(e);
    // Its thread rebuilds its poll set without the entry's socket.
    p.WakeSlot(e->slot);
    return ZB_OK;
  }
  if (p.OnPoolThread()) return ZB_OK;
  p.finished.wait(lk, [&e] { return !e->running; });
  return ZB_OK;
}

int CZBThreadPool::SetWaitSocket(CZBObject* object, ZBPollProc proc, ZBSOCKET socket, bool read, bool write) {
  Impl& p = *m_impl;
  if (socket != INVALID_SOCKET && socket > static_cast<ZBSOCKET>(INT_MAX)) return ZB_E_INVALID_ARG;
  std::lock_guard<std::mutex> lk(p.lock);
  Impl::EntryPtr e = p.Find(object, proc);
  if (!e || e->removed) return ZB_E_NOT_FOUND;
  if (socket == INVALID_SOCKET || (!read && !write)) {
    e->socket = -1;
    e->events = 0;
  } else {
    e->socket = static_cast<int>(socket);
    e->events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  }
  // On the entry's own thread the poll set is built after this call anyway.
  if (!p.OnSlotThread(e->slot)) p.WakeSlot(e->slot);
  return ZB_OK;
}

void CZBThreadPool::Wake() {
  m_impl->WakeAll();
}

const char* CZBThreadPool::GetName() const {
  return m_impl->name.c_str();
}

unsigned int CZBThreadPool::GetThreadCount() const {
  return static_cast<unsigned int>(m_impl->slots.size());
}

unsigned int CZBThreadPool::GetCount() const {
  std::lock_guard<std::mutex> lk(m_impl->lock);
  unsigned int n = 0;
  for (const Impl::EntryPtr& e : m_impl->entries)
    if (!e->removed) ++n;
  return n;
}
