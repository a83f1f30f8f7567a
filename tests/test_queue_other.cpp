// The wireless live queue (drop levels, queue score, its lines), the delay
// and normal queues (chunks, measured interval, pacing, trimming) and the
// flat VEDIRQue functions.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "DebugCatcher.h"
#include "FrameBuilder.h"
#include "FrameLeakTest.h"
#include "NETLiveQueueWifi.h"
#include "NETQueDelay.h"
#include "NETQueNormal.h"
#include "REZevu/ZBError.h"
#include "VEDIRQueue.h"

namespace {

// The result owns the reference that Get handed out, so a caller that ignores it releases the
// frame at once. Each call also checks that a frame arrives exactly when the result is ZB_OK.
PacketPtr Take(INETDataQueue& q, int* result = nullptr) {
  CPacket* p = nullptr;
  int r = q.Get(p);
  if (result) *result = r;
  EXPECT_EQ(r == ZB_OK, p != nullptr);
  return Adopt(p);
}

// Each test gets a fresh builder at 25 fps, 40 ms per frame. Within one test the stamps keep
// rising from case to case, even when every case makes its own queue.
class QueueTest : public FrameLeakTest {
 protected:
  FrameBuilder fb;
};

}  // namespace

// ---- Wireless live queue ----

TEST_F(QueueTest, WifiDropLevelsThinDiscardableFramesOnly) {
  struct Case {
    int level;
    const char* pattern;  // I, P or D, put in order
    const char* expect;   // + stored, - dropped
  } cases[] = {
      {0, "IPDDDDDP", "++++++++"},
      {1, "IPDDDPD", "++++-++"},  // the third D after a P goes; the count restarts at P
      {1, "IDDDD", "+++-+"},
      {2, "IPDDDPDD", "++-+-+-+"},  // only the second D after a P passes
      {3, "IPDDPD", "++--+-"},
      {-1, "IDPD", "+-+-"},
  };
  for (const Case& c : cases) {
    // A new queue for each case, since the count of discardable frames since the last P would
    // otherwise carry over into the next pattern.
    INETLiveQueueWifi q;
    EXPECT_EQ(q.SetDropLevel(c.level), ZB_OK);
    EXPECT_EQ(q.GetDropLevel(), c.level);
    std::string got;
    for (const char* f = c.pattern; *f; ++f) {
      PacketPtr p = *f == 'I' ? fb.I() : *f == 'P' ? fb.P() : fb.D();
      int r = q.Put(p.get());
      ASSERT_TRUE(r == ZB_OK || r == ZB_E_STATE);
      got += r == ZB_OK ? '+' : '-';
    }
    EXPECT_EQ(got, c.expect) << "level " << c.level << " " << c.pattern;
  }
}

TEST_F(QueueTest, WifiNeverDropsOrdinaryVideoAndSaysSo) {
  INETLiveQueueWifi q;
  ::testing::internal::CaptureStdout();
  // Nothing is taken, so frame n finds n - 1 waiting. The 31st finds 30 and passes silently; the
  // 32nd finds 31 and is the first to print the line.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(q.Put((i ? fb.P() : fb.I()).get()), ZB_OK);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(q.GetNum(true), 40);
  // The backlog counts the frames waiting before this one.
  EXPECT_EQ(out.find("drop P m_recvnum[INET_PACKET_T]=31, leftnum=30"), std::string::npos);
  // The line speaks of a drop, yet the count of 40 above shows that the frame was stored all the
  // same.
  EXPECT_NE(out.find("########### drop P m_recvnum[INET_PACKET_T]=32, leftnum=31\n"), std::string::npos)
      << out;
  EXPECT_EQ(q.Put(nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(q.SetDelay(3), ZB_E_UNSUPPORTED);
}

TEST_F(QueueTest, WifiRefusesBeforeAKeyFrameAndWhileDisabled) {
  INETLiveQueueWifi q;
  EXPECT_EQ(q.Put(fb.Picture().get()), ZB_E_STATE) << "no GOP-free bypass here";
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_E_STATE);
  EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
  q.SetDropLevel(2);
  q.Enable(false);
  // Refused for the lists, but a disabled queue still has a key frame to remember. Once enabled
  // again, it hands one out before any new frame is put.
  EXPECT_EQ(q.Put(fb.I().get()), ZB_E_STATE);
  q.Enable(true);
  EXPECT_TRUE(Take(q)) << "the latest key frame first";
  q.Reset();
  EXPECT_EQ(q.GetDropLevel(), 2) << "the level survives resets";
  // Reset keeps the drop level but not the started list, so a P frame is refused until a key frame
  // comes again.
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE);
}

// The cases sit on the edges of the score bands: 8 or more waiting gives 30, 4 to 7 gives 50, 1 to
// 3 gives 55 and an empty backlog 85. Each needs its own queue, because a low score holds down the
// ones read after it.
TEST_F(QueueTest, WifiScoreAtTheNinthFrameFollowsTheBacklog) {
  struct Case {
    int waiting;
    int score;
  } cases[] = {{9, 30}, {8, 30}, {7, 50}, {4, 50}, {3, 55}, {1, 55}, {0, 85}};
  for (const Case& c : cases) {
    INETLiveQueueWifi q;
    for (int i = 0; i < 9; ++i) ASSERT_EQ(q.Put((i ? fb.P() : fb.I()).get()), ZB_OK);
    // Takes 9 - waiting frames, so for a backlog of 7 two frames go out. The received count stays
    // at nine, which is what makes this a sampling point.
    for (int i = c.waiting; i < 9; ++i) ASSERT_TRUE(Take(q));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(q.GetQState(), c.score) << "waiting " << c.waiting;
    std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start of the text, so this is a prefix check.
    // The counter values that follow the prefix are left open.
    EXPECT_EQ(
        out.rfind("INETPacketListWifi::GetQState score=" + std::to_string(c.score) + ", m_qstate_cnt[0]=", 0),
        0u)
        << out;
  }
}

TEST_F(QueueTest, WifiScoreHoldsDownAfterCongestion) {
  INETLiveQueueWifi q;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(q.Put((i ? fb.P() : fb.I()).get()), ZB_OK);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(q.GetQState(), 50) << "second frame, two waiting";
  Take(q);
  EXPECT_EQ(q.GetQState(), 75);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  // Two frames and then three more make five received. Between sampling points the call returns
  // ZB_E_FAILED instead of repeating the last score.
  EXPECT_EQ(q.GetQState(), ZB_E_FAILED) << "five frames: no sampling point";
  std::string out = ::testing::internal::GetCapturedStdout();
  // The search starts one character into the score=75 match, so it can only find a later score
  // line.
  EXPECT_EQ(out.find("score=", out.find("score=75") + 1), std::string::npos) << "no line for -1";

  // Nine frames have now been received and one was taken, which leaves the eight waiting that give
  // 30.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(q.GetQState(), 30) << "ninth frame, eight waiting";
  while (Take(q)) {
  }
  std::vector<int> scores;
  // No frame is put between these reads, so the hold is counted in calls of GetQState. With an
  // empty backlog the first 19 calls still give 65, and from the 20th on the score is back at 85.
  for (int i = 0; i < 21; ++i) scores.push_back(q.GetQState());
  ::testing::internal::GetCapturedStdout();
  std::vector<int> expect(19, 65);
  expect.push_back(85);
  expect.push_back(85);
  EXPECT_EQ(scores, expect);
}

TEST_F(QueueTest, WifiNewGopPrintsTheLostLineForAnUnfinishedOlderGop) {
  DebugCatcher debug;
  INETLiveQueueWifi q;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Put((i ? fb.P() : fb.I()).get()), ZB_OK);
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_FALSE(debug.Contains("lost:")) << "the older list was empty";
  ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  PacketPtr first = Take(q);
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  EXPECT_TRUE(debug.Contains("lost: INETLiveQueue::Put recvnum=3\n")) << debug.Text();
  EXPECT_TRUE(debug.Contains("--->recvnum( 3,  2,  0), usednum( 1,  0,  0)")) << debug.Text();
  EXPECT_EQ(q.GetNum(true), 3) << "the older frames are released";
}

// ---- Delay queue ----

TEST_F(QueueTest, DelayQueueReleasesOnlyCompletedChunks) {
  // A delay of 1 is raised to a chunk of 2, and without a call to SetDelay the chunk is 20.
  struct Case {
    unsigned int setDelay;  // 0: keep the default
    int chunk;
  } cases[] = {{0, 20}, {1, 2}, {2, 2}, {5, 5}};
  for (const Case& c : cases) {
    CZBTestClock clock;
    INETQueDelay q;
    if (c.setDelay) {
      EXPECT_EQ(q.SetDelay(c.setDelay), ZB_OK);
    }
    int r = 0;
    // A full chunk is not readable by itself. It takes one more video frame to close it: with a
    // chunk of 5, the sixth frame makes the first five readable.
    for (int i = 0; i < c.chunk; ++i) {
      ASSERT_EQ(q.Put((i ? fb.P() : fb.I()).get()), ZB_OK);
      EXPECT_FALSE(Take(q, &r));
      EXPECT_EQ(r, ZB_E_EMPTY) << "chunk " << c.chunk << " frame " << i;
    }
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);  // completes the first chunk
    EXPECT_EQ(q.GetNum(true), c.chunk + 1);
    for (int i = 0; i < c.chunk; ++i) {
      PacketPtr p = Take(q, &r);
      EXPECT_TRUE(p || r == ZB_E_FAILED);
      // Not due yet: move the clock on by one frame interval and undo the loop's step, so the same
      // frame is tried again and only delivered frames count.
      if (!p) {
        clock.Advance(40);
        --i;
      }
    }
    EXPECT_FALSE(Take(q, &r)) << "the chunk being filled is not readable";
    // One frame is still stored, but it sits in the list being filled. Get therefore reports
    // ZB_E_EMPTY, not the ZB_E_FAILED of a frame that waits for its time.
    EXPECT_EQ(r, ZB_E_EMPTY);
  }
}

TEST_F(QueueTest, DelayQueuePacesAtTheFrameInterval) {
  CZBTestClock clock;
  INETQueDelay q;
  q.SetDelay(2);
  // With chunks of 2, the third frame closes the first chunk and the fifth closes the second, so
  // four frames are readable.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(q.Put((i ? fb.P() : fb.I()).get()), ZB_OK);
  EXPECT_DOUBLE_EQ(q.GetInterval(), 40.0) << "25 fps";
  EXPECT_TRUE(Take(q));
  int r = 0;
  EXPECT_FALSE(Take(q, &r));
  EXPECT_EQ(r, ZB_E_FAILED);
  clock.Advance(39);
  EXPECT_FALSE(Take(q));
  clock.Advance(1);
  EXPECT_TRUE(Take(q));
  // Non-video frames go out unpaced.
  ASSERT_EQ(q.Put(fb.Audio().get()), ZB_OK);
  ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  // Five frames put, two taken, then one audio and one P frame added: 5 - 2 + 2 = 5. With false,
  // GetNum counts the non-video frames too.
  EXPECT_EQ(q.GetNum(false), 5);
}

// The estimate divides the stamp span by the number of frames, not of steps, so it stays a little
// under the true 50 ms: 450 / 10 = 45 after ten frames and 2450 / 50 = 49 after fifty.
TEST_F(QueueTest, DelayQueueMeasuresTheInterval) {
  INETQueDelay q;
  FrameBuilder steps(25.0f, 100000);  // stamps 40 ms apart, rate says 25 fps
  for (int i = 0; i < 9; ++i) {
    steps.Skip(10);  // really 50 ms apart
    ASSERT_EQ(q.Put((i ? steps.P() : steps.I()).get()), ZB_OK);
  }
  EXPECT_DOUBLE_EQ(q.GetInterval(), 40.0) << "from the key frame's rate until 10 frames are stamped";
  steps.Skip(10);
  q.Put(steps.P().get());
  EXPECT_DOUBLE_EQ(q.GetInterval(), 45.0) << "first estimate: 9 steps of 50 over 10 frames";
  for (int i = 10; i < 50; ++i) {
    steps.Skip(10);
    q.Put(steps.P().get());
  }
  EXPECT_DOUBLE_EQ(q.GetInterval(), 49.0) << "the first window: 49 steps over 50 frames";
}

TEST_F(QueueTest, DelayQueueStampGapAbove5000RestartsTheWindow) {
  struct Case {
    int64_t gap;
    double interval;
  } cases[] = {{5000, (9 * 40 + 5000) / 11.0}, {5001, 36.0}};
  // Ten frames 40 ms apart give 360 / 10 = 36. A gap of exactly 5000 still counts as a step, (360
  // + 5000) / 11. At 5001 the window starts over and the interval stays at 36.
  for (const Case& c : cases) {
    INETQueDelay q;
    FrameBuilder steps(25.0f, 100000);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(q.Put((i ? steps.P() : steps.I()).get()), ZB_OK);
    ASSERT_DOUBLE_EQ(q.GetInterval(), 36.0);
    // The builder itself adds 40 ms per frame, so only the rest of the gap is skipped.
    steps.Skip(c.gap - 40);
    q.Put(steps.P().get());
    EXPECT_DOUBLE_EQ(q.GetInterval(), c.interval) << "gap " << c.gap;
  }
}

TEST_F(QueueTest, DelayQueueWithAllListsBusy) {
  INETQueDelay q;
  q.SetDelay(2);
  // Frames 1 to 4 fill two readable chunks. Nothing is taken, so no list is free for a third
  // chunk, and frames 5 to 7 pile up in the fill list past the chunk size of 2.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(q.Put((i ? fb.P() : fb.I()).get()), ZB_OK);
  EXPECT_EQ(q.GetNum(true), 7) << "2 + 2 in readable chunks, 3 in an over-full fill list";
  ASSERT_EQ(q.Put(fb.VI().get()), ZB_OK);
  EXPECT_EQ(q.GetNum(true), 5) << "a key-type frame drops the chunk being built";
}

// The result tells which condition is missing: ZB_E_STATE when no key frame is recorded or the
// queue is disabled, ZB_E_FAILED when a key frame is known but the list still waits for a key-type
// frame to start it.
TEST_F(QueueTest, DelayQueueRefusals) {
  INETQueDelay q;
  int r = 0;
  EXPECT_EQ(q.Put(nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE) << "no key frame seen";
  EXPECT_EQ(q.Put(fb.Frame(ZB_FRAME_TYPE_VI, false).get()), ZB_E_STATE);
  // A key frame of another type records the key frame but is no key-type frame.
  EXPECT_EQ(q.Put(fb.Frame(5, true).get()), ZB_E_FAILED);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED) << "waiting for a key-type frame";
  EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
  q.Enable(false);
  EXPECT_EQ(q.Put(fb.I().get()), ZB_E_STATE);
  EXPECT_FALSE(Take(q, &r));
  EXPECT_EQ(r, ZB_E_STATE);
  q.Enable(true);
  EXPECT_EQ(q.GetNum(false), 0);
  // Disabling keeps the recorded key frame, hence ZB_E_FAILED here and not ZB_E_STATE. Only the
  // Reset below brings ZB_E_STATE back.
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED) << "enabling waits for a key-type frame again";
  q.Reset();
  EXPECT_EQ(q.Put(fb.Audio().get()), ZB_E_STATE) << "Reset forgets the key frame";
}

TEST_F(QueueTest, PacedQueuesNeverStallOnAZeroRate) {
  CZBTestClock clock;
  INETQueDelay delay;
  INETQueNormal normal;
  delay.SetDelay(2);
  fb.SetFPS(0.0f);
  // The clock stands still throughout, so a frame that had to wait would end the loop with
  // ZB_E_FAILED. The delay queue still holds back the chunk it is filling, so not all ten frames
  // need to come out.
  for (INETDataQueue* q : {static_cast<INETDataQueue*>(&delay), static_cast<INETDataQueue*>(&normal)}) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(q->Put((i ? fb.P() : fb.I()).get()), ZB_OK);
    int got = 0, r = 0;
    while (Take(*q, &r)) ++got;
    EXPECT_GT(got, 0);
    EXPECT_EQ(r, ZB_E_EMPTY) << "everything readable goes out without the clock moving";
  }
}

// ---- Normal queue ----

TEST_F(QueueTest, NormalQueueClearsWhenMoreThan30VideoFramesWait) {
  struct Case {
    bool key;
    int result;
    int left;
  } cases[] = {{false, ZB_E_FAILED, 0}, {true, ZB_OK, 1}};
  for (const Case& c : cases) {
    INETQueNormal q;
    ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
    for (int i = 0; i < 29; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
    ASSERT_EQ(q.Put(fb.P().get()), ZB_OK) << "30 waiting is still fine";
    EXPECT_EQ(q.GetNum(true), 31);
    EXPECT_EQ(q.Put((c.key ? fb.VI() : fb.P()).get()), c.result);
    EXPECT_EQ(q.GetNum(true), c.left);
  }
}

TEST_F(QueueTest, NormalQueueTrimsAtKeyTypeFrames) {
  INETQueNormal q;
  std::vector<PacketPtr> frames;
  frames.push_back(fb.I());
  frames.push_back(fb.Audio());
  for (int i = 0; i < 4; ++i) frames.push_back(fb.P());
  for (auto& f : frames) ASSERT_EQ(q.Put(f.get()), ZB_OK);
  ASSERT_EQ(q.GetNum(true), 5);
  PacketPtr key = fb.I();
  ASSERT_EQ(q.Put(key.get()), ZB_OK);
  // The two newest P frames and the new key frame remain. A reference count of 1 below means only
  // the test's vector holds the frame, 2 that the queue holds it too.
  EXPECT_EQ(q.GetNum(true), 3);
  EXPECT_EQ(q.GetNum(false), 3) << "the audio before the removed frames went too";
  EXPECT_EQ(frames[1]->GetRef(), 1);
  EXPECT_EQ(frames[3]->GetRef(), 1);
  EXPECT_EQ(frames[4]->GetRef(), 2) << "the two newest video frames stay";
  EXPECT_EQ(frames[5]->GetRef(), 2);
  EXPECT_EQ(q.SetDelay(7), ZB_OK);
}

TEST_F(QueueTest, NormalQueueFollowsARateChange) {
  CZBTestClock clock;
  INETQueNormal q;
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  fb.SetFPS(15.0f);
  // Five frames in all. They go out at +0, +40 and +80 on the old schedule, then at once at +80,
  // where the new rate starts, and at +146.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  EXPECT_TRUE(Take(q));
  clock.Advance(40);
  EXPECT_TRUE(Take(q));
  clock.Advance(39);
  EXPECT_FALSE(Take(q)) << "the first 15 fps frame keeps the old schedule";
  clock.Advance(1);
  EXPECT_TRUE(Take(q));
  // Handing out the first 15 fps frame is what changes the interval; until then the queue paced at
  // 40 ms.
  EXPECT_DOUBLE_EQ(q.GetInterval(), 1000.0 / 15.0f);
  EXPECT_TRUE(Take(q)) << "pacing restarts at the new rate";
  clock.Advance(65);
  int r = 0;
  EXPECT_FALSE(Take(q, &r));
  EXPECT_EQ(r, ZB_E_FAILED);
  // Due 66.67 ms after the restart, cut to 66, so 65 ms is too early and 66 is enough.
  clock.Advance(1);
  EXPECT_TRUE(Take(q)) << "66.7 ms apart, due times truncated to the millisecond";
  EXPECT_FALSE(Take(q, &r));
  EXPECT_EQ(r, ZB_E_EMPTY);
}

TEST_F(QueueTest, NormalQueueStateChanges) {
  INETQueNormal q;
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_STATE);
  ASSERT_EQ(q.Put(fb.I().get()), ZB_OK);
  ASSERT_EQ(q.Put(fb.P().get()), ZB_OK);
  EXPECT_EQ(q.Clear(), ZB_OK);
  EXPECT_EQ(q.GetNum(false), 0);
  EXPECT_EQ(q.Put(fb.P().get()), ZB_E_FAILED) << "Clear waits for a key-type frame, keeps the key frame";
  EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
  q.Enable(false);
  int r = 0;
  EXPECT_FALSE(Take(q, &r));
  EXPECT_EQ(r, ZB_E_STATE);
  q.Enable(true);
  EXPECT_EQ(q.Reset(), ZB_OK);
  EXPECT_EQ(q.Put(fb.I().get()), ZB_OK);
}

// ---- Flat functions ----

// ---- Both paced queues ----

// Paced at 25 fps on the test clock: one frame in and everything due out,
// then a GOP in and drained. Once every list has held its most frames, no
// frame costs a heap allocation.
TEST_F(QueueTest, WarmPacedQueuesAllocateNothingPerFrame) {
  struct Case {
    unsigned int type;
    unsigned int delay;  // chunk size of the delay queue
  } cases[] = {{VEDIR_QUE_DELAY, 5}, {VEDIR_QUE_DELAY, 20}, {VEDIR_QUE_NORMAL, 0}};
  constexpr int kWarm = 3, kCounted = 20;
  for (const Case& c : cases) {
    CZBTestClock clock;
    void* h = nullptr;
    ASSERT_EQ(VEDIRQueCreate(&h, c.type), ZB_OK);
    VEDIRQueSetDelay(h, c.delay);
    // Every frame made up front (making one allocates), stamps rising.
    std::vector<std::vector<PacketPtr>> runs;
    // Each run uses up two GOPs, one fed frame by frame and one as a burst, so 23 runs need 46.
    for (int i = 0; i < 2 * (kWarm + kCounted); ++i) {
      runs.push_back(fb.Gop(25));
      runs.back().push_back(fb.Audio());
    }
    int taken = 0;
    auto drain = [&] {
      CPacket* out = nullptr;
      // Ends when nothing is readable or the next frame is not yet due; any other result fails the
      // test.
      for (int r; (r = VEDIRQueGet(h, &out)) != ZB_E_EMPTY;) {
        if (r == ZB_E_FAILED) return;  // not yet due
        ASSERT_EQ(r, ZB_OK);
        out->Release();
        ++taken;
      }
    };
    size_t next = 0;
    auto run = [&] {
      for (auto& f : runs[next++]) {
        VEDIRQuePut(h, f.get());
        clock.Advance(40);
        drain();
      }
      // The burst holds 25 video frames, 1000 ms at 25 fps. The 40 steps below cover 1600 ms,
      // enough to work it off before the next run.
      for (auto& f : runs[next++]) VEDIRQuePut(h, f.get());
      for (int i = 0; i < 40; ++i) {
        clock.Advance(40);
        drain();
      }
    };
    for (int i = 0; i < kWarm; ++i) run();
    // Only frames taken after the warm-up count. The counted runs put 20 * 52 = 1040 frames, and
    // more than 800 of them must come out.
    int warmTaken = taken;
    alloc_counter::Arm();
    for (int i = 0; i < kCounted; ++i) run();
    EXPECT_EQ(alloc_counter::Disarm(), 0u) << "type " << c.type << " delay " << c.delay;
    // Frames flowed all along: the pacing did not hold them back.
    EXPECT_GT(taken - warmTaken, kCounted * 40) << "type " << c.type << " delay " << c.delay;
    EXPECT_EQ(VEDIRQueDelete(h), ZB_OK);
  }
}

// Calls that act on a queue report ZB_E_NULL_HANDLE, while the queries and SetDropLevel answer 0
// or false. The marker pointer is never dereferenced; it shows that a refused Get leaves the
// caller's variable alone.
TEST_F(QueueTest, FunctionsAnswerANullHandle) {
  CPacket* untouched = reinterpret_cast<CPacket*>(0x1);
  PacketPtr p = fb.I();
  EXPECT_EQ(VEDIRQueDelete(nullptr), ZB_E_NULL_HANDLE);
  EXPECT_EQ(VEDIRQueSetLimit(nullptr, 1), ZB_E_NULL_HANDLE);
  EXPECT_EQ(VEDIRQueReset(nullptr), ZB_E_NULL_HANDLE);
  EXPECT_EQ(VEDIRQueClear(nullptr), ZB_E_NULL_HANDLE);
  EXPECT_EQ(VEDIRQueEnable(nullptr, true), ZB_E_NULL_HANDLE);
  EXPECT_EQ(VEDIRQuePut(nullptr, p.get()), ZB_E_NULL_HANDLE);
  EXPECT_EQ(VEDIRQueGet(nullptr, &untouched), ZB_E_NULL_HANDLE);
  EXPECT_EQ(VEDIRQueGetIFrame(nullptr, &untouched), ZB_E_NULL_HANDLE);
  EXPECT_EQ(untouched, reinterpret_cast<CPacket*>(0x1));
  EXPECT_FALSE(VEDIRQueIsEnabled(nullptr));
  EXPECT_EQ(VEDIRQueGetNum(nullptr, false), 0);
  EXPECT_EQ(VEDIRQueSetDelay(nullptr, 3), ZB_E_NULL_HANDLE);
  EXPECT_EQ(VEDIRQueGetQState(nullptr), 0);
  EXPECT_EQ(VEDIRQueSetDropLevel(nullptr, 2), 0);
  EXPECT_EQ(VEDIRQueGetDropLevel(nullptr), 0);
  EXPECT_EQ(p->GetRef(), 1);
}

TEST_F(QueueTest, CreateRefusesTypesOutOfRange) {
  for (unsigned int type : {5u, 6u, 100u, UINT_MAX}) {
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(VEDIRQueCreate(&h, type), ZB_E_UNSUPPORTED) << type;
    // Unlike a refused Get on a null handle, a refused Create overwrites the caller's variable
    // with null.
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(VEDIRQueCreate(nullptr, 0), ZB_E_INVALID_ARG);
  void* h = nullptr;
  ASSERT_EQ(VEDIRQueCreate(&h, 0), ZB_OK);
  EXPECT_EQ(VEDIRQueGet(h, nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(VEDIRQueGetIFrame(h, nullptr), ZB_E_INVALID_ARG);
  VEDIRQueDelete(h);
}

TEST_F(QueueTest, EveryQueueKindThroughTheFunctions) {
  struct Case {
    unsigned int type;
    // Queues without a score answer 100, and type 3 answers ZB_E_FAILED because no frame has been
    // received yet. SetDropLevel returns 0 for each type, so only reading the level back shows
    // that type 3 alone keeps it.
    int setDelay, qstate, setLevel, level;
  } cases[] = {
      {0, ZB_E_UNSUPPORTED, 100, 0, 0},
      {1, ZB_E_UNSUPPORTED, 100, 0, 0},
      {2, ZB_OK, 100, 0, 0},
      {3, ZB_E_UNSUPPORTED, ZB_E_FAILED, 0, 2},
      {4, ZB_OK, 100, 0, 0},
  };
  CZBTestClock clock;
  for (const Case& c : cases) {
    void* h = nullptr;
    ASSERT_EQ(VEDIRQueCreate(&h, c.type), ZB_OK);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(VEDIRQueIsEnabled(h));
    EXPECT_EQ(VEDIRQueSetDelay(h, 2), c.setDelay) << c.type;
    EXPECT_EQ(VEDIRQueGetQState(h), c.qstate) << c.type;
    EXPECT_EQ(VEDIRQueSetDropLevel(h, 2), c.setLevel) << c.type;
    EXPECT_EQ(VEDIRQueGetDropLevel(h), c.level) << c.type;
    EXPECT_EQ(VEDIRQueSetLimit(h, 77), ZB_OK);
    EXPECT_EQ(static_cast<INETDataQueue*>(h)->GetLimit(), 77u);

    PacketPtr key = fb.I();
    EXPECT_EQ(VEDIRQuePut(h, key.get()), ZB_OK) << c.type;
    // The third video frame completes a delay chunk of 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(VEDIRQuePut(h, fb.P().get()), ZB_OK) << c.type;
    EXPECT_EQ(key->GetRef(), 3) << "stored and remembered as the key frame, type " << c.type;
    CPacket* got = nullptr;
    EXPECT_EQ(VEDIRQueGet(h, &got), ZB_OK) << c.type;
    EXPECT_EQ(got, key.get()) << c.type;
    // The temporary drops the reference from Get at once. Kept, it would spoil the final check
    // that only the test still holds the key frame.
    Adopt(got);
    CPacket* iframe = nullptr;
    EXPECT_EQ(VEDIRQueGetIFrame(h, &iframe), ZB_OK);
    ASSERT_NE(iframe, nullptr);
    EXPECT_TRUE(iframe->FrameIsKey());
    Adopt(iframe);
    EXPECT_GT(VEDIRQueGetNum(h, false), 0) << c.type;
    EXPECT_EQ(VEDIRQueClear(h), ZB_OK);
    EXPECT_EQ(VEDIRQueEnable(h, false), ZB_OK);
    EXPECT_FALSE(VEDIRQueIsEnabled(h));
    EXPECT_EQ(VEDIRQueReset(h), ZB_OK);
    EXPECT_EQ(VEDIRQueDelete(h), ZB_OK);
    EXPECT_EQ(key->GetRef(), 1) << "deleting the queue releases its frames, type " << c.type;
  }
}

TEST_F(QueueTest, DefaultPacketLimitAppliesToQueuesCreatedAfterwards) {
  void* before = nullptr;
  ASSERT_EQ(VEDIRQueCreate(&before, 0), ZB_OK);
  EXPECT_EQ(VEDIRSetPacketLimit(500), ZB_OK);
  void* after = nullptr;
  ASSERT_EQ(VEDIRQueCreate(&after, 4), ZB_OK);
  // The default is read when a queue is created, so the earlier queue keeps its limit of 0.
  EXPECT_EQ(static_cast<INETDataQueue*>(before)->GetLimit(), 0u);
  EXPECT_EQ(static_cast<INETDataQueue*>(after)->GetLimit(), 500u);
  // The default outlives this test's queues, so it is set back to 0 for queues created later in
  // the same process.
  VEDIRSetPacketLimit(0);
  VEDIRQueDelete(before);
  VEDIRQueDelete(after);
}

TEST_F(QueueTest, OneProducerAndOneConsumerThreadPerQueue) {
  for (unsigned int type = 0; type <= 4; ++type) {
    void* h = nullptr;
    ASSERT_EQ(VEDIRQueCreate(&h, type), ZB_OK);
    VEDIRQueSetDelay(h, 5);
    // No rate and one time stamp: nothing waits for a due time.
    FrameBuilder frames(0.0f);
    std::vector<PacketPtr> gop = frames.Gop(25);
    gop.push_back(frames.Audio());
    std::atomic<bool> done{false};
    int taken = 0;
    std::thread consumer([&] {
      for (;;) {
        // Read before the Get, not after it. If done were read after an empty Get, the producer
        // could put its last frames and finish in between, and the consumer would leave with
        // frames still waiting.
        bool finished = done.load();
        CPacket* p = nullptr;
        if (VEDIRQueGet(h, &p) == ZB_OK) {
          p->Release();
          ++taken;
        } else if (finished) {
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });
    // The same frames go in 200 times, and results are ignored because a queue may refuse frames
    // while the consumer lags.
    for (int round = 0; round < 200; ++round)
      for (auto& f : gop) VEDIRQuePut(h, f.get());
    done = true;
    // taken is a plain int written by the consumer alone, so it may be read only after the join.
    consumer.join();
    EXPECT_GT(taken, 0) << "type " << type;
    EXPECT_EQ(VEDIRQueDelete(h), ZB_OK);
    // Back to the test's own reference: each one the queue took was given up again, by the
    // consumer, by a drop or by the delete.
    for (auto& f : gop) EXPECT_EQ(f->GetRef(), 1) << "type " << type;
  }
}
