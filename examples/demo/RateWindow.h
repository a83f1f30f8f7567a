// RateWindow counts events (frames made, frames delivered) over the last two
// seconds, so that a rate follows what happens now instead of a lifetime
// average. Any thread may call it; one lock guards the stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class RateWindow {
 public:
  static const uint64_t kWindowMS = 2000;
  // Stamps kept: 128 events a second fit in the window; more than that
  // reads as 128 a second.
  static const size_t kStamps = 256;

  void Add(uint64_t nowMS) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stamps[m_next] = nowMS;
    m_next = (m_next + 1) % kStamps;
    if (m_used < kStamps) ++m_used;
  }

  // Events per second in the window that ends at nowMS. sinceMS is when
  // counting began (a viewer's start): a younger counter divides by its
  // age, not by the whole window.
  double PerSecond(uint64_t nowMS, uint64_t sinceMS) {
    const uint64_t from = nowMS > kWindowMS ? nowMS - kWindowMS : 0;
    size_t events = 0;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (size_t i = 0; i < m_used; ++i) {
        uint64_t stamp = m_stamps[(m_next + kStamps - 1 - i) % kStamps];
        if (stamp <= from) break;  // newest first: the rest are older still
        if (stamp <= nowMS) ++events;
      }
    }
    uint64_t span = nowMS > sinceMS ? nowMS - sinceMS : 0;
    if (span > kWindowMS) span = kWindowMS;
    // Below a tenth of a second the count says nothing yet.
    if (span < 100) return 0.0;
    return static_cast<double>(events) * 1000.0 / static_cast<double>(span);
  }

 private:
  std::mutex m_lock;
  uint64_t m_stamps[kStamps] = {};  // guarded by m_lock; ring, m_next is the oldest when full
  size_t m_next = 0;                // guarded by m_lock
  size_t m_used = 0;                // guarded by m_lock
};
