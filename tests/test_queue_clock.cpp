// The paced queues (delay, normal) and the clock: Get reads it only when the
// answer depends on it, and the answers stay those of a read on every call.
#include <gtest/gtest.h>

#include <vector>

#include "FrameBuilder.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBTime.h"
#include "VEDIRQueue.h"

namespace {

// A queue of type, deleted with the fixture.
class PacedQueue {
 public:
  explicit PacedQueue(unsigned int type) {
    if (VEDIRQueCreate(&m_q, type) != ZB_OK) m_q = nullptr;
    VEDIRQueSetDelay(m_q, 8);  // delay queue: each case reads within one chunk
  }
  ~PacedQueue() { VEDIRQueDelete(m_q); }
  PacedQueue(const PacedQueue&) = delete;
  PacedQueue& operator=(const PacedQueue&) = delete;

  void Put(const PacketPtr& frame) { ASSERT_EQ(VEDIRQuePut(m_q, frame.get()), ZB_OK); }
  // Get's result; a frame handed out is released.
  int Get() {
    CPacket* out = nullptr;
    int r = VEDIRQueGet(m_q, &out);
    if (out) out->Release();
    return r;
  }
  void* m_q = nullptr;
};

class PacedClock : public ::testing::TestWithParam<unsigned int> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Queues, PacedClock, ::testing::Values(2u, 4u),
                         [](const ::testing::TestParamInfo<unsigned int>& info) {
                           return info.param == 2 ? "Delay" : "Normal";
                         });

// At 25 fps from the first hand-out: one frame each 40 ms, never early;
// after a late consumer the frames due by then go at once (the time read
// for the first of them does for the rest), and the next waits again.
TEST_P(PacedClock, FramesGoOutOnScheduleAndNeverEarly) {
  CZBTestClock clock;
  PacedQueue q(GetParam());
  ASSERT_NE(q.m_q, nullptr);
  FrameBuilder frames(25.0f);
  // Nine frames: the delay queue's first chunk (eight) is readable, and the
  // interval is still the one of the rate (it measures from ten frames on).
  for (PacketPtr& f : frames.Gop(9)) q.Put(f);

  EXPECT_EQ(q.Get(), ZB_OK);  // anchors the schedule: +0
  EXPECT_EQ(q.Get(), ZB_E_FAILED);
  clock.Advance(39);
  EXPECT_EQ(q.Get(), ZB_E_FAILED);
  clock.Advance(1);
  EXPECT_EQ(q.Get(), ZB_OK);  // +40
  EXPECT_EQ(q.Get(), ZB_E_FAILED);

  clock.Advance(100);               // now +140
  EXPECT_EQ(q.Get(), ZB_OK);        // +80
  EXPECT_EQ(q.Get(), ZB_OK);        // +120
  EXPECT_EQ(q.Get(), ZB_E_FAILED);  // +160
  clock.Advance(20);
  EXPECT_EQ(q.Get(), ZB_OK);
}

// A frame due by the clock of an earlier Get is not due by another clock
// that stands earlier: installing the test clock is noticed.
TEST_P(PacedClock, ASwitchOfClockIsNoticed) {
  PacedQueue q(GetParam());
  ASSERT_NE(q.m_q, nullptr);
  FrameBuilder frames(0.0f);  // no rate: unpaced, every frame due at the anchor
  for (PacketPtr& f : frames.Gop(24)) q.Put(f);
  ASSERT_EQ(q.Get(), ZB_OK);  // anchored on the system's clock
  ASSERT_EQ(q.Get(), ZB_OK);
  CZBTestClock early(1);  // long before that anchor
  EXPECT_EQ(q.Get(), ZB_E_FAILED);
}

// The test clock set back while it stays on (a second test clock, with no
// Get in between): a frame due by the earlier reading is not due by it.
TEST_P(PacedClock, ATestClockSetBackIsNoticed) {
  PacedQueue q(GetParam());
  ASSERT_NE(q.m_q, nullptr);
  FrameBuilder frames(0.0f);  // unpaced: every frame due at the anchor
  for (PacketPtr& f : frames.Gop(24)) q.Put(f);
  CZBTestClock clock(5000);   // turns the test clock off at the end
  ASSERT_EQ(q.Get(), ZB_OK);  // anchored at 5000
  ASSERT_EQ(q.Get(), ZB_OK);
  CZBTime::EnableTestClock(true, 10);
  EXPECT_EQ(q.Get(), ZB_E_FAILED);
}
