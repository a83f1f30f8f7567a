// The lists behind the exported stream queues: INETPacketQueue holds one GOP
// with its counters and P/discardable limits, INETPacketSimpleQueue one
// byte-counted list. One reference per stored frame. No lock of their own:
// only touched under the owning stream queue's lock.
#pragma once

#include <cstdint>

#include "DEDovIzerDefine.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBList.h"

class INETPacketQueue : public CZBList {
 public:
  INETPacketQueue() : CZBList(10) {}
  ~INETPacketQueue() override { RemoveAll(); }
  INETPacketQueue(const INETPacketQueue&) = delete;
  INETPacketQueue& operator=(const INETPacketQueue&) = delete;

  // 0 stored or dropped by a limit; ZB_E_FAILED null or refused.
  int PutFrame(CPacket* packet);
  // 0 with the head frame (one reference for the caller); ZB_E_FAILED when empty.
  int GetFrame(CPacket*& packet);
  // Empties the list and zeroes the counters; the limits stay.
  void ResetStat();
  // Sets dst's limits from what the consumer took of src.
  static void CalcLimit(const INETPacketQueue& src, INETPacketQueue& dst);

  uint8_t m_firstType = 255;  // first key-type frame's type; 255 = none yet
  uint16_t m_recv = 0;
  uint16_t m_recvP = 0;
  uint16_t m_recvD = 0;
  uint16_t m_used = 0;
  uint16_t m_usedP = 0;
  uint16_t m_usedD = 0;
  uint16_t m_lostP = 0;
  uint16_t m_lostD = 0;
  int16_t m_limitP = -1;  // negative: no limit
  int16_t m_limitD = -1;  // negative: no limit, 0: none

 protected:
  void OnDataFree(void* item) override;

 private:
  int Store(CPacket* packet);
};

class INETPacketSimpleQueue : public CZBList {
 public:
  INETPacketSimpleQueue() : CZBList(10) {}
  ~INETPacketSimpleQueue() override;
  INETPacketSimpleQueue(const INETPacketSimpleQueue&) = delete;
  INETPacketSimpleQueue& operator=(const INETPacketSimpleQueue&) = delete;

  // Removes and releases every frame and waits for a key frame again.
  void Restart();
  // AddRef + append, counting its bytes; ZB_E_FAILED (nothing held) when
  // memory runs out.
  int Store(CPacket* packet);

  uint32_t m_bytes = 0;   // FrameGetSize() of the stored frames
  bool m_waitKey = true;  // ordinary frames refused until a key frame

 protected:
  void OnDataFree(void* item) override;
};
