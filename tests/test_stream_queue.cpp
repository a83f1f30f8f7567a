// The exported stream queues: the GOP queue's limits derived from what the
// consumer took of the older GOP, and the byte-limited simple queue.
#include <gtest/gtest.h>

#include <vector>

#include "FrameBuilder.h"
#include "FrameLeakTest.h"
#include "IZBNETStreamQueue.h"
#include "REZevu/ZBError.h"

namespace {

PacketPtr Take(IZBNETStreamQueue& q) {
  CPacket* p = reinterpret_cast<CPacket*>(1);
  int r = q.Get(p);
  EXPECT_EQ(r == ZB_OK, p != nullptr);
  EXPECT_TRUE(r == ZB_OK || r == ZB_E_FAILED);
  return Adopt(p);
}

struct Counts {
  int key = 0, p = 0, d = 0, other = 0;
};

Counts Drain(IZBNETStreamQueue& q) {
  Counts c;
  while (PacketPtr f = Take(q)) {
    if (!f->FrameIsVideo())
      ++c.other;
    else if (f->FrameGetType() == ZB_FRAME_TYPE_P)
      ++c.p;
    else if (f->FrameGetType() == ZB_FRAME_TYPE_DISCARDABLE)
      ++c.d;
    else
      ++c.key;
  }
  return c;
}

class StreamQueueTest : public FrameLeakTest {
 protected:
  void TearDown() override {
    VEDIRSetSimplePacketLimit(819200);
    FrameLeakTest::TearDown();
  }

  // I frame, then p P frames and d discardable frames; every Put answers 0.
  void PutGop(IZBNETStreamQueue& q, int p, int d = 0) {
    ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
    for (int i = 0; i < p; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    for (int i = 0; i < d; ++i) ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
  }
  void TakeN(IZBNETStreamQueue& q, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Take(q)) << i;
  }

  FrameBuilder fb;
};

}  // namespace

TEST_F(StreamQueueTest, InterfaceDefaultsAreUnsupported) {
  IZBNETStreamQueue base;
  CPacket* p = nullptr;
  EXPECT_EQ(base.Reset(), ZB_E_UNSUPPORTED);
  EXPECT_EQ(base.Enable(true), ZB_E_UNSUPPORTED);
  EXPECT_EQ(base.Put(nullptr), ZB_E_UNSUPPORTED);
  EXPECT_EQ(base.Get(p), ZB_E_UNSUPPORTED);
}

TEST_F(StreamQueueTest, GopQueueStartsAtAKeyTypeFrame) {
  CZBNetStreamQueue q;
  EXPECT_EQ(q.Put(nullptr), ZB_E_FAILED);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED);
  EXPECT_EQ(q.Put(fb.D().get()), ZB_E_FAILED);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_OK) << "audio is stored before the first key frame";
  EXPECT_EQ(q.Put(fb.VI().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.Frame(4, false).get()), ZB_E_FAILED) << "a video frame of type 4";
  Counts c = Drain(q);
  EXPECT_EQ(c.other, 1);
  EXPECT_EQ(c.key, 1);
  EXPECT_EQ(c.p, 1);
}

TEST_F(StreamQueueTest, NewGopIsLimitedByWhatTheConsumerTookOfTheOlderOne) {
  struct Case {
    const char* note;
    int olderP, olderD;  // frames of the older GOP
    int takeAfterI;      // frames the consumer takes after its I frame
    int offerP, offerD;  // offered in the new GOP
    int expectP, expectD;
  } cases[] = {
      {"10 of 20 P taken: at most 15 P, no D", 20, 0, 10, 30, 5, 15, 0},
      {"every P but 4 of 8 D taken: any P, at most 7 D", 20, 8, 24, 30, 10, 30, 7},
      {"everything taken: no limits", 20, 8, 28, 30, 10, 30, 10},
  };
  for (const Case& c : cases) {
    CZBNetStreamQueue q;
    PutGop(q, c.olderP, c.olderD);
    PutGop(q, 0);  // the GOP above becomes the older one
    TakeN(q, 1 + c.takeAfterI);
    ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);  // drops the rest of the older GOP
    for (int i = 0; i < c.offerP; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    for (int i = 0; i < c.offerD; ++i) ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
    Counts got = Drain(q);
    EXPECT_EQ(got.key, 2) << c.note;
    EXPECT_EQ(got.p, c.expectP) << c.note;
    EXPECT_EQ(got.d, c.expectD) << c.note;
  }
}

TEST_F(StreamQueueTest, DroppedPFrameDropsTheGopsLaterDiscardableFrames) {
  CZBNetStreamQueue q;
  PutGop(q, 20);
  PutGop(q, 0);
  TakeN(q, 11);
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);  // limit 15 P, no D
  for (int i = 0; i < 16; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  Counts got = Drain(q);
  EXPECT_EQ(got.p, 15);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_OK);
  EXPECT_EQ(Drain(q).other, 1);
}

TEST_F(StreamQueueTest, ExhaustingTheOlderGopSetsTheCurrentGopsLimits) {
  CZBNetStreamQueue q;
  // Build an older GOP whose limit dropped half of its 20 P frames: the GOP
  // before it was taken up to 5 P frames (limit 10).
  PutGop(q, 20);
  PutGop(q, 0);
  TakeN(q, 6);
  PutGop(q, 20);  // stores 10 of its P frames
  PutGop(q, 0);   // it becomes the older GOP
  Counts older = Drain(q);
  EXPECT_EQ(older.p, 10);
  // That Get found the older GOP exhausted (10 of 20 P taken): the GOP being
  // received now accepts 15 P frames and no discardable ones.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
  Counts got = Drain(q);
  EXPECT_EQ(got.p, 15);
  EXPECT_EQ(got.d, 0);
}

TEST_F(StreamQueueTest, ExhaustingAFullyTakenOlderGopLiftsTheLimits) {
  CZBNetStreamQueue q;
  PutGop(q, 20);
  PutGop(q, 0);
  TakeN(q, 11);
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);  // limited to 15 P, no D
  // The older GOP (one I frame) is taken whole; the Get after that finds it
  // exhausted and lifts the limits before taking the new I frame.
  TakeN(q, 2);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
  Counts got = Drain(q);
  EXPECT_EQ(got.p, 30);
  EXPECT_EQ(got.d, 5);
}

TEST_F(StreamQueueTest, GopQueueResetAndEnable) {
  CZBNetStreamQueue q;
  PutGop(q, 3);
  EXPECT_EQ(q.Reset(), ZB_OK);
  EXPECT_FALSE(Take(q));
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED) << "after Reset a GOP starts at a key frame";
  PutGop(q, 3);
  EXPECT_EQ(q.Enable(false), ZB_OK);
  EXPECT_FALSE(Take(q)) << "disabling empties the queue";
  EXPECT_EQ(q.Put(fb.I().get()), ZB_E_FAILED);
  EXPECT_EQ(q.Enable(true), ZB_OK);
  PutGop(q, 1);
  // The destructor releases what is still queued (checked in TearDown).
}

TEST_F(StreamQueueTest, SimpleQueueByteLimit) {
  CZBNetStreamSimpleQueue q;
  const unsigned int half = 819200 / 2 - ZB_FRAME_HEAD_SIZE;  // frame size 409600
  fb.SetPayload(half);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED) << "waiting for a key frame";
  EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_OK) << "819200 bytes in all";
  fb.SetPayload(1);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_E_FAILED) << "audio over the limit";
  TakeN(q, 1);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_OK) << "audio did not make the queue wait";
  fb.SetPayload(half);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED) << "video over the limit";
  TakeN(q, 2);
  fb.SetPayload(1);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED) << "now waiting for a key frame";
  EXPECT_EQ(q.Put(fb.Frame(ZB_FRAME_TYPE_P, false, true, ZB_FRAME_FLAG_SMART).get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.Frame(0, false, false, ZB_FRAME_FLAG_PICTURE).get()), ZB_OK);
  PacketPtr key = fb.I();
  EXPECT_EQ(q.Put(key.get()), ZB_OK);
  EXPECT_EQ(Take(q).get(), key.get()) << "the awaited key frame empties the queue first";
  EXPECT_FALSE(Take(q));
}

TEST_F(StreamQueueTest, SimpleQueueWithLimitZeroTakesOnlyKeyFramesAndStaysBounded) {
  VEDIRSetSimplePacketLimit(0);
  CZBNetStreamSimpleQueue q;
  EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_E_FAILED);
  EXPECT_EQ(q.Put(fb.Frame(0, false, false, ZB_FRAME_FLAG_SMART).get()), ZB_E_FAILED);
  // Key frames to a consumer that does not read restart the list instead
  // of piling up.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_TRUE(Take(q));
  EXPECT_FALSE(Take(q));
}

TEST_F(StreamQueueTest, SimpleQueueResetAndEnable) {
  CZBNetStreamSimpleQueue q;
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  EXPECT_EQ(q.Reset(), ZB_OK);
  EXPECT_FALSE(Take(q));
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED);
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_EQ(q.Enable(false), ZB_OK);
  EXPECT_EQ(q.Put(fb.I().get()), ZB_E_FAILED);
  EXPECT_FALSE(Take(q));
  EXPECT_EQ(q.Enable(true), ZB_OK);
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
}
