/*
 * Queues packets in a ring of pointers that doubles when full, with running totals of bytes, video
 * frames and drops. PutPacket takes over the caller's reference without AddRef, GetPacket hands it
 * on, and Clear releases what is left. The derived class counts key frames through the OnAdd and
 * OnRemove hooks. Totals are reduced by asking the packet again on removal, so its size and type
 * must not change while it is queued.
 */
#include "REZevu/ZBPacketList.h"

#include <utility>

#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"

CZBPacketList::CZBPacketList(int blockSize, unsigned int maxBytes)
    : m_blockSize(blockSize > 0 ? static_cast<size_t>(blockSize) : 1), m_maxBytes(maxBytes) {}

CZBPacketList::~CZBPacketList() {
  // Virtual calls here reach this class's own counters only, which is all
  // Clear needs.
  Clear();
}

bool CZBPacketList::Grow() {
  size_t capacity = m_capacity ? m_capacity * 2 : m_blockSize;
  std::unique_ptr<CPacket*[]> slots(ZBNewArray<CPacket*>(capacity));
  if (!slots) return false;
  // Unwrap the frames to the front of the new ring.
  for (size_t i = 0; i < m_count; ++i) {
    size_t from = m_head + i;
    slots[i] = m_slots[from < m_capacity ? from : from - m_capacity];
  }
  m_slots = std::move(slots);
  m_capacity = capacity;
  m_head = 0;
  return true;
}

int CZBPacketList::PutPacket(CPacket* packet, int tail) {
  if (!packet) return ZB_E_INVALID_ARG;
  unsigned int size = packet->FrameGetSize();
  // An empty list takes a packet of any size. With a limit of 1000 and 700 bytes queued, 300 fits
  // and 301 is refused. Testing size first keeps the unsigned subtraction from wrapping.
  if (m_maxBytes && m_count && (size > m_maxBytes || m_bytes > m_maxBytes - size)) return ZB_E_NO_ROOM;
  // On this or any earlier error the caller still owns the packet.
  if (m_count == m_capacity && !Grow()) return ZB_E_NO_BUFFER;
  if (tail) {
    size_t slot = m_head + m_count;
    m_slots[slot < m_capacity ? slot : slot - m_capacity] = packet;
  } else {
    m_head = m_head ? m_head - 1 : m_capacity - 1;
    m_slots[m_head] = packet;
  }
  ++m_count;
  m_bytes += size;
  if (packet->FrameIsVideo()) ++m_video;
  OnAdd(packet);
  return ZB_OK;
}

CPacket* CZBPacketList::GetPacket(int drop) {
  if (!m_count) return nullptr;
  CPacket* packet = m_slots[m_head];
  if (++m_head == m_capacity) m_head = 0;
  --m_count;
  m_bytes -= packet->FrameGetSize();
  if (packet->FrameIsVideo()) --m_video;
  if (drop) ++m_dropped;
  OnRemove(packet);
  return packet;
}

void CZBPacketList::Clear() {
  while (CPacket* packet = GetPacket(0)) packet->Release();
}

void CZBPacketList::OnAdd(CPacket*) {}

void CZBPacketList::OnRemove(CPacket*) {}

namespace {
bool IsKeyType(CPacket* packet) {
  unsigned char t = packet->FrameGetType();
  return packet->FrameIsVideo() && (t == ZB_FRAME_TYPE_I || t == ZB_FRAME_TYPE_VI);
}
}  // namespace

CZBPacketListEx::CZBPacketListEx(int blockSize, unsigned int maxBytes) : CZBPacketList(blockSize, maxBytes) {}

CZBPacketListEx::~CZBPacketListEx() {
  // Clear while OnRemove still resolves to this class; the base destructor then finds an empty
  // list.
  Clear();
}

void CZBPacketListEx::OnAdd(CPacket* packet) {
  if (IsKeyType(packet)) ++m_keys;
}

void CZBPacketListEx::OnRemove(CPacket* packet) {
  if (IsKeyType(packet)) --m_keys;
}
