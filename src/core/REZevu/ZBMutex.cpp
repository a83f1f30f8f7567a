/*
 * Wraps a timed lock: a negative wait blocks until locked, zero tries once.
 */
#include "REZevu/ZBMutex.h"

#include <chrono>

#include "REZevu/ZBError.h"

int CZBMutex::Enter(int ms) {
  if (ms < 0) {
    m_mutex.lock();
    return ZB_OK;
  }
  return m_mutex.try_lock_for(std::chrono::milliseconds(ms)) ? ZB_OK : ZB_E_TIMEOUT;
}

void CZBMutex::Leave() { m_mutex.unlock(); }
