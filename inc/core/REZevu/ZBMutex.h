// CZBMutex is the family's recursive mutex with a timed Enter; CZBGuard holds
// one for a scope. Any thread. CZBMutex also meets the standard Lockable
// requirements so it works with std::unique_lock and condition_variable_any.
// Both are annotated for clang's thread-safety analysis: take a CZBMutex
// through CZBGuard (or lock/unlock) so the analysis can follow it.
#pragma once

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
