// The GOP lists of the live queues. INETGopList holds the frames of one GOP
// in arrival order (one reference each) with the sixteen 16-bit counters
// and the drop modes shared by both live queue kinds; INETPacketList is the
// ordinary live queue's list with its put rules and GOP-free mode. No lock
// of their own: only touched under the owning queue's m_mutex.
#pragma once

#include <cstdint>

#include "NETDataQueue.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBList.h"

// Index of the counter arrays.
enum {
  INET_PACKET_T = 0,  // all video frames
  INET_PACKET_N = 1,  // video frames that are not discardable
  INET_PACKET_D = 2,  // discardable frames
  INET_PACKET_MAX = 4
};

class DEDOVIZER_API INETGopList : public CZBList {
 public:
  explicit INETGopList(unsigned int type);
  // Removes and releases every frame.
  ~INETGopList() override;
  INETGopList(const INETGopList&) = delete;
  INETGopList& operator=(const INETGopList&) = delete;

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

  uint16_t Left() const { return m_leftnum[INET_PACKET_T]; }
  uint16_t Received() const { return m_recvnum[INET_PACKET_T]; }

  unsigned int m_type;  // nonzero: no backlog dropping
  bool m_startVI = false;
  uint16_t m_recvnum[INET_PACKET_MAX] = {};
  uint16_t m_usednum[INET_PACKET_MAX] = {};
  uint16_t m_dropnum[INET_PACKET_MAX] = {};
  uint16_t m_leftnum[INET_PACKET_MAX] = {};
  bool m_dropP = false;
  bool m_dropD = false;

 protected:
  void OnDataFree(void* item) override;
  // AddRef + append; ZB_E_NO_BUFFER (nothing held) when memory runs out.
  int Store(CPacket* packet);
  // Starts an empty list with a type-1 or type-9 frame; ZB_E_STATE otherwise.
  int Start(CPacket* packet);
};

class DEDOVIZER_API INETPacketList : public INETGopList {
 public:
  explicit INETPacketList(unsigned int type) : INETGopList(type) {}

  // Stores or drops packet by the backlog rules; other is the queue's other
  // list (the backlog counts both). 0, ZB_E_INVALID_ARG, ZB_E_STATE.
  int PutFrame(CPacket* packet, INETPacketList* other);

  bool m_gopFree = false;  // GOP-free frames seen: no starting I frame needed
};
