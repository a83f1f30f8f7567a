// INETQueDelay, the jitter-buffer queue (queue type 2): video is collected
// in chunks of m_delay frames and only a completed chunk can be read, so the
// output lags the input by about one chunk; video goes out at the measured
// frame interval. One producer (Put), one consumer (Get); every operation
// holds m_mutex.
#pragma once

#include <memory>

#include "NETDataQueue.h"
#include "REZevu/ZBPacketList.h"

class DEDOVIZER_API INETQueDelayList : public CZBObject {
 public:
  INETQueDelayList() : m_packets(new CZBPacketList(32, 2097152)) {}
  ~INETQueDelayList() override { m_packets->Clear(); }

  std::unique_ptr<CZBPacketList> m_packets;
};

class DEDOVIZER_API INETQueDelay : public INETDataQueue {
 public:
  INETQueDelay();
  ~INETQueDelay() override;

  int Reset() override;
  int Clear() override;
  int Enable(bool enable) override;
  // 0 stored; ZB_E_INVALID_ARG null; ZB_E_STATE disabled or no key frame
  // yet; ZB_E_FAILED video while waiting for a key-type frame; or the packet
  // list's refusal.
  int Put(CPacket* packet) override;
  // 0 with a frame; ZB_E_STATE disabled; ZB_E_EMPTY nothing readable;
  // ZB_E_FAILED the frame is not yet due.
  int Get(CPacket*& packet) override;
  int GetNum(bool videoOnly) override;
  // Chunk size in video frames, at least 2.
  int SetDelay(unsigned int delay) override;

  double GetInterval();

 private:
  void Measure(CPacket* packet);
  void ClearLocked();

  // All guarded by m_mutex.
  unsigned int m_delay = 20;
  bool m_needKey = true;
  std::unique_ptr<INETQueDelayList> m_fill;   // chunk being filled
  std::unique_ptr<INETQueDelayList> m_next;   // completed chunk waiting
  std::unique_ptr<INETQueDelayList> m_drain;  // chunk being read
  double m_interval = 0.0;                    // ms per video frame; 0: unpaced
  unsigned int m_window = 50;
  unsigned int m_windows = 0;
  unsigned int m_winCount = 0;
  uint64_t m_winStart = 0;
  uint64_t m_lastStamp = 0;
  unsigned int m_sent = 0;
  uint64_t m_anchor = 0;
};
