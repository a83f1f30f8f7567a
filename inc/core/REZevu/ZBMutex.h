// CZBMutex is the family's recursive mutex with a timed Enter; CZBGuard holds
// one for a scope. Any thread. CZBMutex also meets the standard Lockable
// requirements so it works with std::unique_lock and condition_variable_any.
// CZBLock is the plain, non-recursive kind for the library's own short locks
// that are never re-entered; CZBLockGuard holds one for a scope. All are
// annotated for clang's thread-safety analysis: take a lock through its
// guard (or lock/unlock) so the analysis can follow it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBThreadSafety.h"

class REZEVU_API ZB_CAPABILITY("mutex") CZBMutex {
 public:
  CZBMutex() = default;
  CZBMutex(const CZBMutex&) = delete;
  CZBMutex& operator=(const CZBMutex&) = delete;

  // ms < 0 waits without limit. Returns 0 when held, ZB_E_TIMEOUT on timeout.
  // The wrappers are where the lock is taken; the analysis cannot see into
  // the standard mutex they wrap.
  int Enter(int ms = -1) ZB_TRY_ACQUIRE(0) ZB_NO_THREAD_SAFETY_ANALYSIS;
  void Leave() ZB_RELEASE() ZB_NO_THREAD_SAFETY_ANALYSIS;

  void lock() ZB_ACQUIRE() ZB_NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }
  void unlock() ZB_RELEASE() ZB_NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }
  bool try_lock() ZB_TRY_ACQUIRE(true) ZB_NO_THREAD_SAFETY_ANALYSIS { return m_mutex.try_lock(); }

 private:
  std::recursive_timed_mutex m_mutex;
};

class ZB_SCOPED_CAPABILITY CZBGuard {
 public:
  explicit CZBGuard(CZBMutex& m) ZB_ACQUIRE(m) : m_mutex(m) { m_mutex.lock(); }
  ~CZBGuard() ZB_RELEASE() { m_mutex.unlock(); }
  CZBGuard(const CZBGuard&) = delete;
  CZBGuard& operator=(const CZBGuard&) = delete;

 private:
  CZBMutex& m_mutex;
};

// A non-recursive mutex (std::mutex underneath, no timed Enter). Taking it
// again on the thread that holds it is a deadlock, so a re-entry that a
// recursive mutex would hide shows up at once (and -Wthread-safety reports
// it where it can see it). Cheaper than CZBMutex and usable with a plain
// std::condition_variable through CZBLockGuard::Wait. Any thread.
class REZEVU_API ZB_CAPABILITY("mutex") CZBLock {
 public:
  CZBLock() = default;
  CZBLock(const CZBLock&) = delete;
  CZBLock& operator=(const CZBLock&) = delete;

  void lock() ZB_ACQUIRE() ZB_NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }
  void unlock() ZB_RELEASE() ZB_NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }
  bool try_lock() ZB_TRY_ACQUIRE(true) ZB_NO_THREAD_SAFETY_ANALYSIS { return m_mutex.try_lock(); }

 private:
  friend class CZBLockGuard;
  std::mutex m_mutex;
};

// Holds a CZBLock for a scope. Unlock and Lock let it go and take it again
// inside the scope (a call made without the lock); the destructor releases it
// only when held.
class ZB_SCOPED_CAPABILITY CZBLockGuard {
 public:
  explicit CZBLockGuard(CZBLock& m) ZB_ACQUIRE(m) : m_lock(m) { m_lock.lock(); }
  ~CZBLockGuard() ZB_RELEASE() {
    if (m_held) m_lock.unlock();
  }
  CZBLockGuard(const CZBLockGuard&) = delete;
  CZBLockGuard& operator=(const CZBLockGuard&) = delete;

  void Unlock() ZB_RELEASE() {
    m_held = false;
    m_lock.unlock();
  }
  void Lock() ZB_ACQUIRE() {
    m_lock.lock();
    m_held = true;
  }

  // Lock held: waits on cv until done() is true, letting the lock go while
  // it waits; holds it again on return.
  template <class Done>
  void Wait(std::condition_variable& cv, Done done) ZB_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lk(m_lock.m_mutex, std::adopt_lock);
    cv.wait(lk, done);
    lk.release();
  }
  // As Wait, for at most ms; done()'s value at the end (false: timed out).
  template <class Done>
  bool WaitFor(std::condition_variable& cv, std::chrono::milliseconds ms,
               Done done) ZB_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lk(m_lock.m_mutex, std::adopt_lock);
    const bool r = cv.wait_for(lk, ms, done);
    lk.release();
    return r;
  }

 private:
  CZBLock& m_lock;
  bool m_held = true;
};
