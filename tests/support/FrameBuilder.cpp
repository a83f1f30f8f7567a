/*
 * Turns short calls into packets: the frame helpers all go through Frame, which combines the
 * flags, fills the payload and stamps the packet. The clock is a double in milliseconds, cut to
 * whole ones only when a stamp is read, so fractions of a frame interval are not lost.
 */
#include "FrameBuilder.h"

#include <vector>

FrameBuilder::FrameBuilder(float fps, uint64_t start, unsigned int payload)
    : m_fps(fps), m_time(static_cast<double>(start)), m_payload(payload) {}

PacketPtr FrameBuilder::Frame(unsigned char type, bool key, bool video, unsigned int extraFlags,
                              unsigned char codec) {
  unsigned int flags = extraFlags | (key ? ZB_FRAME_FLAG_KEY : 0) | (video ? ZB_FRAME_FLAG_VIDEO : 0);
  // The fill byte goes up by one per frame, so neighbouring frames differ in content; after 255 it
  // wraps to 0.
  std::vector<unsigned char> payload(m_payload, ++m_fill);
  PacketPtr packet(CPacket::Create(type, video ? codec : ZB_CODEC_AAC, flags, m_fps, NextStamp(),
                                   payload.data(), m_payload));
  // At 30 fps the stamps run 1000000, 1000033, 1000066. A rate of 0 keeps the clock still.
  if (video && m_fps > 0) m_time += 1000.0 / m_fps;
  return packet;
}

PacketPtr FrameBuilder::I(unsigned int extraFlags) {
  return Frame(ZB_FRAME_TYPE_I, true, true, extraFlags);
}

PacketPtr FrameBuilder::P() {
  return Frame(ZB_FRAME_TYPE_P, false);
}

PacketPtr FrameBuilder::VI() {
  return Frame(ZB_FRAME_TYPE_VI, true);
}

PacketPtr FrameBuilder::D() {
  return Frame(ZB_FRAME_TYPE_DISCARDABLE, false);
}

PacketPtr FrameBuilder::Picture() {
  return Frame(ZB_FRAME_TYPE_PICTURE, false, true, ZB_FRAME_FLAG_PICTURE, ZB_CODEC_MJPEG);
}

PacketPtr FrameBuilder::Audio() {
  return Frame(0, false, false);
}

std::vector<PacketPtr> FrameBuilder::Gop(int count) {
  std::vector<PacketPtr> gop;
  for (int i = 0; i < count; ++i) gop.push_back(i == 0 ? I() : P());
  return gop;
}
