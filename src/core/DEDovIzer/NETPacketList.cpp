#include "NETPacketList.h"

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"

INETGopList::INETGopList(unsigned int type) : CZBList(10), m_type(type) {}

INETGopList::~INETGopList() {
  RemoveAll();
}

void INETGopList::OnDataFree(void* item) {
  if (item) static_cast<CPacket*>(item)->Release();
}

void INETGopList::DumpStat(int id) {
  ZBPrintf(
      "ID(%2d)--->recvnum(%2d, %2d, %2d), usednum(%2d, %2d, %2d), dropnum(%2d, %2d, %2d), leftnum(%2d, %2d, "
      "%2d)\n",
      id, m_recvnum[0], m_recvnum[1], m_recvnum[2], m_usednum[0], m_usednum[1], m_usednum[2], m_dropnum[0],
      m_dropnum[1], m_dropnum[2], m_leftnum[0], m_leftnum[1], m_leftnum[2]);
}

int INETGopList::Store(CPacket* packet) {
  if (AddTail(packet) != ZB_OK) return ZB_E_NO_BUFFER;
  packet->AddRef();
  return ZB_OK;
}

int INETGopList::Start(CPacket* packet) {
  if (!packet->FrameIsVideo()) return ZB_E_STATE;
  unsigned char t = packet->FrameGetType();
  if (t == ZB_FRAME_TYPE_I)
    m_startVI = packet->FrameHasVI();
  else if (t == ZB_FRAME_TYPE_VI)
    m_startVI = false;
  else
    return ZB_E_STATE;
  if (Store(packet) != ZB_OK) return ZB_E_NO_BUFFER;
  m_recvnum[INET_PACKET_T] = 1;
  m_leftnum[INET_PACKET_T] = 1;
  return ZB_OK;
}

int INETGopList::GetFrame(CPacket*& packet) {
  for (;;) {
    packet = static_cast<CPacket*>(RemoveHead());
    if (!packet) return ZB_E_EMPTY;
    if (!packet->FrameIsVideo()) return ZB_OK;
    --m_leftnum[INET_PACKET_T];
    if (packet->FrameGetType() == ZB_FRAME_TYPE_DISCARDABLE) {
      --m_leftnum[INET_PACKET_D];
      if (m_dropD && m_type == 0) {
        ++m_dropnum[INET_PACKET_T];
        ++m_dropnum[INET_PACKET_D];
        packet->Release();
        packet = nullptr;
        continue;
      }
      ++m_usednum[INET_PACKET_D];
    } else if (packet->FrameGetType() == ZB_FRAME_TYPE_P) {
      --m_leftnum[INET_PACKET_N];
      ++m_usednum[INET_PACKET_N];
    }
    ++m_usednum[INET_PACKET_T];
    m_startVI = false;
    return ZB_OK;
  }
}

int INETGopList::DropDiscardable() {
  if (m_recvnum[INET_PACKET_D] == 0 || m_leftnum[INET_PACKET_D] == 0 || m_dropD) return 0;
  m_dropD = true;
  int removed = 0;
  for (int i = 0; i < GetCount();) {
    CPacket* packet = static_cast<CPacket*>(GetAt(i));
    // Only video frames were counted as discardable when stored.
    if (!INETIsDiscardable(packet)) {
      ++i;
      continue;
    }
    RemoveAt(i);
    packet->Release();
    --m_leftnum[INET_PACKET_T];
    --m_leftnum[INET_PACKET_D];
    ++m_dropnum[INET_PACKET_T];
    ++m_dropnum[INET_PACKET_D];
    ++removed;
  }
  return removed;
}

void INETGopList::ResetStat() {
  m_startVI = false;
  m_dropP = false;
  m_dropD = false;
  for (int i = 0; i < INET_PACKET_MAX; ++i) m_recvnum[i] = m_usednum[i] = m_dropnum[i] = m_leftnum[i] = 0;
  RemoveAll();
}

int INETPacketList::PutFrame(CPacket* packet, INETPacketList* other) {
  if (!packet) return ZB_E_INVALID_ARG;
  unsigned char t = packet->FrameGetType();
  if (INETIsGopFree(packet))
    m_gopFree = true;
  else if (packet->FrameIsH264() || packet->FrameIsH265())
    m_gopFree = false;

  if (m_recvnum[INET_PACKET_T] == 0 && !m_gopFree) return Start(packet);
  if (!packet->FrameIsVideo()) return Store(packet);

  uint16_t n = ++m_recvnum[INET_PACKET_T];
  uint16_t backlog = static_cast<uint16_t>(m_leftnum[INET_PACKET_T] + other->m_leftnum[INET_PACKET_T]);
  int slot;
  if (t == ZB_FRAME_TYPE_DISCARDABLE) {
    ++m_recvnum[INET_PACKET_D];
    bool accept;
    if (m_type != 0)
      accept = true;
    else if (m_dropD)
      accept = false;
    else if (n < 5 || backlog <= 20)
      accept = true;
    else if (other->DropDiscardable() > 0)
      accept = true;
    else {
      DropDiscardable();
      accept = false;
    }
    if (!accept) {
      ++m_dropnum[INET_PACKET_D];
      ++m_dropnum[INET_PACKET_T];
      return ZB_E_STATE;
    }
    slot = INET_PACKET_D;
  } else {
    ++m_recvnum[INET_PACKET_N];
    bool accept;
    if (m_type != 0)
      accept = true;
    else if (m_dropP)
      accept = false;
    else if (n < 5 || backlog <= 30)
      accept = true;
    else {
      m_dropP = true;
      accept = false;
    }
    if (!accept) {
      ++m_dropnum[INET_PACKET_T];
      ++m_dropnum[INET_PACKET_N];
      return ZB_E_STATE;
    }
    slot = INET_PACKET_N;
  }
  if (Store(packet) != ZB_OK) return ZB_E_NO_BUFFER;
  ++m_leftnum[slot];
  ++m_leftnum[INET_PACKET_T];
  return ZB_OK;
}
