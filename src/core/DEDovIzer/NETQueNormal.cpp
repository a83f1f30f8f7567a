#include "NETQueNormal.h"

#include "REZevu/ZBError.h"

namespace {
// More video frames than this waiting: the consumer is too far behind,
// start again from the next key-type frame.
constexpr int kMaxVideo = 30;
// A key-type frame leaves at most this many older video frames before it.
constexpr int kKeepBeforeKey = 2;
}  // namespace

INETQueNormal::INETQueNormal() : INETQuePaced(4), m_list(new INETQueNormalList) {
  Hold({m_list->m_packets.get()});
}

INETQueNormal::~INETQueNormal() {
  Reset();
}

int INETQueNormal::SetDelay(unsigned int) {
  return ZB_OK;
}

int INETQueNormal::Put(CPacket* packet) {
  CZBLockGuard lock(m_mutex);
  if (!packet) return ZB_E_INVALID_ARG;
  if (packet->FrameIsVideo() && packet->FrameIsKey()) SetIFrame(packet);
  if (!m_enabled || !m_iframe) return ZB_E_STATE;
  CZBPacketListEx& list = *m_list->m_packets;
  if (packet->FrameIsVideo()) {
    bool key = INETIsKeyType(packet);
    if (list.GetVideoCount() > kMaxVideo) ClearLocked();
    if (int refused = AwaitKey(packet, key)) return refused;
    while (key && list.GetVideoCount() > kKeepBeforeKey) {
      // Drop from the head up to and including the oldest video frame.
      while (CPacket* old = list.GetPacket(1)) {
        bool video = old->FrameIsVideo();
        old->Release();
        if (video) break;
      }
    }
  }
  return Store(list, packet);
}

CPacket* INETQueNormal::TakeNext() {
  CPacket* packet = m_list->m_packets->GetPacket(0);
  // Adopted as the frame is taken: Get reaches it for every video frame in
  // the call that takes it, and nothing changes m_fps while it is pending.
  if (packet && packet->FrameIsVideo() && m_fps == 0.0f) m_fps = packet->FrameGetFPS();
  return packet;
}

void INETQueNormal::OnDue(CPacket* packet, uint64_t due, uint64_t) {
  if (m_sent >= m_window && packet->FrameIsKey()) {
    // Re-anchor on the schedule, without absorbing lateness.
    m_anchor = due;
    m_sent = 0;
  }
  ++m_sent;
  float fps = packet->FrameGetFPS();
  if (fps != m_fps) {
    // Pacing restarts at the new rate with the next frame; a rate of 0 or
    // less keeps the interval we have.
    m_fps = fps;
    if (INETUsableFPS(fps)) m_interval = 1000.0 / fps;
    m_anchor = 0;
    m_sent = 0;
  }
}
