// INETLiveQueue, the live queue (queue types 0 and 1): the GOP being
// received (m_cur) and the one before it (m_prev, drained first). Type 0
// drops frames by backlog and hands frames out at once; type 1 never drops
// and paces video by frame time. One producer (Put), one consumer (Get);
// every operation holds m_mutex.
#pragma once

#include "NETDataQueue.h"
#include "NETPacketList.h"

class DEDOVIZER_API INETLiveQueue : public INETDataQueue {
 public:
  explicit INETLiveQueue(unsigned int type);
  ~INETLiveQueue() override;

  int Reset() override;
  int Enable(bool enable) override;
  // 0 stored; ZB_E_INVALID_ARG null; ZB_E_STATE refused or dropped.
  int Put(CPacket* packet) override;
  // 0 with a frame; ZB_E_FAILED with null when nothing is due.
  int Get(CPacket*& packet) override;
  int GetNum(bool videoOnly) override;

  // Statistics line of both lists through ZBPrintf.
  void DumpStat();

 protected:
  // Delivers the pending frame now or leaves it pending (type 1 pacing).
  int Pace(CPacket*& packet);

  INETPacketList* m_cur;   // guarded by m_mutex; owned
  INETPacketList* m_prev;  // guarded by m_mutex; owned

 private:
  int NewGop(CPacket* packet);
};

// The part of Get shared by the live queue kinds: takes the next frame of the
// older GOP, resetting it once exhausted, then of the current one.
template <class List>
CPacket* INETLiveTake(List* cur, List* prev, uint64_t& baseMS) {
  CPacket* packet = nullptr;
  if (prev->GetFrame(packet) == 0) return packet;
  if (prev->Received() > 0) {
    if (prev->m_dropP) baseMS = 0;
    prev->ResetStat();
  }
  cur->GetFrame(packet);
  return packet;
}
