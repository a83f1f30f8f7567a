// CNETBitRate measures the recent data rate of one traffic flow: callers
// report bytes with Update and read bits per second over a sliding window
// with GetRate. Any thread may call any operation; each holds the meter's lock.
#pragma once

#include <cstdint>
#include <list>

#include "DEDovIzerDefine.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"

class DEDOVIZER_API CNETBitRate : public CZBObject {
 public:
  // Slice and window in milliseconds; the low 16 bits are kept as given.
  CNETBitRate(unsigned int slice = 10, unsigned int window = 1000);
  // Copies are deep: the copy gets its own records and its own lock (and
  // starts empty if memory for the records runs out).
  CNETBitRate(const CNETBitRate& other);
  CNETBitRate& operator=(const CNETBitRate& other);
  ~CNETBitRate() override;

  // Forgets all bytes; the slice and window lengths stay.
  void Reset();
  // Slice length, at least 10 ms. Returns 0.
  int SetTimeSlc(unsigned int ms);
  // Window length, at least 1000 ms. Returns 0.
  int SetTimeWin(unsigned int ms);
  // Adds bytes at time (ms, 0 = now). Returns 0.
  int Update(unsigned int bytes, unsigned int time);
  // Bits per second from the oldest record in the window to time (0 = now).
  unsigned int GetRate(unsigned int time);

 private:
  // All bytes reported within one slice.
  struct Slice {
    uint32_t bytes;
    uint32_t start;  // ms, low 32 bits of the clock
  };

  // Moves records that left the window from the active to the spare list.
  void Expire(uint32_t now) ZB_REQUIRES(m_lock);

  mutable CZBMutex m_lock;
  uint16_t m_slice ZB_GUARDED_BY(m_lock);
  uint16_t m_window ZB_GUARDED_BY(m_lock);
  std::list<Slice> m_active ZB_GUARDED_BY(m_lock);  // oldest first
  std::list<Slice> m_spare ZB_GUARDED_BY(m_lock);   // records kept for reuse
  uint64_t m_total ZB_GUARDED_BY(m_lock) = 0;       // bytes on m_active
};
