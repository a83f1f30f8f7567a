#include "NETStreamQueue.h"

#include <atomic>
#include <utility>

#include "IZBNETStreamQueue.h"
#include "NETDataQueue.h"
#include "REZevu/ZBError.h"

namespace {
std::atomic<unsigned int> g_simpleLimit{819200};
}  // namespace

int VEDIRSetSimplePacketLimit(unsigned int limit) {
  // Relaxed order is enough because no other data is published through this number. Frames already
  // queued are not trimmed; the next Put compares against the new limit.
  g_simpleLimit.store(limit, std::memory_order_relaxed);
  return ZB_OK;
}

// ---- INETPacketQueue ----

void INETPacketQueue::OnDataFree(void* item) {
  if (item) static_cast<CPacket*>(item)->Release();
}

int INETPacketQueue::Store(CPacket* packet) {
  // The reference is taken only after the append succeeds, so a refused packet leaves nothing to
  // release.
  if (AddTail(packet) != ZB_OK) return ZB_E_FAILED;
  packet->AddRef();
  return ZB_OK;
}

void INETPacketQueue::ResetStat() {
  m_firstType = 255;
  m_recv = m_recvP = m_recvD = 0;
  m_used = m_usedP = m_usedD = 0;
  m_lostP = m_lostD = 0;
  RemoveAll();
}

void INETPacketQueue::CalcLimit(const INETPacketQueue& src, INETPacketQueue& dst) {
  dst.m_limitP = -1;
  dst.m_limitD = -1;
  // Video all taken, or none received: dst stays unlimited. Dropped frames count as received but
  // never as used, so a GOP that lost some does not stop here.
  if (src.m_recv == 0 || src.m_recv == src.m_used) return;
  if (src.m_usedP != src.m_recvP) {
    // Some P frames were not taken: no discardable frames, and a little more
    // than the consumer managed of the P frames.
    dst.m_limitD = 0;
    // With 30 P frames received, 12 admitted and all 12 read, the next limit is 17, so the
    // allowance grows by 5 per GOP while the consumer keeps up.
    dst.m_limitP = static_cast<int16_t>(src.m_usedP + 5);
  } else if (dst.m_recvD != 0) {
    dst.m_limitD = static_cast<int16_t>(src.m_usedD + 3);
  }
}

int INETPacketQueue::PutFrame(CPacket* packet) {
  if (!packet) return ZB_E_FAILED;
  if (!packet->FrameIsVideo()) return Store(packet);
  unsigned char t = packet->FrameGetType();
  bool key = t == ZB_FRAME_TYPE_I || t == ZB_FRAME_TYPE_VI;
  if (m_firstType == 255 && !key) return ZB_E_FAILED;
  ++m_recv;
  if (key) {
    if (m_firstType == 255) m_firstType = t;
    return Store(packet);
  }
  if (t == ZB_FRAME_TYPE_DISCARDABLE) {
    int n = ++m_recvD;
    // Once a P frame has been dropped, every later discardable frame goes.
    if (m_limitD == 0 || m_lostP != 0 || (m_limitD > 0 && n > m_limitD)) {
      ++m_lostD;
      return ZB_OK;
    }
    return Store(packet);
  }
  if (t != ZB_FRAME_TYPE_P) return ZB_E_FAILED;
  int n = ++m_recvP;
  // n counts arrivals, dropped ones included. With a limit of 17 the 18th P frame and all later
  // ones go, and the producer still gets ZB_OK.
  if (m_limitP >= 0 && n > m_limitP) {
    ++m_lostP;
    return ZB_OK;
  }
  return Store(packet);
}

int INETPacketQueue::GetFrame(CPacket*& packet) {
  packet = static_cast<CPacket*>(RemoveHead());
  if (!packet) return ZB_E_FAILED;
  if (packet->FrameIsVideo()) {
    ++m_used;
    if (packet->FrameGetType() == ZB_FRAME_TYPE_P)
      ++m_usedP;
    else if (packet->FrameGetType() == ZB_FRAME_TYPE_DISCARDABLE)
      ++m_usedD;
  }
  return ZB_OK;
}

// ---- INETPacketSimpleQueue ----

INETPacketSimpleQueue::~INETPacketSimpleQueue() {
  Restart();
}

void INETPacketSimpleQueue::OnDataFree(void* item) {
  if (item) static_cast<CPacket*>(item)->Release();
}

int INETPacketSimpleQueue::Store(CPacket* packet) {
  if (AddTail(packet) != ZB_OK) return ZB_E_FAILED;
  packet->AddRef();
  m_bytes += packet->FrameGetSize();
  return ZB_OK;
}

void INETPacketSimpleQueue::Restart() {
  RemoveAll();
  m_bytes = 0;
  m_waitKey = true;
}

// ---- IZBNETStreamQueue ----

IZBNETStreamQueue::IZBNETStreamQueue() = default;
IZBNETStreamQueue::~IZBNETStreamQueue() = default;
int IZBNETStreamQueue::Reset() {
  return ZB_E_UNSUPPORTED;
}
int IZBNETStreamQueue::Enable(bool) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETStreamQueue::Put(CPacket*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETStreamQueue::Get(CPacket*& packet) {
  packet = nullptr;
  return ZB_E_UNSUPPORTED;
}

// ---- CZBNetStreamQueueBase ----

CZBNetStreamQueueBase::CZBNetStreamQueueBase() = default;
CZBNetStreamQueueBase::~CZBNetStreamQueueBase() = default;

int CZBNetStreamQueueBase::Enable(bool enable) {
  CZBGuard lock(m_mutex);
  if (enable != m_enabled) {
    m_enabled = enable;
    // Reset locks m_mutex again, so the mutex must allow re-entry by the same thread.
    Reset();
  }
  return ZB_OK;
}

void CZBNetStreamQueueBase::OnDump() {}

// ---- CZBNetStreamQueue ----

CZBNetStreamQueue::CZBNetStreamQueue() : m_cur(new INETPacketQueue), m_prev(new INETPacketQueue) {}

CZBNetStreamQueue::~CZBNetStreamQueue() {
  Enable(false);
}

int CZBNetStreamQueue::Reset() {
  CZBGuard lock(m_mutex);
  m_cur->ResetStat();
  m_prev->ResetStat();
  return ZB_OK;
}

int CZBNetStreamQueue::Put(CPacket* packet) {
  CZBGuard lock(m_mutex);
  if (!packet || !m_enabled) return ZB_E_FAILED;
  if (INETIsKeyType(packet)) {
    // The new GOP inherits limits computed from the GOP before the previous
    // one, whose remaining frames are dropped.
    INETPacketQueue::CalcLimit(*m_prev, *m_prev);
    m_prev->ResetStat();
    // The emptied list, with its new limits, takes the new GOP; the GOP just finished stays
    // readable as m_prev.
    std::swap(m_cur, m_prev);
  }
  return m_cur->PutFrame(packet);
}

int CZBNetStreamQueue::Get(CPacket*& packet) {
  CZBGuard lock(m_mutex);
  packet = nullptr;
  if (m_prev->GetFrame(packet) == ZB_OK) return ZB_OK;
  // m_prev is drained but keeps its counters until the next key-type frame, so its final counts
  // replace the limits set when this GOP began.
  if (m_prev->m_recv != 0) INETPacketQueue::CalcLimit(*m_prev, *m_cur);
  return m_cur->GetFrame(packet);
}

// ---- CZBNetStreamSimpleQueue ----

CZBNetStreamSimpleQueue::CZBNetStreamSimpleQueue() : m_list(new INETPacketSimpleQueue) {}

CZBNetStreamSimpleQueue::~CZBNetStreamSimpleQueue() {
  Enable(false);
}

int CZBNetStreamSimpleQueue::Reset() {
  CZBGuard lock(m_mutex);
  m_list->Restart();
  return ZB_OK;
}

int CZBNetStreamSimpleQueue::Put(CPacket* packet) {
  CZBGuard lock(m_mutex);
  if (!packet || !m_enabled) return ZB_E_FAILED;
  INETPacketSimpleQueue& list = *m_list;
  // Held in 64 bits so that adding m_bytes cannot wrap.
  uint64_t size = packet->FrameGetSize();
  uint64_t limit = g_simpleLimit.load(std::memory_order_relaxed);
  if (packet->FrameIsVideo() && packet->FrameIsKey()) {
    // A key frame always gets in. It restarts the list when the queue was
    // waiting for it, and also when it would overflow the limit: a stream of
    // key frames to a stalled consumer must not grow without bound.
    if (list.m_waitKey || list.m_bytes + size > limit) list.Restart();
    if (list.Store(packet) != ZB_OK) return ZB_E_FAILED;
    list.m_waitKey = false;
    return ZB_OK;
  }
  if (list.m_waitKey && !packet->FrameIsSmart() && !packet->FrameIsPicture()) return ZB_E_FAILED;
  if (size + list.m_bytes > limit) {
    // Later video may depend on the lost frame, so it is refused until a key frame; what is
    // already queued stays readable. A total exactly at the limit still fits.
    if (packet->FrameIsVideo()) list.m_waitKey = true;
    return ZB_E_FAILED;
  }
  return list.Store(packet);
}

int CZBNetStreamSimpleQueue::Get(CPacket*& packet) {
  CZBGuard lock(m_mutex);
  packet = static_cast<CPacket*>(m_list->RemoveHead());
  if (!packet) return ZB_E_FAILED;
  // Takes off what Store added, so a frame's size must not change while it is queued.
  m_list->m_bytes -= packet->FrameGetSize();
  return ZB_OK;
}
