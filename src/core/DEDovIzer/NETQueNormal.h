// INETQueNormal, the paced single-list queue (queue type 4): video goes out
// at the rate the frames report; under congestion the list is trimmed at
// key-type frames, and cleared when it holds more than 30 video frames.
// One producer (Put), one consumer (Get); every operation holds m_mutex.
#pragma once

#include <memory>

#include "NETDataQueue.h"
#include "REZevu/ZBPacketList.h"

class DEDOVIZER_API INETQueNormalList : public INETQueListT<CZBPacketListEx> {};

class DEDOVIZER_API INETQueNormal : public INETQuePaced {
 public:
  INETQueNormal();
  ~INETQueNormal() override;

  // Results as INETQueDelay::Put.
  int Put(CPacket* packet) override;
  // Accepted and ignored.
  int SetDelay(unsigned int delay) override;

 private:
  // The list's head frame; the stream's first rate is adopted from it.
  CPacket* TakeNext() override;
  // Re-anchors on the schedule at a key frame; a new rate restarts pacing.
  void OnDue(CPacket* packet, uint64_t due, uint64_t now) override;

  // All guarded by m_mutex.
  std::unique_ptr<INETQueNormalList> m_list;
  float m_fps = 0.0f;  // rate as last adopted
};
