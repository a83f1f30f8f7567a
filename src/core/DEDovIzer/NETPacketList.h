// The GOP lists of the live queues. INETGopList holds the frames of one GOP
// in arrival order (one reference each) with the sixteen 16-bit counters,
// the drop modes and the put steps both live queue kinds share;
// INETPacketList adds the backlog rules and GOP-free mode of the ordinary
// live queue, INETPacketListWifi the drop levels and score counters of the
// wireless one. No lock of their own: only touched under the owning queue's
// m_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "NETDataQueue.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBObject.h"

// Index of the counter arrays.
enum {
  INET_PACKET_T = 0,  // all video frames
  INET_PACKET_N = 1,  // video frames that are not discardable
  INET_PACKET_D = 2,  // discardable frames
  INET_PACKET_MAX = 4
};

// Frame pointers in arrival order, in a ring that keeps its slots when it
// empties: once a queue is warm, storing a frame allocates nothing. Holds no
// references of its own.
class INETFrameRing {
 public:
  int Count() const { return static_cast<int>(m_count); }
  // False (nothing stored) when the ring must grow and memory runs out.
  bool Push(CPacket* packet);
  // The oldest frame, removed; null when empty.
  CPacket* Pop();
  // The i-th oldest frame, 0 <= i < Count().
  CPacket* At(int i) const { return m_slots[Slot(i)]; }
  void Set(int i, CPacket* packet) { m_slots[Slot(i)] = packet; }
  // Keeps the count oldest frames and forgets the rest.
  void Truncate(int count) { m_count = static_cast<size_t>(count); }

 private:
  size_t Slot(int i) const {
    size_t slot = m_head + static_cast<size_t>(i);
    return slot < m_slots.size() ? slot : slot - m_slots.size();
  }

  std::vector<CPacket*> m_slots;
  size_t m_head = 0;
  size_t m_count = 0;
};

class INETGopList : public CZBObject {
 public:
  explicit INETGopList(unsigned int type);
  // Removes and releases every frame.
  ~INETGopList() override;
  INETGopList(const INETGopList&) = delete;
  INETGopList& operator=(const INETGopList&) = delete;

 protected:
  // Releases a frame the list discards (item: a CPacket*, or null). Declared
  // before DumpStat: that is the order of the two slots.
  virtual void OnDataFree(void* item);

 public:
  // "ID(..)--->recvnum(..), usednum(..), dropnum(..), leftnum(..)" via ZBPrintf.
  virtual void DumpStat(int id);

  // Takes the head frame: 0 with packet set (one reference for the caller),
  // ZB_E_EMPTY with packet null. Discardable frames of a list in
  // discardable-drop mode are skipped and released (dropping lists only).
  int GetFrame(CPacket*& packet);
  // Once per GOP: removes the waiting discardable frames and enters
  // discardable-drop mode. Returns the number removed.
  int DropDiscardable();
  // Empties the list and zeroes the counters and modes; m_type stays.
  void ResetStat();
  // The queue's hook when a new GOP replaces this one; the wireless list
  // reports the frames it still carried.
  void OnGopLost(int) {}

  // Frames held, video and non-video.
  int GetCount() const { return m_frames.Count(); }
  uint16_t Left() const { return m_leftnum[INET_PACKET_T]; }
  uint16_t Received() const { return m_recvnum[INET_PACKET_T]; }

  // Whether the list knows GOP-free frames (only the ordinary live list).
  static constexpr bool kGopFree = false;

  unsigned int m_type;  // nonzero: no backlog dropping
  bool m_startVI = false;
  uint16_t m_recvnum[INET_PACKET_MAX] = {};
  uint16_t m_usednum[INET_PACKET_MAX] = {};
  uint16_t m_dropnum[INET_PACKET_MAX] = {};
  uint16_t m_leftnum[INET_PACKET_MAX] = {};
  bool m_dropP = false;
  bool m_dropD = false;

 protected:
  // The put steps of both list kinds: the list start, non-video frames, the
  // counters; list.KeepDiscardable and list.KeepOther decide which counted
  // video frames stay. 0, ZB_E_INVALID_ARG, ZB_E_STATE, ZB_E_NO_BUFFER.
  template <class List>
  static int PutFrameOf(List& list, CPacket* packet, List& other);
  // True while the list waits for its starting key-type frame.
  bool NeedsStart() const { return Received() == 0; }
  // AddRef + append; ZB_E_NO_BUFFER (nothing held) when memory runs out.
  int Store(CPacket* packet);
  // Starts an empty list with a type-1 or type-9 frame; ZB_E_STATE otherwise.
  int Start(CPacket* packet);
  // Stores a counted video frame of class cls (INET_PACKET_N or
  // INET_PACKET_D) when keep, else counts it dropped: ZB_E_STATE.
  int Admit(CPacket* packet, int cls, bool keep);

 private:
  INETFrameRing m_frames;
};

class INETPacketList : public INETGopList {
 public:
  explicit INETPacketList(unsigned int type) : INETGopList(type) {}

  // Stores or drops packet by the backlog rules; other is the queue's other
  // list (the backlog counts both). 0, ZB_E_INVALID_ARG, ZB_E_STATE.
  int PutFrame(CPacket* packet, INETPacketList* other);

  static constexpr bool kGopFree = true;
  bool m_gopFree = false;  // GOP-free frames seen: no starting I frame needed

 private:
  friend class INETGopList;
  bool NeedsStart() const { return Received() == 0 && !m_gopFree; }
  bool KeepDiscardable(uint16_t n, uint16_t backlog, INETPacketList& other);
  bool KeepOther(CPacket* packet, uint16_t n, uint16_t backlog);
};

class INETPacketListWifi : public INETGopList {
 public:
  // The wireless queue builds its lists with type 0.
  explicit INETPacketListWifi(unsigned int type = 0) : INETGopList(type) {}

  // Stores packet; drops only discardable frames, by m_dropLevel.
  // 0, ZB_E_INVALID_ARG, ZB_E_STATE.
  int PutFrame(CPacket* packet, INETPacketListWifi* other);
  // As INETGopList::ResetStat, and clears m_dCount and m_qstate_cnt;
  // m_dropLevel stays.
  void ResetStat();
  // The "lost" line and the statistics line when the list still carries a GOP.
  void OnGopLost(int id);

  int32_t m_dropLevel = 0;
  uint32_t m_dCount = 0;  // discardable frames since the last frame of type 0, 1 or 9
  int32_t m_qstate_cnt[4] = {};

 private:
  friend class INETGopList;
  bool KeepDiscardable(uint16_t n, uint16_t backlog, INETPacketListWifi& other);
  bool KeepOther(CPacket* packet, uint16_t n, uint16_t backlog);
};
