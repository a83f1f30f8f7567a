// INETLiveQueueWifi, the live queue for wireless links (queue type 3): the
// two-GOP live queue with type 0, but its lists never drop ordinary video
// for backlog; they drop discardable frames by a host-set drop level, and
// the queue reports a score. One producer (Put), one consumer (Get); every
// operation holds m_mutex.
#pragma once

#include "NETLiveQueue.h"
#include "NETPacketList.h"

class INETLiveQueueWifi : public INETLiveQueueT<INETPacketListWifi> {
 public:
  INETLiveQueueWifi();

  // 30, 50, 55, 65, 75 or 85 at the second and ninth video frame of the
  // current GOP; ZB_E_FAILED at any other time.
  int GetQState() ZB_EXCLUDES(m_mutex) override;
  int SetDropLevel(int level) ZB_EXCLUDES(m_mutex) override;
  int GetDropLevel() ZB_EXCLUDES(m_mutex) override;
};
