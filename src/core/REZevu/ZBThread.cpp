/*
 * Runs a body on its own thread and feeds it messages from a locked queue. ThreadStart launches
 * Run, which calls OnThread; ThreadStop sets m_quit, wakes the waiting body and joins it.
 * m_control serialises start and stop, while m_queueLock guards the queue, m_quit and the wake
 * state. A body can wait on the condition variable alone, or in poll on a socket plus an eventfd
 * that posting writes to.
 */
#include "REZevu/ZBThread.h"

#include <pthread.h>
#ifndef _WIN32
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "ZBThreadStart.h"

#ifdef _WIN32
#include "win/ZBPosixPoll_win.h"
#include "win/ZBThreadName_win.h"
#endif

namespace {
// The CZBThread whose body runs on this thread, if any.
thread_local const CZBThread* t_current = nullptr;
// This thread's scheduling before ZBSetThreadBatch marked it.
thread_local ZBStartSched t_unmarked;
}  // namespace

void ZBSetThreadName(const char* name) {
#ifdef _WIN32
  zbwin::NameCurrentThread(name ? name : "");
#else
  // Linux allows 15 characters and a terminator and refuses longer names, so the name is cut to
  // fit.
  char shortName[16] = {};
  if (name) std::strncpy(shortName, name, sizeof(shortName) - 1);
  pthread_setname_np(pthread_self(), shortName);
#endif
}

bool ZBSetThreadBatch() {
#ifdef _WIN32
  return false;
#else
  ZBStartSched before;
  sched_param param{};
  // Once a saved state exists it is kept, so a second call does not record the batch policy as the
  // original.
  if (!t_unmarked.reset) {
    if (pthread_getschedparam(pthread_self(), &before.policy, &param) != 0) return false;
    before.priority = param.sched_priority;
    before.reset = before.policy != SCHED_BATCH;
  }
  // SCHED_BATCH accepts only priority 0.
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) != 0) return false;
  if (before.reset) t_unmarked = before;
  return true;
#endif
}

ZBStartSched ZBStartSchedOf() {
  return t_unmarked;
}

// Undoes a batch policy that the new thread inherited from its starter. The result is ignored: if
// it fails, the thread runs with what it inherited.
void ZBApplyStartSched(const ZBStartSched& sched) {
#ifndef _WIN32
  if (!sched.reset) return;
  sched_param param{};
  param.sched_priority = sched.priority;
  pthread_setschedparam(pthread_self(), sched.policy, &param);
#else
  (void)sched;
#endif
}

CZBThread::CZBThread(const char* name, unsigned long long param1, int param2) : m_name(name ? name : "") {
  (void)param1;
  (void)param2;
}

CZBThread::~CZBThread() {
  if (t_current == this) {
    // Destroyed from its own body: nothing can join it, let it run out.
    m_running.store(false, std::memory_order_release);
    CZBGuard lock(m_control);
    if (m_thread.joinable()) m_thread.detach();
    return;
  }
  ThreadStop();
}

bool CZBThread::IsCurrentThread() const {
  return t_current == this;
}

int CZBThread::ThreadStart() {
  // Tested before taking m_control: ThreadStop holds that lock while joining, so a body waiting
  // for it here would never end.
  if (t_current == this) return ZB_E_STATE;
  CZBGuard control(m_control);
  if (m_running.load(std::memory_order_acquire)) return ZB_E_STATE;
  if (m_thread.joinable()) {
    // The previous body ended (or is ending after a stop from inside): reap
    // it and start from a clean queue.
    m_thread.join();
    CZBLockGuard lock(m_queueLock);
    m_queue.clear();
  }
  {
    CZBLockGuard lock(m_queueLock);
    m_quit = false;
  }
  // Set before the thread exists; set afterwards, it could overwrite the false of a body that had
  // already ended.
  m_running.store(true, std::memory_order_release);
  try {
    // The capture is evaluated on the starting thread. Inside the body, ZBStartSchedOf would read
    // the new thread's own thread_local.
    m_thread = std::thread([this, sched = ZBStartSchedOf()] {
      ZBApplyStartSched(sched);
      Run();
    });
  } catch (const std::system_error&) {
    m_running.store(false, std::memory_order_release);
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int CZBThread::ThreadStop() {
  auto requestQuit = [this] {
    m_running.store(false, std::memory_order_release);
    // Setting m_quit under the lock keeps a waiter from missing it between its check and its
    // sleep.
    CZBLockGuard lock(m_queueLock);
    m_quit = true;
    m_queueCv.notify_all();
    WakeLocked();
  };
  // A body cannot join itself, so it only asks to quit; a later start or stop from another thread
  // joins it.
  if (t_current == this) {
    requestQuit();
    return ZB_OK;
  }
  CZBGuard control(m_control);
  if (!m_thread.joinable()) return ZB_OK;
  requestQuit();
  m_thread.join();
  CZBLockGuard lock(m_queueLock);
  m_queue.clear();
  return ZB_OK;
}

// An exception leaving a std::thread would terminate the process, so it is logged and ends only
// this body.
void CZBThread::Run() {
  t_current = this;
  ZBSetThreadName(m_name.c_str());
  try {
    OnThread();
  } catch (const std::exception& e) {
    ZBPrintf("CZBThread(%s): body ended by exception: %s\n", m_name.c_str(), e.what());
  } catch (...) {
    ZBPrintf("CZBThread(%s): body ended by exception\n", m_name.c_str());
  }
  m_running.store(false, std::memory_order_release);
  t_current = nullptr;
}

// Quit also returns ZB_OK, with ZB_MSG_QUIT as the id, so the body has to check the id. A wait of
// 0 only looks.
int CZBThread::GetMessageW(CZBMessageT& message, unsigned int waitMs) {
  CZBLockGuard lock(m_queueLock);
  // Called by the wait with the lock held, which the analysis cannot see.
  auto ready = [this]() ZB_NO_THREAD_SAFETY_ANALYSIS { return m_quit || !m_queue.empty(); };
  if (waitMs == ZB_WAIT_INFINITE) {
    lock.Wait(m_queueCv, ready);
  } else if (!lock.WaitFor(m_queueCv, std::chrono::milliseconds(waitMs), ready)) {
    return ZB_E_TIMEOUT;
  }
  TakeLocked(message);
  return ZB_OK;
}

// Returns ZB_OK for a message or quit, 1 when the socket has an event and ZB_E_TIMEOUT when time
// runs out. The socket is not read here.
int CZBThread::GetMessageW(CZBMessageT& message, unsigned int waitMs, ZBSOCKET socket) {
  if (socket == INVALID_SOCKET || socket > static_cast<ZBSOCKET>(INT_MAX)) return ZB_E_INVALID_ARG;
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
  CZBLockGuard lock(m_queueLock);
  // Created on first use and kept for later calls; WakeHandle closes it.
  if (m_wake.fd < 0) {
    m_wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake.fd < 0) return ZB_E_FAILED;
  }
  pollfd fds[2] = {{m_wake.fd, POLLIN, 0}, {static_cast<int>(socket), POLLIN, 0}};
  for (;;) {
    if (m_quit || !m_queue.empty()) {
      TakeLocked(message);
      return ZB_OK;
    }
    int timeout = -1;
    if (waitMs != ZB_WAIT_INFINITE) {
      // Rounded up, so 0.4 ms left polls for 1 ms and not 0; a deadline already passed gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      timeout = static_cast<int>(std::max<decltype(left)>(0, std::min<decltype(left)>(left, INT_MAX)));
    }
    // Set before unlocking: a post that falls between the unlock and poll then writes the eventfd,
    // and poll returns at once.
    m_polling = true;
    lock.Unlock();
    int n = poll(fds, 2, timeout);
    // Saved at once, since taking the lock may change errno.
    int error = errno;
    lock.Lock();
    m_polling = false;
    // Reading resets the eventfd; left set, it would end the next poll immediately.
    if (m_signaled) {
      uint64_t value;
      (void)!read(m_wake.fd, &value, sizeof(value));
      m_signaled = false;
    }
    // Messages go before the socket, whose pending input still shows in the next call's poll.
    if (m_quit || !m_queue.empty()) continue;
    if (n < 0 && error != EINTR) return ZB_E_FAILED;
    // Errors and hang-ups count as ready too, so the caller meets them in its own socket call.
    if (n > 0 && fds[1].revents != 0) return 1;
    if (timeout == 0 || (n == 0 && timeout > 0 && Clock::now() >= end)) return ZB_E_TIMEOUT;
    // Interrupted, or woken for a message another taker got first: go on.
  }
}

// Lock held, and either m_quit set or the queue not empty. Quit goes before queued messages and is
// not used up: later calls get it again until ThreadStart resets it.
void CZBThread::TakeLocked(CZBMessageT& message) {
  if (m_quit) {
    message = CZBMessageT();
    message.id = ZB_MSG_QUIT;
    return;
  }
  message = m_queue.front();
  m_queue.pop_front();
}

void CZBThread::WakeLocked() {
  // One write is enough per sleep, and a body outside poll checks the queue before it sleeps.
  if (!m_polling || m_signaled || m_wake.fd < 0) return;
  const uint64_t one = 1;
  if (write(m_wake.fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) m_signaled = true;
}

CZBThread::WakeHandle::~WakeHandle() {
  if (fd >= 0) close(fd);
}

// Does not need a running thread: messages posted before the first start wait in the queue.
int CZBThread::ZBPostMessage(unsigned int id, uintptr_t wParam, uintptr_t lParam, void* data) {
  try {
    CZBLockGuard lock(m_queueLock);
    m_queue.push_back(CZBMessageT{id, wParam, lParam, data});
    m_queueCv.notify_one();
    WakeLocked();
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

size_t CZBThread::GetMessageCount() const {
  CZBLockGuard lock(m_queueLock);
  return m_queue.size();
}
