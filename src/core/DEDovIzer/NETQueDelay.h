// INETQueDelay, the jitter-buffer queue (queue type 2): video is collected
// in chunks of m_delay frames and only a completed chunk can be read, so the
// output lags the input by about one chunk; video goes out at the measured
// frame interval. One producer (Put), one consumer (Get); every operation
// holds m_mutex.
#pragma once

#include <memory>

#include "NETDataQueue.h"
#include "REZevu/ZBPacketList.h"

class INETQueDelayList : public INETQueListT<CZBPacketList> {};

class INETQueDelay : public INETQuePaced {
 public:
  INETQueDelay();
  ~INETQueDelay() override;

  // As INETQuePaced::Reset, and restarts the measuring window.
  int Reset() ZB_EXCLUDES(m_mutex) override;
  // 0 stored; ZB_E_INVALID_ARG null; ZB_E_STATE disabled or no key frame
  // yet; ZB_E_FAILED video while waiting for a key-type frame; or the packet
  // list's refusal.
  int Put(CPacket* packet) ZB_EXCLUDES(m_mutex) override;
  // Chunk size in video frames, at least 2.
  int SetDelay(unsigned int delay) ZB_EXCLUDES(m_mutex) override;

 protected:
  // A hand-out that reaches the window re-anchors at the time.
  bool DueNeedsTime() const ZB_REQUIRES(m_mutex) override { return m_sent + 1 >= m_window; }

 private:
  // The drained chunk's next frame, else the first of the completed one.
  CPacket* TakeNext() ZB_REQUIRES(m_mutex) override;
  // Re-anchors every window, absorbing lateness.
  void OnDue(CPacket* packet, uint64_t due, uint64_t now) ZB_REQUIRES(m_mutex) override;
  void Measure(CPacket* packet) ZB_REQUIRES(m_mutex);

  unsigned int m_delay ZB_GUARDED_BY(m_mutex) = 20;
  // The chunks' pointers; the lists behind them are held by the base (Hold)
  // and touched under m_mutex too.
  std::unique_ptr<INETQueDelayList> m_fill ZB_GUARDED_BY(m_mutex);   // chunk being filled
  std::unique_ptr<INETQueDelayList> m_next ZB_GUARDED_BY(m_mutex);   // completed chunk waiting
  std::unique_ptr<INETQueDelayList> m_drain ZB_GUARDED_BY(m_mutex);  // chunk being read
  unsigned int m_windows ZB_GUARDED_BY(m_mutex) = 0;                 // completed measuring windows
  unsigned int m_winCount ZB_GUARDED_BY(m_mutex) = 0;                // video frames in the current window
  uint64_t m_winStart ZB_GUARDED_BY(m_mutex) = 0;  // stamp of the window's first frame; 0: none
  uint64_t m_lastStamp ZB_GUARDED_BY(m_mutex) = 0;
};
