#include "REZevu/ZBPacketList.h"

#include <new>

#include "REZevu/ZBError.h"

CZBPacketList::CZBPacketList(int, unsigned int maxBytes) : m_maxBytes(maxBytes) {}

CZBPacketList::~CZBPacketList() {
  // Virtual calls here reach this class's own counters only, which is all
  // Clear needs.
  Clear();
}

int CZBPacketList::PutPacket(CPacket* packet, int tail) {
  if (!packet) return ZB_E_INVALID_ARG;
  unsigned int size = packet->FrameGetSize();
  if (m_maxBytes && !m_packets.empty() && (size > m_maxBytes || m_bytes > m_maxBytes - size))
    return ZB_E_NO_ROOM;
  try {
    if (tail)
      m_packets.push_back(packet);
    else
      m_packets.push_front(packet);
  } catch (const std::bad_alloc&) {
    return ZB_E_NO_BUFFER;
  }
  m_bytes += size;
  if (packet->FrameIsVideo()) ++m_video;
  OnAdd(packet);
  return ZB_OK;
}

CPacket* CZBPacketList::GetPacket(int drop) {
  if (m_packets.empty()) return nullptr;
  CPacket* packet = m_packets.front();
  m_packets.pop_front();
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
  Clear();
}

void CZBPacketListEx::OnAdd(CPacket* packet) {
  if (IsKeyType(packet)) ++m_keys;
}

void CZBPacketListEx::OnRemove(CPacket* packet) {
  if (IsKeyType(packet)) --m_keys;
}
