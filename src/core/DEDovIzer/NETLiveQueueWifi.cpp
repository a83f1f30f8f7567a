#include "NETLiveQueueWifi.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "NETLiveQueue.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"

void INETPacketListWifi::ResetStat() {
  INETGopList::ResetStat();
  m_dCount = 0;
  for (int32_t& q : m_qstate_cnt) q = 0;
}

int INETPacketListWifi::PutFrame(CPacket* packet, INETPacketListWifi* other) {
  if (!packet) return ZB_E_INVALID_ARG;
  unsigned char t = packet->FrameGetType();
  if (m_recvnum[INET_PACKET_T] == 0) return Start(packet);
  if (!packet->FrameIsVideo()) return Store(packet);

  uint16_t n = ++m_recvnum[INET_PACKET_T];
  int slot;
  if (t == ZB_FRAME_TYPE_DISCARDABLE) {
    ++m_recvnum[INET_PACKET_D];
    bool drop;
    if (m_dropD) {
      drop = true;
    } else {
      switch (m_dropLevel) {
        case 0:
          drop = false;
          break;
        case 1:
          drop = m_dCount == 2;  // the third after a frame of type 0, 1 or 9
          break;
        case 2:
          drop = m_dCount != 1;  // only the second passes
          break;
        default:
          drop = true;
          break;
      }
      ++m_dCount;
    }
    if (drop) {
      ++m_dropnum[INET_PACKET_D];
      ++m_dropnum[INET_PACKET_T];
      return ZB_E_STATE;
    }
    slot = INET_PACKET_D;
  } else {
    ++m_recvnum[INET_PACKET_N];
    if (t == ZB_FRAME_TYPE_P || t == ZB_FRAME_TYPE_I || t == ZB_FRAME_TYPE_VI) m_dCount = 0;
    uint16_t backlog = static_cast<uint16_t>(m_leftnum[INET_PACKET_T] + other->m_leftnum[INET_PACKET_T]);
    if (n >= 5 && backlog > 30)
      std::printf("########### drop P m_recvnum[INET_PACKET_T]=%d, leftnum=%d\n", n, backlog);
    slot = INET_PACKET_N;
  }
  if (Store(packet) != ZB_OK) return ZB_E_NO_BUFFER;
  ++m_leftnum[slot];
  ++m_leftnum[INET_PACKET_T];
  return ZB_OK;
}

INETLiveQueueWifi::INETLiveQueueWifi() : INETDataQueue(0) {
  std::unique_ptr<INETPacketListWifi> cur(new INETPacketListWifi);
  m_prev = new INETPacketListWifi;
  m_cur = cur.release();
}

INETLiveQueueWifi::~INETLiveQueueWifi() {
  {
    CZBGuard lock(m_mutex);
    ReleaseIFrame();
    ReleasePending();
    m_baseMS = 0;
    m_lastTime = CZBTime();
    m_cur->ResetStat();
    m_prev->ResetStat();
  }
  delete m_cur;
  delete m_prev;
}

int INETLiveQueueWifi::Reset() {
  CZBGuard lock(m_mutex);
  ReleaseIFrame();
  ReleasePending();
  m_baseMS = 0;
  m_lastTime = CZBTime();
  m_cur->ResetStat();
  m_prev->ResetStat();
  return ZB_OK;
}

int INETLiveQueueWifi::Enable(bool enable) {
  CZBGuard lock(m_mutex);
  if (enable == m_enabled) return ZB_OK;
  m_enabled = enable;
  m_cur->ResetStat();
  m_prev->ResetStat();
  ReleasePending();
  m_baseMS = 0;
  m_lastTime = CZBTime();
  if (enable && m_iframe) {
    m_iframe->AddRef();
    m_pending = m_iframe;
  }
  return ZB_OK;
}

int INETLiveQueueWifi::NewGop(CPacket* packet) {
  if (m_prev->Left() > 0) {
    ReleasePending();
    m_baseMS = 0;
  }
  if (m_prev->Received() != 0) {
    ZBPrintf("lost: INETLiveQueue::Put recvnum=%d\n", m_prev->Received());
    m_prev->DumpStat(static_cast<int>(m_id));
  }
  m_prev->ResetStat();
  std::swap(m_cur, m_prev);
  m_prev->DropDiscardable();
  return m_cur->PutFrame(packet, m_prev);
}

int INETLiveQueueWifi::Put(CPacket* packet) {
  CZBGuard lock(m_mutex);
  if (!packet) return ZB_E_INVALID_ARG;
  if (packet->FrameIsVideo() && packet->FrameIsKey()) SetIFrame(packet);
  if (!m_enabled || !m_iframe) return ZB_E_STATE;
  if (!packet->FrameIsVideo()) return m_cur->PutFrame(packet, m_prev);
  switch (packet->FrameGetType()) {
    case ZB_FRAME_TYPE_I:
      return NewGop(packet);
    case ZB_FRAME_TYPE_VI:
      if (m_prev->m_startVI) {
        m_cur->ResetStat();
        return m_cur->PutFrame(packet, m_prev);
      }
      return NewGop(packet);
    default:
      return m_cur->PutFrame(packet, m_prev);
  }
}

int INETLiveQueueWifi::Get(CPacket*& packet) {
  CZBGuard lock(m_mutex);
  packet = nullptr;
  if (!m_pending) {
    m_pending = INETLiveTake(m_cur, m_prev, m_baseMS);
    if (!m_pending) return ZB_E_FAILED;
  }
  HandOver(packet);
  return ZB_OK;
}

int INETLiveQueueWifi::GetNum(bool videoOnly) {
  CZBGuard lock(m_mutex);
  if (videoOnly) return m_cur->Left() + m_prev->Left();
  return m_cur->GetCount() + m_prev->GetCount();
}

int INETLiveQueueWifi::GetQState() {
  CZBGuard lock(m_mutex);
  uint16_t backlog = static_cast<uint16_t>(m_cur->Left() + m_prev->Left());
  uint16_t n = m_cur->Received();
  int32_t& q = m_cur->m_qstate_cnt[0];
  int score;
  if (n == 9) {
    if (backlog >= 8) {
      q = 20;
      score = 30;
    } else if (backlog >= 4) {
      q = 15;
      score = 50;
    } else if (backlog >= 1) {
      score = 55;
    } else {
      // An empty queue must be seen q times before the score recovers.
      --q;
      if (q <= 0) {
        q = 0;
        score = 85;
      } else {
        score = 65;
      }
    }
  } else if (n == 2) {
    score = backlog >= 2 ? 50 : 75;
  } else {
    return ZB_E_FAILED;
  }
  std::printf("INETPacketListWifi::GetQState score=%d, m_qstate_cnt[0]=%d\n", score, q);
  std::printf("\n");
  m_cur->DumpStat(0);
  m_prev->DumpStat(0);
  std::printf("\n");
  return score;
}

int INETLiveQueueWifi::SetDropLevel(int level) {
  CZBGuard lock(m_mutex);
  std::printf("11111\n");
  for (INETPacketListWifi* list : {m_cur, m_prev}) {
    std::printf("SetDropLevel level=%d\n", level);
    list->m_dCount = 0;
    list->m_dropLevel = level;
  }
  return ZB_OK;
}

int INETLiveQueueWifi::GetDropLevel() {
  CZBGuard lock(m_mutex);
  return m_cur->m_dropLevel;
}
