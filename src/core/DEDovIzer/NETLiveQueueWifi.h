// INETLiveQueueWifi, the live queue for wireless links (queue type 3): the
// two-GOP structure of the live queue, but it never drops ordinary video
// for backlog; it drops discardable frames by a host-set drop level and
// reports a queue score. One producer (Put), one consumer (Get); every
// operation holds m_mutex.
#pragma once

#include "NETDataQueue.h"
#include "NETPacketList.h"

class DEDOVIZER_API INETPacketListWifi : public INETGopList {
 public:
  INETPacketListWifi() : INETGopList(0) {}

  // Stores packet; drops only discardable frames, by m_dropLevel.
  // 0, ZB_E_INVALID_ARG, ZB_E_STATE.
  int PutFrame(CPacket* packet, INETPacketListWifi* other);
  // As INETGopList::ResetStat, and clears m_dCount and m_qstate_cnt;
  // m_dropLevel stays.
  void ResetStat();

  int32_t m_dropLevel = 0;
  uint32_t m_dCount = 0;  // discardable frames since the last frame of type 0, 1 or 9
  int32_t m_qstate_cnt[4] = {};
};

class DEDOVIZER_API INETLiveQueueWifi : public INETDataQueue {
 public:
  INETLiveQueueWifi();
  ~INETLiveQueueWifi() override;

  int Reset() override;
  int Enable(bool enable) override;
  int Put(CPacket* packet) override;
  int Get(CPacket*& packet) override;
  int GetNum(bool videoOnly) override;
  // 30, 50, 55, 65, 75 or 85 at the second and ninth video frame of the
  // current GOP; ZB_E_FAILED at any other time.
  int GetQState() override;
  int SetDropLevel(int level) override;
  int GetDropLevel() override;

 private:
  int NewGop(CPacket* packet);

  INETPacketListWifi* m_cur;   // guarded by m_mutex; owned
  INETPacketListWifi* m_prev;  // guarded by m_mutex; owned
};
