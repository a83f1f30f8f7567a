#include "NETQueNormal.h"

#include "REZevu/ZBError.h"

namespace {
// More video frames than this waiting: the consumer is too far behind,
// start again from the next key-type frame.
constexpr int kMaxVideo = 30;
// A key-type frame leaves at most this many older video frames before it.
constexpr int kKeepBeforeKey = 2;
}  // namespace

INETQueNormal::INETQueNormal() : INETDataQueue(4), m_list(new INETQueNormalList) {}

INETQueNormal::~INETQueNormal() {
  Reset();
}

double INETQueNormal::GetInterval() {
  CZBGuard lock(m_mutex);
  return m_interval;
}

int INETQueNormal::Reset() {
  CZBGuard lock(m_mutex);
  m_list->m_packets->Clear();
  m_sent = 0;
  m_anchor = 0;
  ReleasePending();
  ReleaseIFrame();
  return ZB_OK;
}

void INETQueNormal::ClearLocked() {
  m_list->m_packets->Clear();
  m_sent = 0;
  m_anchor = 0;
  m_needKey = true;
  ReleasePending();
}

int INETQueNormal::Clear() {
  CZBGuard lock(m_mutex);
  if (m_enabled) ClearLocked();
  return ZB_OK;
}

int INETQueNormal::Enable(bool enable) {
  CZBGuard lock(m_mutex);
  if (enable == m_enabled) return ZB_OK;
  m_enabled = enable;
  ClearLocked();
  return ZB_OK;
}

int INETQueNormal::SetDelay(unsigned int) {
  return ZB_OK;
}

int INETQueNormal::Put(CPacket* packet) {
  CZBGuard lock(m_mutex);
  if (!packet) return ZB_E_INVALID_ARG;
  if (packet->FrameIsVideo() && packet->FrameIsKey()) SetIFrame(packet);
  if (!m_enabled || !m_iframe) return ZB_E_STATE;
  CZBPacketListEx& list = *m_list->m_packets;
  if (packet->FrameIsVideo()) {
    bool key = INETIsKeyType(packet);
    if (list.GetVideoCount() > kMaxVideo) ClearLocked();
    if (m_needKey) {
      if (!key) return ZB_E_FAILED;
      if (INETUsableFPS(packet->FrameGetFPS())) m_interval = 1000.0 / packet->FrameGetFPS();
      m_needKey = false;
    }
    while (key && list.GetVideoCount() > kKeepBeforeKey) {
      // Drop from the head up to and including the oldest video frame.
      while (CPacket* old = list.GetPacket(1)) {
        bool video = old->FrameIsVideo();
        old->Release();
        if (video) break;
      }
    }
  }
  int result = list.PutPacket(packet, 1);
  if (result == ZB_OK) packet->AddRef();
  return result;
}

int INETQueNormal::Get(CPacket*& packet) {
  CZBGuard lock(m_mutex);
  packet = nullptr;
  if (!m_enabled) return ZB_E_STATE;
  if (!m_pending) {
    m_pending = m_list->m_packets->GetPacket(0);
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
  if (m_fps == 0.0f) m_fps = m_pending->FrameGetFPS();
  uint64_t due = INETDueTime(m_anchor, m_sent, m_interval);
  if (due > now) return ZB_E_FAILED;
  if (m_sent >= m_window && m_pending->FrameIsKey()) {
    // Re-anchor on the schedule, without absorbing lateness.
    m_anchor = due;
    m_sent = 0;
  }
  ++m_sent;
  float fps = m_pending->FrameGetFPS();
  if (fps != m_fps) {
    // Pacing restarts at the new rate with the next frame; a rate of 0 or
    // less keeps the interval we have.
    m_fps = fps;
    if (INETUsableFPS(fps)) m_interval = 1000.0 / fps;
    m_anchor = 0;
    m_sent = 0;
  }
  HandOver(packet);
  return ZB_OK;
}

int INETQueNormal::GetNum(bool videoOnly) {
  CZBGuard lock(m_mutex);
  return videoOnly ? m_list->m_packets->GetVideoCount() : m_list->m_packets->GetPacketCount();
}
