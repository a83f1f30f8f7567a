#include "NETLiveQueue.h"

#include <memory>
#include <utility>

#include "REZevu/ZBError.h"

namespace {
// Frame time more than this after the last delivered frame (or before it)
// re-anchors instead of being waited for.
constexpr int64_t kMaxGapMS = 500;
}  // namespace

template <class List>
INETLiveQueueT<List>::INETLiveQueueT(unsigned int type)
    : INETDataQueue(type), m_cur(new List(type)), m_prev(new List(type)) {}

template <class List>
INETLiveQueueT<List>::~INETLiveQueueT() {
  {
    CZBLockGuard lock(m_mutex);
    ReleaseIFrame();
    Restart();
  }
}

template <class List>
void INETLiveQueueT<List>::Restart() {
  m_cur->ResetStat();
  m_prev->ResetStat();
  ReleasePending();
  m_baseMS = 0;
  m_lastTime = CZBTime();
}

template <class List>
int INETLiveQueueT<List>::Reset() {
  CZBLockGuard lock(m_mutex);
  ReleaseIFrame();
  Restart();
  return ZB_OK;
}

template <class List>
int INETLiveQueueT<List>::Enable(bool enable) {
  CZBLockGuard lock(m_mutex);
  if (enable == m_enabled) return ZB_OK;
  m_enabled = enable;
  Restart();
  // The first Get after enabling delivers the latest key frame.
  if (enable && m_iframe) {
    m_iframe->AddRef();
    m_pending = m_iframe;
  }
  return ZB_OK;
}

template <class List>
int INETLiveQueueT<List>::NewGop(CPacket* packet) {
  if (m_prev->m_dropP || m_prev->Left() > 0) {
    // The consumer has not finished the older GOP: it is dropped, and
    // pacing restarts from the next delivered frame.
    ReleasePending();
    m_baseMS = 0;
  }
  m_prev->OnGopLost(static_cast<int>(m_id));
  m_prev->ResetStat();
  std::swap(m_cur, m_prev);
  m_prev->DropDiscardable();
  return m_cur->PutFrame(packet, m_prev.get());
}

template <class List>
int INETLiveQueueT<List>::Put(CPacket* packet) {
  CZBLockGuard lock(m_mutex);
  if (!packet) return ZB_E_INVALID_ARG;
  if (packet->FrameIsVideo() && packet->FrameIsKey()) SetIFrame(packet);
  bool open = m_enabled && m_iframe;
  if constexpr (List::kGopFree) {
    // GOP-free frames need neither a key frame nor an enabled queue.
    if (INETIsGopFree(packet)) return m_cur->PutFrame(packet, m_prev.get());
    open = open || m_cur->m_gopFree;
  }
  if (!open) return ZB_E_STATE;
  if (!packet->FrameIsVideo()) return m_cur->PutFrame(packet, m_prev.get());
  switch (packet->FrameGetType()) {
    case ZB_FRAME_TYPE_I:
      return NewGop(packet);
    case ZB_FRAME_TYPE_VI:
      if (m_prev->m_startVI) {
        m_cur->ResetStat();
        return m_cur->PutFrame(packet, m_prev.get());
      }
      return NewGop(packet);
    default:
      return m_cur->PutFrame(packet, m_prev.get());
  }
}

template <class List>
int INETLiveQueueT<List>::Get(CPacket*& packet) {
  CZBLockGuard lock(m_mutex);
  packet = nullptr;
  if (!m_pending) {
    // The older GOP first; once exhausted it is reset and the current one
    // is read.
    if (m_prev->GetFrame(m_pending) != ZB_OK) {
      if (m_prev->Received() > 0) {
        if (m_prev->m_dropP) m_baseMS = 0;
        m_prev->ResetStat();
      }
      m_cur->GetFrame(m_pending);
    }
    if (!m_pending) return ZB_E_FAILED;
  }
  if (m_type == 0 || !m_pending->FrameIsVideo()) {
    HandOver(packet);
    return ZB_OK;
  }
  return Pace(packet);
}

template <class List>
int INETLiveQueueT<List>::Pace(CPacket*& packet) {
  uint64_t now = CZBTime::GetTimeMS();
  CZBTime t;
  m_pending->FrameGetTime(&t);
  if (m_baseMS == 0 || m_lastTime.IsZero()) {
    HandOver(packet);
    m_baseMS = now;
    m_baseTime = t;
    m_lastTime = t;
    return ZB_OK;
  }
  int64_t sinceBase = CZBTime::GetTimeSpan(t, m_baseTime);
  int64_t elapsed = static_cast<int64_t>(now - m_baseMS);
  int64_t sinceLast = CZBTime::GetTimeSpan(t, m_lastTime);
  // Not yet due. Zero elapsed time counts as waiting too: otherwise a frame
  // asked for in the anchor's own millisecond would go out early.
  if (elapsed >= 0 && sinceBase > 0 && sinceLast > 0 && elapsed < sinceBase && sinceLast < kMaxGapMS)
    return ZB_E_FAILED;

  bool anchorFrame = m_pending->FrameIsKey() || m_pending->FrameIsVI();
  HandOver(packet);
  m_lastTime = t;
  if (sinceBase < 0 || elapsed < 0 || sinceLast < 0 || sinceLast >= kMaxGapMS) {
    m_baseMS = now;
    m_baseTime = t;
  } else if (anchorFrame) {
    // Move the anchor to this frame and keep any lateness.
    int64_t late = elapsed > sinceBase ? elapsed - sinceBase : 0;
    m_baseMS = now - static_cast<uint64_t>(late);
    m_baseTime = t;
  }
  return ZB_OK;
}

template <class List>
int INETLiveQueueT<List>::GetNum(bool videoOnly) {
  CZBLockGuard lock(m_mutex);
  if (videoOnly) return m_cur->Left() + m_prev->Left();
  return m_cur->GetCount() + m_prev->GetCount();
}

template class INETLiveQueueT<INETPacketList>;
template class INETLiveQueueT<INETPacketListWifi>;

// ---- INETLiveQueue ----

INETLiveQueue::INETLiveQueue(unsigned int type) : INETLiveQueueT<INETPacketList>(type) {}

void INETLiveQueue::DumpStat() {
  CZBLockGuard lock(m_mutex);
  m_prev->DumpStat(static_cast<int>(m_id));
  m_cur->DumpStat(static_cast<int>(m_id));
}
