// INETQueDelay, the jitter-buffer queue (queue type 2): video is collected
// in chunks of m_delay frames and only a completed chunk can be read, so the
// output lags the input by about one chunk; video goes out at the measured
// frame interval. One producer (Put), one consumer (Get); every operation
// holds m_mutex.
#pragma once

#include <memory>

#include "NETDataQueue.h"
#include "REZevu/ZBPacketList.h"

class DEDOVIZER_API INETQueDelayList : public INETQueListT<CZBPacketList> {};

class DEDOVIZER_API INETQueDelay : public INETQuePaced {
 public:
  INETQueDelay();
  ~INETQueDelay() override;

  // As INETQuePaced::Reset, and restarts the measuring window.
  int Reset() override;
  // 0 stored; ZB_E_INVALID_ARG null; ZB_E_STATE disabled or no key frame
  // yet; ZB_E_FAILED video while waiting for a key-type frame; or the packet
  // list's refusal.
  int Put(CPacket* packet) override;
  // Chunk size in video frames, at least 2.
  int SetDelay(unsigned int delay) override;

 private:
  // The drained chunk's next frame, else the first of the completed one.
  CPacket* TakeNext() override;
  // Re-anchors every window, absorbing lateness.
  void OnDue(CPacket* packet, uint64_t due, uint64_t now) override;
  void Measure(CPacket* packet);

  // All guarded by m_mutex.
  unsigned int m_delay = 20;
  std::unique_ptr<INETQueDelayList> m_fill;   // chunk being filled
  std::unique_ptr<INETQueDelayList> m_next;   // completed chunk waiting
  std::unique_ptr<INETQueDelayList> m_drain;  // chunk being read
  unsigned int m_windows = 0;                 // completed measuring windows
  unsigned int m_winCount = 0;                // video frames in the current window
  uint64_t m_winStart = 0;                    // stamp of the window's first frame; 0: none
  uint64_t m_lastStamp = 0;
};
