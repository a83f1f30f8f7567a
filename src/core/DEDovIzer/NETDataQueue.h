// INETDataQueue is the base of every frame queue behind the VEDIRQue
// functions: the shared state (latest key frame, pending frame, pacing
// anchor) and the virtual operations with their defaults. One producer
// thread calls Put and one consumer thread Get; any thread may call the
// rest. Every operation holds m_mutex for its whole duration.
#pragma once

#include <cstdint>

#include "DEDovIzerDefine.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBTime.h"

class DEDOVIZER_API INETDataQueue : public CZBObject {
 public:
  explicit INETDataQueue(unsigned int type);
  // Releases the latest key frame and the pending frame.
  ~INETDataQueue() override;
  INETDataQueue(const INETDataQueue&) = delete;
  INETDataQueue& operator=(const INETDataQueue&) = delete;

  virtual int Reset();
  virtual int Clear();
  virtual int Enable(bool enable);
  // 0 when stored; the queue takes its own reference, the caller keeps its.
  virtual int Put(CPacket* packet) = 0;
  // 0 with a frame whose reference passes to the caller.
  virtual int Get(CPacket*& packet) = 0;
  // The latest key frame with a new reference for the caller (null: none).
  virtual int GetIFrame(CPacket*& packet);
  virtual bool IsEnabled();
  virtual int GetNum(bool videoOnly) = 0;
  virtual int SetDelay(unsigned int delay);
  virtual int GetQState();
  virtual int SetDropLevel(int level);
  virtual int GetDropLevel();

  // The stored packet limit; no queue rule reads it.
  int SetLimit(unsigned int limit);
  unsigned int GetLimit();
  unsigned int GetType() const { return m_type; }
  unsigned int GetId() const { return m_id; }

  // Process-wide default of m_limit for queues built from now on.
  static void SetDefaultLimit(unsigned int limit);
  static unsigned int GetDefaultLimit();

 protected:
  // Holds packet as the latest key frame (one reference), releasing the old.
  void SetIFrame(CPacket* packet);
  void ReleaseIFrame();
  void ReleasePending();
  // Hands the pending frame (and its reference) to the caller.
  void HandOver(CPacket*& packet) {
    packet = m_pending;
    m_pending = nullptr;
  }

  CZBMutex m_mutex;
  const unsigned int m_type;
  unsigned int m_limit;          // guarded by m_mutex
  bool m_enabled = true;         // guarded by m_mutex
  CPacket* m_iframe = nullptr;   // guarded by m_mutex; one reference
  CPacket* m_pending = nullptr;  // guarded by m_mutex; one reference
  uint64_t m_baseMS = 0;         // guarded by m_mutex; wall-clock anchor, 0 = none
  CZBTime m_baseTime;            // guarded by m_mutex; frame time of the anchor
  CZBTime m_lastTime;            // guarded by m_mutex; last delivered video frame time
  const unsigned int m_id;
};

// True when fps gives a frame interval the paced queues can use.
DEDOVIZER_API bool INETUsableFPS(float fps);
// anchor + sent * interval in ms, truncated; saturates instead of overflowing.
DEDOVIZER_API uint64_t INETDueTime(uint64_t anchor, uint32_t sent, double interval);

// Frame classes of the queue rules.
inline bool INETIsDiscardable(CPacket* packet) {
  return packet->FrameIsVideo() && packet->FrameGetType() == ZB_FRAME_TYPE_DISCARDABLE;
}
inline bool INETIsKeyType(CPacket* packet) {
  return packet->FrameIsVideo() &&
         (packet->FrameGetType() == ZB_FRAME_TYPE_I || packet->FrameGetType() == ZB_FRAME_TYPE_VI);
}
inline bool INETIsGopFree(CPacket* packet) {
  return packet->FrameGetCodec() == ZB_CODEC_MJPEG && packet->FrameGetType() == ZB_FRAME_TYPE_PICTURE;
}
