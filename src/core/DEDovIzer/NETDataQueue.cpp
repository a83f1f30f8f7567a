#include "NETDataQueue.h"

#include <atomic>
#include <cmath>

#include "REZevu/ZBError.h"

namespace {
std::atomic<unsigned int> g_queueCount{0};
std::atomic<unsigned int> g_defaultLimit{0};
}  // namespace

// The default limit is copied here, so a later SetDefaultLimit does not change this queue. Ids
// count up from 0.
INETDataQueue::INETDataQueue(unsigned int type)
    : m_type(type), m_limit(GetDefaultLimit()), m_id(g_queueCount.fetch_add(1, std::memory_order_relaxed)) {}

INETDataQueue::~INETDataQueue() {
  ReleaseIFrame();
  ReleasePending();
}

int INETDataQueue::Reset() {
  return ZB_OK;
}

int INETDataQueue::Clear() {
  return ZB_OK;
}

int INETDataQueue::Enable(bool) {
  return ZB_OK;
}

int INETDataQueue::GetIFrame(CPacket*& packet) {
  CZBLockGuard lock(m_mutex);
  packet = m_iframe;
  if (packet) packet->AddRef();
  return ZB_OK;
}

bool INETDataQueue::IsEnabled() {
  CZBLockGuard lock(m_mutex);
  return m_enabled;
}

int INETDataQueue::SetDelay(unsigned int) {
  return ZB_E_UNSUPPORTED;
}

int INETDataQueue::GetQState() {
  return 100;
}

int INETDataQueue::SetDropLevel(int) {
  return ZB_OK;
}

int INETDataQueue::GetDropLevel() {
  return 0;
}

int INETDataQueue::SetLimit(unsigned int limit) {
  CZBLockGuard lock(m_mutex);
  m_limit = limit;
  return ZB_OK;
}

unsigned int INETDataQueue::GetLimit() {
  CZBLockGuard lock(m_mutex);
  return m_limit;
}

void INETDataQueue::SetDefaultLimit(unsigned int limit) {
  g_defaultLimit.store(limit, std::memory_order_relaxed);
}

unsigned int INETDataQueue::GetDefaultLimit() {
  return g_defaultLimit.load(std::memory_order_relaxed);
}

void INETDataQueue::SetIFrame(CPacket* packet) {
  // AddRef comes first: if packet is already m_iframe, releasing first could drop its last
  // reference. packet must not be null.
  packet->AddRef();
  ReleaseIFrame();
  m_iframe = packet;
}

void INETDataQueue::ReleaseIFrame() {
  if (m_iframe) m_iframe->Release();
  m_iframe = nullptr;
}

void INETDataQueue::ReleasePending() {
  if (m_pending) m_pending->Release();
  m_pending = nullptr;
}

bool INETUsableFPS(float fps) {
  return std::isfinite(fps) && fps > 0.0f && std::isfinite(1000.0 / fps);
}

uint64_t INETDueTime(uint64_t anchor, uint32_t sent, double interval) {
  // Counting from the anchor keeps truncation from adding up: anchor 1000 and interval 33.4 give
  // 1066 for sent 2 (1066.8) and 1100 for sent 3 (1100.2).
  double due = static_cast<double>(anchor) + static_cast<double>(sent) * interval;
  // The bound is the largest double below 2^64; converting 2^64 or more to uint64_t is undefined.
  if (!(due < 18446744073709549568.0)) return UINT64_MAX;  // also catches NaN
  if (due <= 0.0) return 0;
  return static_cast<uint64_t>(due);
}

// ---- INETQuePaced ----

int INETQuePaced::Reset() {
  CZBLockGuard lock(m_mutex);
  ResetLocked();
  return ZB_OK;
}

void INETQuePaced::ResetLocked() {
  ClearLists();
  m_sent = 0;
  m_anchor = 0;
  ReleasePending();
  ReleaseIFrame();
}

void INETQuePaced::ClearLocked() {
  ClearLists();
  m_sent = 0;
  m_anchor = 0;
  m_needKey = true;
  ReleasePending();
}

int INETQuePaced::Clear() {
  CZBLockGuard lock(m_mutex);
  if (m_enabled) ClearLocked();
  return ZB_OK;
}

int INETQuePaced::Enable(bool enable) {
  CZBLockGuard lock(m_mutex);
  if (enable == m_enabled) return ZB_OK;
  m_enabled = enable;
  // Disabling empties the queue as well: nothing stays held while off.
  ClearLocked();
  return ZB_OK;
}

void INETQuePaced::ClearLists() {
  for (CZBPacketList* list : m_lists) list->Clear();
}

int INETQuePaced::GetNum(bool videoOnly) {
  CZBLockGuard lock(m_mutex);
  int n = 0;
  for (const CZBPacketList* list : m_lists) n += videoOnly ? list->GetVideoCount() : list->GetPacketCount();
  return n;
}

double INETQuePaced::GetInterval() {
  CZBLockGuard lock(m_mutex);
  return m_interval;
}

int INETQuePaced::Store(CZBPacketList& list, CPacket* packet) {
  int result = list.PutPacket(packet, 1);
  // Only a stored packet gains a reference; a refused one keeps the count it came with.
  if (result == ZB_OK) packet->AddRef();
  return result;
}

int INETQuePaced::AwaitKey(CPacket* packet, bool key) {
  if (!m_needKey) return ZB_OK;
  if (!key) return ZB_E_FAILED;
  // 25 fps gives 40 ms. An unusable rate still ends the wait.
  if (INETUsableFPS(packet->FrameGetFPS())) m_interval = 1000.0 / packet->FrameGetFPS();
  m_needKey = false;
  return ZB_OK;
}

int INETQuePaced::Get(CPacket*& packet) {
  CZBLockGuard lock(m_mutex);
  packet = nullptr;
  if (!m_enabled) return ZB_E_STATE;
  if (!m_pending) {
    m_pending = TakeNext();
    if (!m_pending) return ZB_E_EMPTY;
  }
  if (!m_pending->FrameIsVideo()) {
    HandOver(packet);
    return ZB_OK;
  }
  // The real clock is read only when the answer depends on it: the last
  // reading serves while it already shows the frame due, since that clock
  // never runs back. A test clock may be set back at any time: it is read
  // on every call.
  uint64_t due = m_anchor != 0 ? INETDueTime(m_anchor, m_sent, m_interval) : 0;
  uint64_t now = m_seen;
  const bool test = CZBTime::IsTestClock();
  if (m_anchor == 0 || due > now || test || m_seenTest || DueNeedsTime()) {
    m_seenTest = test;
    now = m_seen = CZBTime::GetTimeMS();
    if (m_anchor == 0) {
      m_anchor = now;
      m_sent = 0;
    }
    due = INETDueTime(m_anchor, m_sent, m_interval);
    if (due > now) return ZB_E_FAILED;
  }
  OnDue(m_pending, due, now);
  HandOver(packet);
  return ZB_OK;
}
