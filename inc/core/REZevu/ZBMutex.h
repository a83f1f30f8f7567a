// CZBMutex is the family's recursive mutex with a timed Enter; CZBGuard holds
// one for a scope. Any thread. CZBMutex also meets the standard Lockable
// requirements so it works with std::unique_lock and condition_variable_any.
#pragma once

#include <mutex>

#include "REZevu/ZBDefine.h"

class REZEVU_API CZBMutex {
 public:
  CZBMutex() = default;
  CZBMutex(const CZBMutex&) = delete;
  CZBMutex& operator=(const CZBMutex&) = delete;

  // ms < 0 waits without limit. Returns 0 when held, -2 on timeout.
  int Enter(int ms = -1);
  void Leave();

  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

 private:
  std::recursive_timed_mutex m_mutex;
};

class CZBGuard {
 public:
  explicit CZBGuard(CZBMutex& m) : m_mutex(m) { m_mutex.Enter(); }
  ~CZBGuard() { m_mutex.Leave(); }
  CZBGuard(const CZBGuard&) = delete;
  CZBGuard& operator=(const CZBGuard&) = delete;

 private:
  CZBMutex& m_mutex;
};
