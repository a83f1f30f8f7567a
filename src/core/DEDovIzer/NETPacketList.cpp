/*
 * Stores the reference-counted frames of one GOP in a growing ring and decides which arriving
 * frames to refuse. PutFrameOf opens a list through Start, then counts each video frame, asks the
 * list type's KeepDiscardable or KeepOther, and lets Admit store or drop it; GetFrame takes frames
 * out oldest first. INETPacketList decides by the backlog of both lists, INETPacketListWifi by a
 * drop level. Nothing here locks, so the caller must serialise the calls, as the live queue does
 * with m_mutex.
 */
#include "NETPacketList.h"

#include <cstdio>
#include <new>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"

// ---- INETFrameRing ----

bool INETFrameRing::Push(CPacket* packet) {
  if (m_count == m_slots.size()) {
    // Full: the frames move, oldest first, into a ring twice the size.
    try {
      // Grows from 16 to 32 and so on; the old slots are untouched until the swap, so a failed
      // allocation loses no frame.
      std::vector<CPacket*> grown(m_slots.empty() ? 16 : 2 * m_slots.size());
      for (size_t i = 0; i < m_count; ++i) grown[i] = At(static_cast<int>(i));
      m_slots.swap(grown);
    } catch (const std::bad_alloc&) {
      return false;
    }
    m_head = 0;
  }
  m_slots[Slot(static_cast<int>(m_count))] = packet;
  ++m_count;
  return true;
}

// The reference taken by Store goes with the pointer: whoever pops must release it.
CPacket* INETFrameRing::Pop() {
  if (m_count == 0) return nullptr;
  CPacket* packet = m_slots[m_head];
  if (++m_head == m_slots.size()) m_head = 0;
  --m_count;
  return packet;
}

// ---- INETGopList ----

INETGopList::INETGopList(unsigned int type) : m_type(type) {}

INETGopList::~INETGopList() {
  while (CPacket* packet = m_frames.Pop()) OnDataFree(packet);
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
  // The reference is taken only after the push succeeded, so a refused packet's count is
  // unchanged.
  if (!m_frames.Push(packet)) return ZB_E_NO_BUFFER;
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
  // The opening frame counts in the total only, not as class D or N: I, P and one discardable give
  // 3, 1, 1.
  if (Store(packet) != ZB_OK) return ZB_E_NO_BUFFER;
  m_recvnum[INET_PACKET_T] = 1;
  m_leftnum[INET_PACKET_T] = 1;
  return ZB_OK;
}

int INETGopList::Admit(CPacket* packet, int cls, bool keep) {
  if (!keep) {
    ++m_dropnum[cls];
    ++m_dropnum[INET_PACKET_T];
    return ZB_E_STATE;
  }
  if (Store(packet) != ZB_OK) return ZB_E_NO_BUFFER;
  ++m_leftnum[cls];
  ++m_leftnum[INET_PACKET_T];
  return ZB_OK;
}

template <class List>
int INETGopList::PutFrameOf(List& list, CPacket* packet, List& other) {
  if (!packet) return ZB_E_INVALID_ARG;
  if (list.NeedsStart()) return list.Start(packet);
  // Frames other than video bypass the counters and drop rules, so the backlog measures video
  // alone.
  if (!packet->FrameIsVideo()) return list.Store(packet);

  uint16_t n = ++list.m_recvnum[INET_PACKET_T];
  // The total n already includes this frame but the backlog does not, as Admit raises the left
  // counts later.
  uint16_t backlog = static_cast<uint16_t>(list.Left() + other.Left());
  if (packet->FrameGetType() == ZB_FRAME_TYPE_DISCARDABLE) {
    ++list.m_recvnum[INET_PACKET_D];
    return list.Admit(packet, INET_PACKET_D, list.KeepDiscardable(n, backlog, other));
  }
  ++list.m_recvnum[INET_PACKET_N];
  return list.Admit(packet, INET_PACKET_N, list.KeepOther(packet, n, backlog));
}

int INETGopList::GetFrame(CPacket*& packet) {
  for (;;) {
    packet = m_frames.Pop();
    if (!packet) return ZB_E_EMPTY;
    if (!packet->FrameIsVideo()) return ZB_OK;
    --m_leftnum[INET_PACKET_T];
    if (packet->FrameGetType() == ZB_FRAME_TYPE_DISCARDABLE) {
      --m_leftnum[INET_PACKET_D];
      if (m_dropD && m_type == 0) {
        ++m_dropnum[INET_PACKET_T];
        ++m_dropnum[INET_PACKET_D];
        OnDataFree(packet);
        packet = nullptr;
        continue;
      }
      ++m_usednum[INET_PACKET_D];
    } else if (packet->FrameGetType() == ZB_FRAME_TYPE_P) {
      --m_leftnum[INET_PACKET_N];
      ++m_usednum[INET_PACKET_N];
    }
    ++m_usednum[INET_PACKET_T];
    // Once a video frame has left, a following VI frame opens a new GOP in Put instead of
    // replacing the current one.
    m_startVI = false;
    return ZB_OK;
  }
}

int INETGopList::DropDiscardable() {
  // Returning 0 here leaves m_dropD as it was; past this point it stays set until ResetStat, and
  // both list types then refuse further discardable frames.
  if (m_recvnum[INET_PACKET_D] == 0 || m_leftnum[INET_PACKET_D] == 0 || m_dropD) return 0;
  m_dropD = true;
  // One pass: the frames that stay move up, in order, over the removed ones.
  int kept = 0;
  int removed = 0;
  for (int i = 0; i < m_frames.Count(); ++i) {
    CPacket* packet = m_frames.At(i);
    // Only video frames were counted as discardable when stored.
    if (!INETIsDiscardable(packet)) {
      m_frames.Set(kept++, packet);
      continue;
    }
    OnDataFree(packet);
    --m_leftnum[INET_PACKET_T];
    --m_leftnum[INET_PACKET_D];
    ++m_dropnum[INET_PACKET_T];
    ++m_dropnum[INET_PACKET_D];
    ++removed;
  }
  // With I, D, P, D the slots end as I, P, P, D and kept is 2: the tail holds pointers already
  // moved or released.
  m_frames.Truncate(kept);
  return removed;
}

void INETGopList::ResetStat() {
  m_startVI = false;
  m_dropP = false;
  m_dropD = false;
  for (int i = 0; i < INET_PACKET_MAX; ++i) m_recvnum[i] = m_usednum[i] = m_dropnum[i] = m_leftnum[i] = 0;
  while (CPacket* packet = m_frames.Pop()) OnDataFree(packet);
}

// ---- INETPacketList: backlog rules ----

int INETPacketList::PutFrame(CPacket* packet, INETPacketList* other) {
  // Other packets, such as audio, leave the flag as it is.
  if (packet && INETIsGopFree(packet))
    m_gopFree = true;
  else if (packet && (packet->FrameIsH264() || packet->FrameIsH265()))
    m_gopFree = false;
  return PutFrameOf(*this, packet, *other);
}

bool INETPacketList::KeepDiscardable(uint16_t n, uint16_t backlog, INETPacketList& other) {
  if (m_type != 0) return true;
  if (m_dropD) return false;
  // A backlog of 20 still passes; 12 frames here and 9 in the other list make 21 and start the
  // dropping.
  if (n < 5 || backlog <= 20) return true;
  // Over the backlog: the older GOP's discardable frames go first; when it
  // has none, this GOP's go, this frame with them.
  if (other.DropDiscardable() > 0) return true;
  // Also reached when the older GOP has already shed its discardable frames, as NewGop makes it do
  // at the swap.
  DropDiscardable();
  return false;
}

bool INETPacketList::KeepOther(CPacket*, uint16_t n, uint16_t backlog) {
  if (m_type != 0) return true;
  if (m_dropP) return false;
  // The limit is higher than the one for discardable frames, so those are given up first.
  if (n < 5 || backlog <= 30) return true;
  m_dropP = true;  // the rest of the GOP goes too
  return false;
}

// ---- INETPacketListWifi: drop levels ----

int INETPacketListWifi::PutFrame(CPacket* packet, INETPacketListWifi* other) {
  return PutFrameOf(*this, packet, *other);
}

void INETPacketListWifi::ResetStat() {
  INETGopList::ResetStat();
  // m_dropLevel is not cleared here, so the host's setting outlives the GOP.
  m_dCount = 0;
  for (int32_t& q : m_qstate_cnt) q = 0;
}

void INETPacketListWifi::OnGopLost(int id) {
  // Zero means the list was never filled or Get has drained and reset it. NewGop must call this
  // before ResetStat, which wipes the counts.
  if (Received() == 0) return;
  ZBPrintf("lost: INETLiveQueue::Put recvnum=%d\n", Received());
  DumpStat(id);
}

bool INETPacketListWifi::KeepDiscardable(uint16_t, uint16_t, INETPacketListWifi&) {
  if (m_dropD) return false;
  bool keep;
  // For four discardable frames after a P frame, level 1 gives keep, keep, drop, keep and level 2
  // gives drop, keep, drop, drop.
  switch (m_dropLevel) {
    case 0:
      keep = true;
      break;
    case 1:
      keep = m_dCount != 2;  // the third after a frame of type 0, 1 or 9 goes
      break;
    case 2:
      keep = m_dCount == 1;  // only the second passes
      break;
    default:
      keep = false;
      break;
  }
  // Refused frames count too, since the rules go by position in the run.
  ++m_dCount;
  return keep;
}

bool INETPacketListWifi::KeepOther(CPacket* packet, uint16_t n, uint16_t backlog) {
  unsigned char t = packet->FrameGetType();
  // An opening frame goes through Start and never gets here; for it, ResetStat has already zeroed
  // the count.
  if (t == ZB_FRAME_TYPE_P || t == ZB_FRAME_TYPE_I || t == ZB_FRAME_TYPE_VI) m_dCount = 0;
  if (n >= 5 && backlog > 30)
    std::printf("########### drop P m_recvnum[INET_PACKET_T]=%d, leftnum=%d\n", n, backlog);
  return true;  // ordinary video is never dropped here
}
