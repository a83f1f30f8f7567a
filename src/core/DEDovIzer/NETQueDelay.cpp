#include "NETQueDelay.h"

#include <utility>

#include "REZevu/ZBError.h"

namespace {
// A time-stamp step above this (or backwards) restarts the measuring window.
constexpr uint64_t kMaxStampGapMS = 5000;
// Frames of the first window after which a first estimate replaces the
// interval taken from the frame rate.
constexpr unsigned int kFirstEstimate = 10;

int Store(CZBPacketList& list, CPacket* packet) {
  int result = list.PutPacket(packet, 1);
  if (result == ZB_OK) packet->AddRef();
  return result;
}
}  // namespace

INETQueDelay::INETQueDelay()
    : INETDataQueue(2),
      m_fill(new INETQueDelayList),
      m_next(new INETQueDelayList),
      m_drain(new INETQueDelayList) {}

INETQueDelay::~INETQueDelay() {
  Reset();
}

double INETQueDelay::GetInterval() {
  CZBGuard lock(m_mutex);
  return m_interval;
}

int INETQueDelay::Reset() {
  CZBGuard lock(m_mutex);
  m_fill->m_packets->Clear();
  m_next->m_packets->Clear();
  m_drain->m_packets->Clear();
  m_winCount = 0;
  m_winStart = 0;
  m_sent = 0;
  m_anchor = 0;
  ReleasePending();
  ReleaseIFrame();
  return ZB_OK;
}

void INETQueDelay::ClearLocked() {
  m_fill->m_packets->Clear();
  m_next->m_packets->Clear();
  m_drain->m_packets->Clear();
  m_sent = 0;
  m_anchor = 0;
  m_needKey = true;
  ReleasePending();
}

int INETQueDelay::Clear() {
  CZBGuard lock(m_mutex);
  if (m_enabled) ClearLocked();
  return ZB_OK;
}

int INETQueDelay::Enable(bool enable) {
  CZBGuard lock(m_mutex);
  if (enable == m_enabled) return ZB_OK;
  m_enabled = enable;
  // Disabling empties the queue as well: nothing stays held while off.
  ClearLocked();
  return ZB_OK;
}

int INETQueDelay::SetDelay(unsigned int delay) {
  CZBGuard lock(m_mutex);
  m_delay = delay < 2 ? 2 : delay;
  return ZB_OK;
}

void INETQueDelay::Measure(CPacket* packet) {
  uint64_t stamp = packet->FrameGetTimeStamp();
  if (stamp - m_lastStamp > kMaxStampGapMS) {
    m_winStart = 0;
    m_winCount = 0;
  }
  m_lastStamp = stamp;
  ++m_winCount;
  if (m_winStart == 0) m_winStart = stamp;
  if (m_winCount >= m_window) {
    ++m_windows;
    m_interval = static_cast<double>(stamp - m_winStart) / m_winCount;
    m_winStart = stamp;
    m_winCount = 0;
  } else if (m_windows == 0 && m_winCount >= kFirstEstimate) {
    m_interval = static_cast<double>(stamp - m_winStart) / m_winCount;
  }
}

int INETQueDelay::Put(CPacket* packet) {
  CZBGuard lock(m_mutex);
  if (!packet) return ZB_E_INVALID_ARG;
  if (packet->FrameIsVideo()) {
    if (packet->FrameIsKey()) SetIFrame(packet);
    Measure(packet);
  }
  if (!m_enabled || !m_iframe) return ZB_E_STATE;
  if (!packet->FrameIsVideo()) return Store(*m_fill->m_packets, packet);

  bool key = INETIsKeyType(packet);
  if (m_needKey) {
    if (!key) return ZB_E_FAILED;
    // A rate of 0 or less keeps the interval we have (0: unpaced).
    if (INETUsableFPS(packet->FrameGetFPS())) m_interval = 1000.0 / packet->FrameGetFPS();
    m_needKey = false;
  }
  if (m_fill->m_packets->GetVideoCount() >= static_cast<int>(m_delay)) {
    if (m_next->m_packets->GetPacketCount() == 0) {
      std::swap(m_fill, m_next);
    } else if (m_drain->m_packets->GetPacketCount() == 0) {
      std::swap(m_drain, m_next);  // drain = next, next = old drain
      std::swap(m_next, m_fill);   // next = fill, fill = old drain
    } else if (key) {
      m_fill->m_packets->Clear();  // all three busy: drop the chunk being built
    }
  }
  return Store(*m_fill->m_packets, packet);
}

int INETQueDelay::Get(CPacket*& packet) {
  CZBGuard lock(m_mutex);
  packet = nullptr;
  if (!m_enabled) return ZB_E_STATE;
  if (!m_pending) {
    m_pending = m_drain->m_packets->GetPacket(0);
    if (!m_pending) {
      std::swap(m_next, m_drain);
      m_pending = m_drain->m_packets->GetPacket(0);
      m_anchor = 0;
    }
    if (!m_pending) return ZB_E_EMPTY;
  }
  if (!m_pending->FrameIsVideo()) {
    HandOver(packet);
    return ZB_OK;
  }
  uint64_t now = CZBTime::GetTimeMS();
  if (m_anchor == 0) {
    m_anchor = now;
    m_sent = 0;
  }
  if (INETDueTime(m_anchor, m_sent, m_interval) > now) return ZB_E_FAILED;
  if (++m_sent >= m_window) {
    // Re-anchor every window; lateness is absorbed.
    m_anchor = now;
    m_sent = 1;
  }
  HandOver(packet);
  return ZB_OK;
}

int INETQueDelay::GetNum(bool videoOnly) {
  CZBGuard lock(m_mutex);
  int n = 0;
  for (const auto* list : {m_fill.get(), m_next.get(), m_drain.get()})
    n += videoOnly ? list->m_packets->GetVideoCount() : list->m_packets->GetPacketCount();
  return n;
}
