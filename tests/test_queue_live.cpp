// The live queue (types 0 and 1): GOP start rules, backlog drop rules at
// their thresholds, drop modes, GOP-free frames, enable/reset, pacing by
// frame time on the test clock, and the GOP lists' storage.
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "AllocCounter.h"
#include "DebugCatcher.h"
#include "FrameBuilder.h"
#include "FrameLeakTest.h"
#include "NETLiveQueue.h"
#include "REZevu/ZBError.h"
#include "VEDIRQueue.h"

namespace {

// Exposes the lists for counter checks.
class LiveQueue : public INETLiveQueue {
 public:
  using INETLiveQueue::INETLiveQueue;
  INETPacketList* Cur() { return m_cur.get(); }
  INETPacketList* Prev() { return m_prev.get(); }
};

PacketPtr Take(INETDataQueue& q, int* result = nullptr) {
  CPacket* p = reinterpret_cast<CPacket*>(1);
  int r = q.Get(p);
  if (result) *result = r;
  EXPECT_EQ(r == ZB_OK, p != nullptr) << "a frame exactly when the result is 0";
  return Adopt(p);
}

// Takes everything that is due; returns the time stamps in order.
std::vector<uint64_t> Drain(INETDataQueue& q) {
  std::vector<uint64_t> stamps;
  while (PacketPtr p = Take(q)) stamps.push_back(p->FrameGetTimeStamp());
  return stamps;
}

class LiveQueueTest : public FrameLeakTest {
 protected:
  // Puts a GOP of count video frames (I + P frames); all must be stored.
  void PutGop(INETDataQueue& q, int count) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(q.Put((i ? fb.P() : fb.I()).get()), ZB_OK) << "frame " << i;
  }

  FrameBuilder fb;
};

}  // namespace

TEST_F(LiveQueueTest, ListStartsOnlyWithAKeyTypeFrame) {
  LiveQueue q(0);
  EXPECT_EQ(q.Put(nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_E_STATE);
  // A type-1 frame that is not a key frame records nothing: still refused.
  EXPECT_EQ(q.Put(fb.Frame(ZB_FRAME_TYPE_I, false).get()), ZB_E_STATE);
  EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_OK);
  EXPECT_EQ(q.GetNum(true), 2);
  EXPECT_EQ(q.GetNum(false), 3);

  EXPECT_EQ(q.Reset(), ZB_OK);
  EXPECT_EQ(q.GetNum(false), 0);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_E_STATE);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE);
  // A key frame of type 9 starts the list as well.
  PacketPtr vi = fb.VI();
  EXPECT_EQ(q.Put(vi.get()), ZB_OK);
  CPacket* key = nullptr;
  EXPECT_EQ(q.GetIFrame(key), ZB_OK);
  EXPECT_EQ(key, vi.get());
  Adopt(key);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_OK);
  EXPECT_EQ(q.SetDelay(5), ZB_E_UNSUPPORTED);
  EXPECT_EQ(q.Clear(), ZB_OK);
  EXPECT_EQ(q.GetNum(true), 2) << "Clear does nothing on a live queue";
}

TEST_F(LiveQueueTest, NothingIsDroppedBeforeTheFifthVideoFrameOfAGop) {
  LiveQueue q(0);
  PutGop(q, 31);  // backlog 30 when the 31st arrives: all stored
  PutGop(q, 4);   // backlog 31 and more, but frames 1 to 4 of the GOP
  EXPECT_EQ(q.GetNum(true), 35);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE) << "fifth frame at backlog 35";
}

TEST_F(LiveQueueTest, NonDiscardableFramesDropAboveBacklog30UntilTheNextIFrame) {
  struct Case {
    int olderGop;  // video frames waiting in the older list
    int fifth;     // result for the fifth frame: backlog = 4 + olderGop
  } cases[] = {{26, ZB_OK}, {27, ZB_E_STATE}};
  for (const Case& c : cases) {
    LiveQueue q(0);
    PutGop(q, c.olderGop);
    PutGop(q, 4);
    EXPECT_EQ(q.Put(fb.P().get()), c.fifth) << "older GOP " << c.olderGop;
    EXPECT_EQ(q.Cur()->m_dropP, c.fifth != ZB_OK);
    if (c.fifth == ZB_OK) continue;
    EXPECT_EQ(q.Cur()->m_dropnum[INET_PACKET_T], 1);
    EXPECT_EQ(q.Cur()->m_dropnum[INET_PACKET_N], 1);
    // P-drop mode lasts for the GOP even once the backlog is gone.
    Drain(q);
    EXPECT_EQ(q.GetNum(true), 0);
    EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE);
    EXPECT_EQ(q.Put(fb.Frame(5, false).get()), ZB_E_STATE) << "any non-discardable video frame";
    EXPECT_EQ(q.Put(fb.Audio().get()), ZB_OK) << "non-video frames are not affected";
    EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
    EXPECT_EQ(q.Put(fb.P().get()), ZB_OK);
  }
}

TEST_F(LiveQueueTest, DiscardableFramesDropAboveBacklog20) {
  struct Case {
    int olderGop;
    int fifth;  // a discardable fifth frame: backlog = 4 + olderGop
  } cases[] = {{16, ZB_OK}, {17, ZB_E_STATE}};
  for (const Case& c : cases) {
    LiveQueue q(0);
    PutGop(q, c.olderGop);
    ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    EXPECT_EQ(q.Put(fb.D().get()), c.fifth) << "older GOP " << c.olderGop;
    if (c.fifth == ZB_OK) continue;
    // The older list has no discardable frames, so the current list's go
    // and the list stays in discardable-drop mode.
    EXPECT_TRUE(q.Cur()->m_dropD);
    EXPECT_EQ(q.Cur()->m_leftnum[INET_PACKET_D], 0);
    EXPECT_EQ(q.Cur()->m_dropnum[INET_PACKET_D], 3);
    EXPECT_EQ(q.GetNum(true), c.olderGop + 2);
    EXPECT_EQ(q.Put(fb.P().get()), ZB_OK) << "P frames still pass at backlog 20";
    Drain(q);
    EXPECT_EQ(q.Put(fb.D().get()), ZB_E_STATE) << "discardable-drop mode lasts for the GOP";
    EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
    EXPECT_EQ(q.Put(fb.D().get()), ZB_OK);
  }
}

TEST_F(LiveQueueTest, CompletedGopLosesItsWaitingDiscardableFrames) {
  LiveQueue q(0);
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  }
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_EQ(q.GetNum(true), 5) << "the older GOP keeps I and three P frames";
  EXPECT_EQ(q.Prev()->m_dropnum[INET_PACKET_D], 3);
  for (PacketPtr p = Take(q); p; p = Take(q)) EXPECT_NE(p->FrameGetType(), ZB_FRAME_TYPE_DISCARDABLE);
}

TEST_F(LiveQueueTest, TypeOneNeverDrops) {
  LiveQueue q(1);
  PutGop(q, 40);
  PutGop(q, 40);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
  EXPECT_EQ(q.GetNum(true), 90);
}

TEST_F(LiveQueueTest, NewIFrameDropsTheUnsentOlderGopAndThePendingFrame) {
  CZBTestClock clock;
  LiveQueue q(1);
  PacketPtr i1 = fb.I(), p1 = fb.P(), p2 = fb.P();
  for (CPacket* f : {i1.get(), p1.get(), p2.get()}) ASSERT_EQ(q.Put(f), ZB_OK);
  PutGop(q, 2);  // the first GOP is now the older one
  EXPECT_TRUE(Take(q));
  int r = 0;
  EXPECT_FALSE(Take(q, &r)) << "p1 waits for its time";
  EXPECT_EQ(r, ZB_E_FAILED);
  EXPECT_EQ(p1->GetRef(), 2) << "pending in the queue";

  uint64_t second = fb.NextStamp() - 2 * 40;
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_EQ(p1->GetRef(), 1) << "the pending frame is released";
  EXPECT_EQ(p2->GetRef(), 1) << "the rest of the older GOP is released";
  // Pacing restarts: the second GOP's I frame goes out at once.
  PacketPtr next = Take(q);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->FrameGetTimeStamp(), second);
}

TEST_F(LiveQueueTest, VirtualIFrameRestartsTheCurrentListWhileTheOlderStartedWithVI) {
  struct Case {
    bool consumerTookOne;  // taking a video frame clears the older list's VI start
    int numAfterVI;
  } cases[] = {{false, 4}, {true, 3}};
  for (const Case& c : cases) {
    LiveQueue q(0);
    ASSERT_EQ(q.Put(fb.I(ZB_FRAME_FLAG_HASVI).get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    EXPECT_TRUE(q.Prev()->m_startVI);
    if (c.consumerTookOne) {
      Take(q);
      Take(q);
      Take(q);
    }
    ASSERT_EQ(q.Put(fb.VI().get()), ZB_OK);
    // Without the consumer: the current list (I, P) is replaced by the VI
    // frame and the older GOP stays; with it: a new GOP as for an I frame,
    // so (I, P) becomes the older GOP.
    EXPECT_EQ(q.GetNum(true), c.numAfterVI) << c.consumerTookOne;
    EXPECT_EQ(q.Cur()->GetCount(), 1);
  }
}

TEST_F(LiveQueueTest, GopFreeFramesNeedNoIFrameUntilAnH264FrameEndsTheMode) {
  LiveQueue q(0);
  q.Enable(false);
  EXPECT_EQ(q.Put(fb.Picture().get()), ZB_OK) << "accepted even while disabled";
  q.Enable(true);
  EXPECT_EQ(q.Put(fb.Picture().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_OK) << "stored, and ends GOP-free mode";
  EXPECT_FALSE(q.Cur()->m_gopFree);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE);
  EXPECT_EQ(q.GetNum(true), 2);
  EXPECT_EQ(q.GetNum(false), 3);
}

TEST_F(LiveQueueTest, EnablingDeliversTheLatestKeyFrameFirst) {
  LiveQueue q(0);
  PutGop(q, 3);
  EXPECT_EQ(q.Enable(false), ZB_OK);
  EXPECT_FALSE(q.IsEnabled());
  EXPECT_EQ(q.GetNum(false), 0) << "disabling empties the lists";
  PacketPtr key = fb.I();
  EXPECT_EQ(q.Put(key.get()), ZB_E_STATE);
  EXPECT_EQ(q.Enable(true), ZB_OK);
  EXPECT_EQ(q.Enable(true), ZB_OK);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE) << "no list started yet";
  EXPECT_EQ(Take(q).get(), key.get());
  EXPECT_FALSE(Take(q));
  EXPECT_EQ(q.Put(fb.VI().get()), ZB_OK);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_OK);
}

TEST_F(LiveQueueTest, CountersAndStatisticsLine) {
  DebugCatcher debug;
  LiveQueue q(0);
  PutGop(q, 3);
  ASSERT_EQ(q.Put(fb.D().get()), ZB_OK);
  ASSERT_EQ(q.Put(fb.Audio().get()), ZB_OK);
  Take(q);
  Take(q);
  q.DumpStat();
  std::regex line(
      R"(ID\( *\d+\)--->recvnum\( 4,  2,  1\), usednum\( 2,  1,  0\), dropnum\( 0,  0,  0\), leftnum\( 2,  1,  1\)\n)");
  EXPECT_TRUE(std::regex_search(debug.Text(), line)) << debug.Text();
}

TEST_F(LiveQueueTest, TypeOnePacesByFrameTime) {
  CZBTestClock clock;
  LiveQueue q(1);
  PutGop(q, 3);  // stamps t, t+40, t+80
  ASSERT_TRUE(Take(q)) << "the first frame sets the anchor";
  EXPECT_FALSE(Take(q)) << "not due in the anchor's own millisecond";
  clock.Advance(39);
  EXPECT_FALSE(Take(q));
  clock.Advance(1);
  EXPECT_TRUE(Take(q)) << "due 40 ms after the anchor";
  ASSERT_EQ(q.Put(fb.Audio().get()), ZB_OK);
  clock.Advance(100);
  EXPECT_TRUE(Take(q)) << "a late frame goes out at once";
  EXPECT_TRUE(Take(q)) << "non-video frames are not paced";
  EXPECT_EQ(q.Put(fb.D().get()), ZB_OK);  // t+120, due at anchor+120
  EXPECT_TRUE(Take(q));
}

TEST_F(LiveQueueTest, TimeJumpsReanchorInsteadOfWaiting) {
  struct Case {
    int64_t jump;  // frame time step after the last delivered frame
    bool atOnce;
  } cases[] = {{499, false}, {500, true}, {5000, true}, {-100, true}};
  for (const Case& c : cases) {
    CZBTestClock clock;
    LiveQueue q(1);
    ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
    ASSERT_TRUE(Take(q));
    fb.Skip(c.jump - 40);
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    EXPECT_EQ(static_cast<bool>(Take(q)), c.atOnce) << "jump " << c.jump;
    if (!c.atOnce) continue;
    // Re-anchored on the jumped frame: the next one is due 40 ms later.
    clock.Advance(39);
    EXPECT_FALSE(Take(q)) << "jump " << c.jump;
    clock.Advance(1);
    EXPECT_TRUE(Take(q)) << "jump " << c.jump;
  }
}

TEST_F(LiveQueueTest, TypeZeroHandsFramesOutWithoutPacing) {
  CZBTestClock clock;
  LiveQueue q(0);
  PutGop(q, 10);
  EXPECT_EQ(Drain(q).size(), 10u);
  int r = 0;
  EXPECT_FALSE(Take(q, &r));
  EXPECT_EQ(r, ZB_E_FAILED);
}

TEST_F(LiveQueueTest, GopListKeepsArrivalOrderAcrossGrowthAndDiscardableRemoval) {
  CZBTestClock clock;
  LiveQueue q(1);  // never drops by backlog, so every frame is stored
  struct Sent {
    uint64_t stamp;
    bool discardable;
  };
  std::vector<Sent> sent;
  auto put = [&](int count) {
    for (int i = 0; i < count; ++i) {
      PacketPtr f = i % 3 == 2 ? fb.D() : fb.P();
      sent.push_back({f->FrameGetTimeStamp(), f->FrameGetType() == ZB_FRAME_TYPE_DISCARDABLE});
      ASSERT_EQ(q.Put(f.get()), ZB_OK);
    }
  };
  std::vector<uint64_t> got;
  auto take = [&](int count) {
    for (int i = 0; i < count; ++i) got.push_back(Take(q)->FrameGetTimeStamp());
  };
  PacketPtr first = fb.I();
  sent.push_back({first->FrameGetTimeStamp(), false});
  ASSERT_EQ(q.Put(first.get()), ZB_OK);
  take(1);
  clock.Advance(100000);  // every frame is late from here on: no waiting
  // Taking moves the oldest frame off the list's first slot, so the list
  // grows while wrapped, then wraps again at its new size.
  put(9);
  take(4);
  put(40);
  take(30);
  put(40);
  EXPECT_EQ(q.GetNum(false), 55);
  // The next I frame completes the GOP and removes its waiting discardable
  // frames; the others keep their order.
  PacketPtr next = fb.I();
  ASSERT_EQ(q.Put(next.get()), ZB_OK);
  EXPECT_EQ(q.Prev()->m_leftnum[INET_PACKET_D], 0);
  for (uint64_t stamp : Drain(q)) got.push_back(stamp);

  std::vector<uint64_t> expect;
  for (size_t i = 0; i < sent.size(); ++i)
    if (i < 35 || !sent[i].discardable) expect.push_back(sent[i].stamp);  // 35 were taken before
  expect.push_back(next->FrameGetTimeStamp());
  EXPECT_EQ(got, expect);
}

TEST_F(LiveQueueTest, WarmLiveQueuesAllocateNothingPerFrame) {
  for (unsigned int type : {VEDIR_QUE_LIVE, VEDIR_QUE_PACED, VEDIR_QUE_WIFI}) {
    void* h = nullptr;
    ASSERT_EQ(VEDIRQueCreate(&h, type), ZB_OK);
    FrameBuilder frames(0.0f);  // one time stamp: nothing waits for a due time
    std::vector<PacketPtr> gop = frames.Gop(25);
    gop.push_back(frames.Audio());
    gop.push_back(frames.D());
    int taken = 0;
    // One frame in and one out, then a whole GOP in and drained.
    auto run = [&] {
      for (auto& f : gop) {
        VEDIRQuePut(h, f.get());
        CPacket* out = nullptr;
        if (VEDIRQueGet(h, &out) == ZB_OK) {
          out->Release();
          ++taken;
        }
      }
      for (auto& f : gop) VEDIRQuePut(h, f.get());
      for (CPacket* out = nullptr; VEDIRQueGet(h, &out) == ZB_OK; ++taken) out->Release();
    };
    for (int i = 0; i < 3; ++i) run();
    alloc_counter::Arm();
    for (int i = 0; i < 20; ++i) run();
    EXPECT_EQ(alloc_counter::Disarm(), 0u) << "type " << type;
    EXPECT_GT(taken, 0);
    EXPECT_EQ(VEDIRQueDelete(h), ZB_OK);
  }
}
