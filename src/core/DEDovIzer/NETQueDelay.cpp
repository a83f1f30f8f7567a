#include "NETQueDelay.h"

#include <utility>

#include "REZevu/ZBError.h"

namespace {
// A time-stamp step above this (or backwards) restarts the measuring window.
constexpr uint64_t kMaxStampGapMS = 5000;
// Frames of the first window after which a first estimate replaces the
// interval taken from the frame rate.
constexpr unsigned int kFirstEstimate = 10;
}  // namespace

INETQueDelay::INETQueDelay()
    : INETQuePaced(2),
      m_fill(new INETQueDelayList),
      m_next(new INETQueDelayList),
      m_drain(new INETQueDelayList) {
  // The three chunks trade places, but stay these three lists.
  Hold({m_fill->m_packets.get(), m_next->m_packets.get(), m_drain->m_packets.get()});
}

INETQueDelay::~INETQueDelay() {
  Reset();
}

int INETQueDelay::Reset() {
  CZBLockGuard lock(m_mutex);
  m_winCount = 0;
  m_winStart = 0;
  ResetLocked();
  return ZB_OK;
}

int INETQueDelay::SetDelay(unsigned int delay) {
  CZBLockGuard lock(m_mutex);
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
  CZBLockGuard lock(m_mutex);
  if (!packet) return ZB_E_INVALID_ARG;
  if (packet->FrameIsVideo()) {
    if (packet->FrameIsKey()) SetIFrame(packet);
    Measure(packet);
  }
  if (!m_enabled || !m_iframe) return ZB_E_STATE;
  if (!packet->FrameIsVideo()) return Store(*m_fill->m_packets, packet);

  bool key = INETIsKeyType(packet);
  if (int refused = AwaitKey(packet, key)) return refused;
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

CPacket* INETQueDelay::TakeNext() {
  if (CPacket* packet = m_drain->m_packets->GetPacket(0)) return packet;
  std::swap(m_next, m_drain);
  m_anchor = 0;
  return m_drain->m_packets->GetPacket(0);
}

void INETQueDelay::OnDue(CPacket*, uint64_t, uint64_t now) {
  if (++m_sent >= m_window) {
    m_anchor = now;
    m_sent = 1;
  }
}
