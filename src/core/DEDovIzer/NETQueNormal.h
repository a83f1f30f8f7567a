// INETQueNormal, the paced single-list queue (queue type 4): video goes out
// at the rate the frames report; under congestion the list is trimmed at
// key-type frames, and cleared when it holds more than 30 video frames.
// One producer (Put), one consumer (Get); every operation holds m_mutex.
#pragma once

#include <memory>

#include "NETDataQueue.h"
#include "REZevu/ZBPacketList.h"

class DEDOVIZER_API INETQueNormalList : public CZBObject {
 public:
  INETQueNormalList() : m_packets(new CZBPacketListEx(32, 2097152)) {}
  ~INETQueNormalList() override { m_packets->Clear(); }

  std::unique_ptr<CZBPacketListEx> m_packets;
};

class DEDOVIZER_API INETQueNormal : public INETDataQueue {
 public:
  INETQueNormal();
  ~INETQueNormal() override;

  int Reset() override;
  int Clear() override;
  int Enable(bool enable) override;
  // Results as INETQueDelay::Put.
  int Put(CPacket* packet) override;
  // Results as INETQueDelay::Get.
  int Get(CPacket*& packet) override;
  int GetNum(bool videoOnly) override;
  // Accepted and ignored.
  int SetDelay(unsigned int delay) override;

  double GetInterval();

 private:
  void ClearLocked();

  // All guarded by m_mutex.
  bool m_needKey = true;
  std::unique_ptr<INETQueNormalList> m_list;
  float m_fps = 0.0f;          // rate as last adopted
  double m_interval = 0.0;     // ms per video frame; 0: unpaced
  unsigned int m_window = 50;  // frames between re-anchoring points
  unsigned int m_sent = 0;
  uint64_t m_anchor = 0;
};
