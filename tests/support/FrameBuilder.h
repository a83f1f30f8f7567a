// Test fixture: builds CPacket frames of a given type, key flag, rate and
// time stamp, and GOP sequences, with frame times that advance by the frame
// interval. Frames come back in PacketPtr, which releases its reference.
// One thread at a time per builder.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "REZevu/Packet.h"

struct PacketReleaser {
  void operator()(CPacket* packet) const {
    if (packet) packet->Release();
  }
};
using PacketPtr = std::unique_ptr<CPacket, PacketReleaser>;

// Takes over one reference (for frames a queue handed out).
inline PacketPtr Adopt(CPacket* packet) {
  return PacketPtr(packet);
}

class FrameBuilder {
 public:
  // fps: rate written into every frame and the time step between video
  // frames; start: time stamp of the first frame (ms).
  explicit FrameBuilder(float fps = 25.0f, uint64_t start = 1000000, unsigned int payload = 64);

  // Video frames: each takes the current time stamp, then time advances one
  // frame interval. I and VI frames are key frames.
  PacketPtr I(unsigned int extraFlags = 0);
  PacketPtr P();
  PacketPtr VI();
  PacketPtr D();  // discardable
  // GOP-free picture frame (type 4, codec 3).
  PacketPtr Picture();
  // Audio at the current time stamp (time does not advance).
  PacketPtr Audio();
  // Any frame: video adds ZB_FRAME_FLAG_VIDEO, advances time when video.
  PacketPtr Frame(unsigned char type, bool key, bool video = true, unsigned int extraFlags = 0,
                  unsigned char codec = ZB_CODEC_H264);

  // An I frame and count - 1 P frames.
  std::vector<PacketPtr> Gop(int count);

  void SetFPS(float fps) { m_fps = fps; }
  void SetPayload(unsigned int payload) { m_payload = payload; }
  // Moves the time stamp of the next frame.
  void Skip(int64_t ms) { m_time += static_cast<double>(ms); }
  uint64_t NextStamp() const { return static_cast<uint64_t>(m_time); }

 private:
  float m_fps;
  double m_time;
  unsigned int m_payload;
  unsigned char m_fill = 0;
};
