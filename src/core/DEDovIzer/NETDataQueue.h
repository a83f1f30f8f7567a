// INETDataQueue is the base of every frame queue behind the VEDIRQue
// functions: the shared state (latest key frame, pending frame, pacing
// anchor) and the virtual operations with their defaults. INETQuePaced is
// what the delay and normal queues add to it. One producer thread calls Put
// and one consumer thread Get; any thread may call the rest. Every
// operation holds m_mutex (a non-recursive CZBLock) for its whole duration;
// an operation never calls another that locks: the shared work is in the
// ...Locked helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "DEDovIzerDefine.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBPacketList.h"
#include "REZevu/ZBTime.h"

class INETDataQueue : public CZBObject {
 public:
  explicit INETDataQueue(unsigned int type);
  // Releases the latest key frame and the pending frame.
  ~INETDataQueue() override;
  INETDataQueue(const INETDataQueue&) = delete;
  INETDataQueue& operator=(const INETDataQueue&) = delete;

  virtual int Reset() ZB_EXCLUDES(m_mutex);
  virtual int Clear() ZB_EXCLUDES(m_mutex);
  virtual int Enable(bool enable) ZB_EXCLUDES(m_mutex);
  // 0 when stored; the queue takes its own reference, the caller keeps its.
  virtual int Put(CPacket* packet) ZB_EXCLUDES(m_mutex) = 0;
  // 0 with a frame whose reference passes to the caller.
  virtual int Get(CPacket*& packet) ZB_EXCLUDES(m_mutex) = 0;
  // The latest key frame with a new reference for the caller (null: none).
  virtual int GetIFrame(CPacket*& packet) ZB_EXCLUDES(m_mutex);
  virtual bool IsEnabled() ZB_EXCLUDES(m_mutex);
  virtual int GetNum(bool videoOnly) ZB_EXCLUDES(m_mutex) = 0;
  virtual int SetDelay(unsigned int delay) ZB_EXCLUDES(m_mutex);
  virtual int GetQState() ZB_EXCLUDES(m_mutex);
  virtual int SetDropLevel(int level) ZB_EXCLUDES(m_mutex);
  virtual int GetDropLevel() ZB_EXCLUDES(m_mutex);

  // The stored packet limit; no queue rule reads it.
  int SetLimit(unsigned int limit) ZB_EXCLUDES(m_mutex);
  unsigned int GetLimit() ZB_EXCLUDES(m_mutex);
  unsigned int GetType() const { return m_type; }
  unsigned int GetId() const { return m_id; }

  // Process-wide default of m_limit for queues built from now on.
  static void SetDefaultLimit(unsigned int limit);
  static unsigned int GetDefaultLimit();

 protected:
  // Holds packet as the latest key frame (one reference), releasing the old.
  void SetIFrame(CPacket* packet) ZB_REQUIRES(m_mutex);
  void ReleaseIFrame() ZB_REQUIRES(m_mutex);
  void ReleasePending() ZB_REQUIRES(m_mutex);
  // Hands the pending frame (and its reference) to the caller.
  void HandOver(CPacket*& packet) ZB_REQUIRES(m_mutex) {
    packet = m_pending;
    m_pending = nullptr;
  }

  CZBLock m_mutex;
  const unsigned int m_type;
  unsigned int m_limit ZB_GUARDED_BY(m_mutex);
  bool m_enabled ZB_GUARDED_BY(m_mutex) = true;
  CPacket* m_iframe ZB_GUARDED_BY(m_mutex) = nullptr;   // one reference
  CPacket* m_pending ZB_GUARDED_BY(m_mutex) = nullptr;  // one reference
  uint64_t m_baseMS ZB_GUARDED_BY(m_mutex) = 0;         // wall-clock anchor, 0 = none
  CZBTime m_baseTime ZB_GUARDED_BY(m_mutex);            // frame time of the anchor
  CZBTime m_lastTime ZB_GUARDED_BY(m_mutex);            // last delivered video frame time
  const unsigned int m_id;
};

// The delay and normal queues: they wait for a key-type frame before they
// take video, hand video out at m_interval from a wall-clock anchor, and
// empty their lists on Clear, Enable and Reset. The derived queue names its
// packet lists once (Hold) and reads them in its own order (TakeNext).
class INETQuePaced : public INETDataQueue {
 public:
  // Empties the lists, forgets the key frame and restarts pacing. 0.
  int Reset() ZB_EXCLUDES(m_mutex) override;
  // Only while enabled: empties the lists and waits for a key-type frame. 0.
  int Clear() ZB_EXCLUDES(m_mutex) override;
  // A change empties the queue as Clear does. 0.
  int Enable(bool enable) ZB_EXCLUDES(m_mutex) override;
  // 0 with a frame; ZB_E_STATE disabled; ZB_E_EMPTY nothing readable;
  // ZB_E_FAILED the frame is not yet due.
  int Get(CPacket*& packet) ZB_EXCLUDES(m_mutex) override;

  // Video frames (videoOnly) or all frames held in the lists.
  int GetNum(bool videoOnly) ZB_EXCLUDES(m_mutex) override;

  // The frame interval in ms; 0 hands video out unpaced.
  double GetInterval() ZB_EXCLUDES(m_mutex);

 protected:
  explicit INETQuePaced(unsigned int type) : INETDataQueue(type) {}

  // The derived queue's parts, called under m_mutex: take the next readable
  // frame with its reference (null: none); the bookkeeping as a due video
  // frame goes out.
  virtual CPacket* TakeNext() ZB_REQUIRES(m_mutex) = 0;
  virtual void OnDue(CPacket* packet, uint64_t due, uint64_t now) ZB_REQUIRES(m_mutex) = 0;
  // True when the next OnDue uses its now (Get then reads the clock).
  virtual bool DueNeedsTime() const ZB_REQUIRES(m_mutex) { return false; }

  // Names the derived queue's packet lists, which outlive every call here.
  void Hold(std::initializer_list<CZBPacketList*> lists) { m_lists = lists; }
  // Removes and releases every frame of the lists.
  void ClearLists() ZB_REQUIRES(m_mutex);

  // Stores packet at the tail of list; on 0 the list holds its own
  // reference. The list's result.
  static int Store(CZBPacketList& list, CPacket* packet);
  // While the queue waits for a key-type frame, other video is refused with
  // ZB_E_FAILED; a key-type frame ends the wait and sets the interval from
  // its rate (a rate of 0 or less keeps the interval there is). 0 otherwise.
  int AwaitKey(CPacket* packet, bool key) ZB_REQUIRES(m_mutex);
  // Empties the lists, restarts pacing and waits for a key-type frame.
  void ClearLocked() ZB_REQUIRES(m_mutex);
  // Reset's work, for a derived Reset that holds the lock already.
  void ResetLocked() ZB_REQUIRES(m_mutex);

  bool m_needKey ZB_GUARDED_BY(m_mutex) = true;
  double m_interval ZB_GUARDED_BY(m_mutex) = 0.0;     // ms per video frame; 0: unpaced
  unsigned int m_window ZB_GUARDED_BY(m_mutex) = 50;  // frames between re-anchoring points
  unsigned int m_sent ZB_GUARDED_BY(m_mutex) = 0;     // video frames handed out since the anchor
  uint64_t m_anchor ZB_GUARDED_BY(m_mutex) = 0;       // wall-clock anchor in ms; 0: none
  uint64_t m_seen ZB_GUARDED_BY(m_mutex) = 0;         // Get's last clock reading
  bool m_seenTest ZB_GUARDED_BY(m_mutex) = false;     // whether the test clock gave it

 private:
  std::vector<CZBPacketList*> m_lists;  // not owned
};

// The holder of a paced queue's list: owns one base-library packet list of
// 32-item growth steps and a 2 MiB frame budget (a frame past it is refused
// and Put returns the list's code), and empties it when it goes.
template <class List>
class INETQueListT : public CZBObject {
 public:
  INETQueListT() : m_packets(new List(32, 2097152)) {}
  ~INETQueListT() override { m_packets->Clear(); }

  std::unique_ptr<List> m_packets;
};

// True when fps gives a frame interval the paced queues can use.
bool INETUsableFPS(float fps);
// anchor + sent * interval in ms, truncated; saturates instead of overflowing.
uint64_t INETDueTime(uint64_t anchor, uint32_t sent, double interval);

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
