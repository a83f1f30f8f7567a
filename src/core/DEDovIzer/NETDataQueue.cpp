#include "NETDataQueue.h"

#include <atomic>
#include <cmath>

#include "REZevu/ZBError.h"

namespace {
std::atomic<unsigned int> g_queueCount{0};
std::atomic<unsigned int> g_defaultLimit{0};
}  // namespace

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
  CZBGuard lock(m_mutex);
  packet = m_iframe;
  if (packet) packet->AddRef();
  return ZB_OK;
}

bool INETDataQueue::IsEnabled() {
  CZBGuard lock(m_mutex);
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
  CZBGuard lock(m_mutex);
  m_limit = limit;
  return ZB_OK;
}

unsigned int INETDataQueue::GetLimit() {
  CZBGuard lock(m_mutex);
  return m_limit;
}

void INETDataQueue::SetDefaultLimit(unsigned int limit) {
  g_defaultLimit.store(limit, std::memory_order_relaxed);
}

unsigned int INETDataQueue::GetDefaultLimit() {
  return g_defaultLimit.load(std::memory_order_relaxed);
}

void INETDataQueue::SetIFrame(CPacket* packet) {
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
  double due = static_cast<double>(anchor) + static_cast<double>(sent) * interval;
  if (!(due < 18446744073709549568.0)) return UINT64_MAX;  // also catches NaN
  if (due <= 0.0) return 0;
  return static_cast<uint64_t>(due);
}
