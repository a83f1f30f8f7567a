// INETQueNormal, the paced single-list queue (queue type 4): video goes out
// at the rate the frames report; under congestion the list is trimmed at
// key-type frames, and cleared when it holds more than 30 video frames.
// One producer (Put), one consumer (Get); every operation holds m_mutex.
#pragma once

#include <memory>

#include "NETDataQueue.h"
#include "REZevu/ZBPacketList.h"

class INETQueNormalList : public INETQueListT<CZBPacketListEx> {};

class INETQueNormal : public INETQuePaced {
 public:
  INETQueNormal();
  ~INETQueNormal() override;

  // Results as INETQueDelay::Put.
  int Put(CPacket* packet) ZB_EXCLUDES(m_mutex) override;
  // Accepted and ignored.
  int SetDelay(unsigned int delay) ZB_EXCLUDES(m_mutex) override;

 private:
  // The list's head frame; the stream's first rate is adopted from it.
  CPacket* TakeNext() ZB_REQUIRES(m_mutex) override;
  // Re-anchors on the schedule at a key frame; a new rate restarts pacing.
  void OnDue(CPacket* packet, uint64_t due, uint64_t now) ZB_REQUIRES(m_mutex) override;

  std::unique_ptr<INETQueNormalList> m_list ZB_GUARDED_BY(m_mutex);
  float m_fps ZB_GUARDED_BY(m_mutex) = 0.0f;  // rate as last adopted
};
