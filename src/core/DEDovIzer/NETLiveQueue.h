// The live queues: the GOP being received (m_cur) and the one before it
// (m_prev, drained first). INETLiveQueueT holds what both kinds share; its
// list type brings the put rules. INETLiveQueue (queue types 0 and 1) drops
// by backlog with type 0 and paces video by frame time with type 1. One
// producer (Put), one consumer (Get); every operation holds m_mutex.
#pragma once

#include <memory>

#include "NETDataQueue.h"
#include "NETPacketList.h"

template <class List>
class INETLiveQueueT : public INETDataQueue {
 public:
  // Releases every frame, then the lists.
  ~INETLiveQueueT() override;

  // Forgets the key frame and empties both lists: video waits for a new one.
  int Reset() ZB_EXCLUDES(m_mutex) override;
  // A change empties both lists; enabling hands out the latest key frame first.
  int Enable(bool enable) ZB_EXCLUDES(m_mutex) override;
  // 0 stored; ZB_E_INVALID_ARG null; ZB_E_STATE refused or dropped.
  int Put(CPacket* packet) ZB_EXCLUDES(m_mutex) override;
  // 0 with a frame; ZB_E_FAILED with null when nothing is due.
  int Get(CPacket*& packet) ZB_EXCLUDES(m_mutex) override;
  int GetNum(bool videoOnly) ZB_EXCLUDES(m_mutex) override;

 protected:
  explicit INETLiveQueueT(unsigned int type);

  std::unique_ptr<List> m_cur ZB_GUARDED_BY(m_mutex);
  std::unique_ptr<List> m_prev ZB_GUARDED_BY(m_mutex);

 private:
  // Empties both lists, drops the pending frame and the pacing anchor.
  void Restart() ZB_REQUIRES(m_mutex);
  int NewGop(CPacket* packet) ZB_REQUIRES(m_mutex);
  // Delivers the pending frame now or leaves it pending (type 1 pacing).
  int Pace(CPacket*& packet) ZB_REQUIRES(m_mutex);
};

// Built once, in the library.
extern template class INETLiveQueueT<INETPacketList>;
extern template class INETLiveQueueT<INETPacketListWifi>;

class INETLiveQueue : public INETLiveQueueT<INETPacketList> {
 public:
  explicit INETLiveQueue(unsigned int type);

  // Statistics line of both lists through ZBPrintf.
  void DumpStat() ZB_EXCLUDES(m_mutex);
};
