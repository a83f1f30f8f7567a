// CZBPacketList holds CPacket frames in arrival order, one reference each,
// bounded by a byte budget; it counts packets, video frames and bytes so
// queues can decide without walking it. CZBPacketListEx also counts the
// key-type frames (type 1 or 9) it holds. The frames sit in a ring of slots
// that grows by doubling from one block and keeps its slots when the list
// empties, so a warm list stores and removes frames without touching the
// heap; the slots go with the list. No lock inside: one thread at a time, or
// the owner's lock.
#pragma once

#include <cstddef>
#include <memory>

#include "REZevu/Packet.h"

class REZEVU_API CZBPacketList : public CZBObject {
 public:
  // blockSize: slots in the first block; the ring doubles from there.
  // maxBytes: most frame-buffer bytes held at once (0 = no limit); a frame
  // larger than the whole budget is still taken when the list is empty, so
  // one big frame cannot block the list for good.
  explicit CZBPacketList(int blockSize = 32, unsigned int maxBytes = 2097152);
  ~CZBPacketList() override;
  // Copies would share the frame references.
  CZBPacketList(const CZBPacketList&) = delete;
  CZBPacketList& operator=(const CZBPacketList&) = delete;

  // Stores packet at the tail (tail nonzero) or the head (tail 0). On 0 the
  // list holds one reference that the caller supplies: it calls AddRef after
  // the 0 result (or hands over a reference it owns). ZB_E_INVALID_ARG for
  // null, ZB_E_NO_ROOM when the byte budget would be exceeded,
  // ZB_E_NO_BUFFER when memory runs out; nothing stored then.
  int PutPacket(CPacket* packet, int tail);
  // Removes the head packet and returns it with the list's reference (null
  // when empty). drop nonzero counts it as dropped rather than delivered.
  CPacket* GetPacket(int drop);
  CPacket* PeekHead() const { return m_count ? m_slots[m_head] : nullptr; }
  // Removes and releases every packet.
  void Clear();

  int GetPacketCount() const { return static_cast<int>(m_count); }
  int GetVideoCount() const { return m_video; }
  unsigned int GetBytes() const { return m_bytes; }
  unsigned int GetMaxBytes() const { return m_maxBytes; }
  unsigned int GetDropCount() const { return m_dropped; }

 protected:
  virtual void OnAdd(CPacket* packet);
  virtual void OnRemove(CPacket* packet);

 private:
  // False when the ring is full and a bigger one cannot be had.
  bool Grow();

  std::unique_ptr<CPacket*[]> m_slots;  // one reference each in the used part
  size_t m_blockSize;
  size_t m_capacity = 0;
  size_t m_head = 0;  // slot of the oldest frame
  size_t m_count = 0;
  unsigned int m_maxBytes;
  unsigned int m_bytes = 0;
  int m_video = 0;
  unsigned int m_dropped = 0;
};

class REZEVU_API CZBPacketListEx : public CZBPacketList {
 public:
  explicit CZBPacketListEx(int blockSize = 32, unsigned int maxBytes = 2097152);
  ~CZBPacketListEx() override;

  // Video frames of type 1 or 9 held.
  int GetKeyCount() const { return m_keys; }

 protected:
  void OnAdd(CPacket* packet) override;
  void OnRemove(CPacket* packet) override;

 private:
  int m_keys = 0;
};
