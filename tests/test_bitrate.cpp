// Bit-rate meter: slice records, window expiry, wrapping time, copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "CNETBitRate.h"
#include "REZevu/ZBTime.h"

TEST(CNETBitRate, WorkedNumbers) {
  CNETBitRate m;
  EXPECT_EQ(m.GetRate(1000), 0u);
  m.Update(1000, 1000);
  EXPECT_EQ(m.GetRate(1000), 0u);  // no time has passed
  EXPECT_EQ(m.GetRate(1500), 16000u);
  // The call that drops the record still counts it; the next one does not.
  EXPECT_EQ(m.GetRate(2001), 7992u);
  EXPECT_EQ(m.GetRate(2002), 0u);
}

TEST(CNETBitRate, ZeroBytesTouchesNothing) {
  CNETBitRate m;
  m.Update(1000, 1000);
  EXPECT_EQ(m.Update(0, 9000), 0);  // would expire the record if it ran
  EXPECT_EQ(m.GetRate(1500), 16000u);
}

// Two updates `gap` ms apart; the rate after the first record leaves the
// window shows whether they shared one record.
TEST(CNETBitRate, UpdatesWithinASliceShareARecord) {
  struct Case {
    unsigned int slice, gap;
    bool shared;
  } cases[] = {
      {10, 5, true},    {10, 9, true},     {10, 10, false},
      {10, 25, false},  {3, 5, true},  // SetTimeSlc(3) means 10
      {500, 400, true}, {500, 500, false},
  };
  for (const Case& c : cases) {
    CNETBitRate m(20, 1000);
    m.SetTimeSlc(c.slice);
    m.Update(100, 1000);
    m.Update(100, 1000 + c.gap);
    EXPECT_EQ(m.GetRate(2005), 200u * 8000 / 1005) << "slice " << c.slice << " gap " << c.gap;
    unsigned int after = c.shared ? 0 : 100u * 8000 / (2006 - 1000 - c.gap);
    EXPECT_EQ(m.GetRate(2006), after) << "slice " << c.slice << " gap " << c.gap;
  }
}

TEST(CNETBitRate, WindowLengths) {
  struct Case {
    unsigned int set;     // SetTimeWin argument
    unsigned int window;  // effective window
  } cases[] = {{500, 1000}, {1000, 1000}, {3000, 3000}, {70000, 4464}};
  for (const Case& c : cases) {
    CNETBitRate m;
    m.SetTimeWin(c.set);
    m.Update(1000, 1000);
    EXPECT_GT(m.GetRate(1000 + c.window), 0u) << c.set;      // at the edge: kept
    EXPECT_GT(m.GetRate(1000 + c.window + 1), 0u) << c.set;  // counted, then dropped
    EXPECT_EQ(m.GetRate(1000 + c.window + 2), 0u) << c.set;
  }
  // Constructor values are kept unclamped: a zero window drops at once.
  CNETBitRate zero(0, 0);
  zero.Update(100, 1000);
  EXPECT_EQ(zero.GetRate(1001), 800000u);
  EXPECT_EQ(zero.GetRate(1002), 0u);
}

TEST(CNETBitRate, TimeWrapsAt32Bits) {
  CNETBitRate m;
  m.Update(1000, 0xFFFFFE00u);
  m.Update(1000, 0x00000002u);  // a new slice after the wrap
  EXPECT_EQ(m.GetRate(0x100), 2000u * 8000 / 0x300);
  EXPECT_EQ(m.GetRate(0x101), 2000u * 8000 / 0x301);  // still in the window
  // 0xFFFFFE00 + 1001 leaves the window; the record after the wrap stays.
  EXPECT_EQ(m.GetRate(0x1E9), 2000u * 8000 / 1001);
  EXPECT_EQ(m.GetRate(0x1EA), 1000u * 8000 / (0x1EA - 2));

  CNETBitRate same;
  same.Update(1000, 0xFFFFFFFCu);
  same.Update(1000, 0x00000002u);  // 6 ms later: same slice across the wrap
  same.GetRate(0xFFFFFFFCu + 1001);
  EXPECT_EQ(same.GetRate(0xFFFFFFFCu + 1002), 0u);
}

TEST(CNETBitRate, ClockGoingBackDropsTheRecord) {
  CNETBitRate m;
  m.Update(1000, 5000);
  EXPECT_EQ(m.GetRate(4000), 0u);  // elapsed wraps to nearly 2^32
  EXPECT_EQ(m.GetRate(5500), 0u);  // and the record is gone
}

TEST(CNETBitRate, ZeroTimeReadsTheClock) {
  CZBTestClock clock(7000000);
  CNETBitRate m;
  m.Update(1000, 0);
  clock.Advance(500);
  EXPECT_EQ(m.GetRate(0), 16000u);
  clock.Advance(501);
  m.GetRate(0);
  EXPECT_EQ(m.GetRate(0), 0u);
}

TEST(CNETBitRate, ResetAndCopiesAreIndependent) {
  CNETBitRate a(10, 2000);
  a.Update(1000, 1000);
  CNETBitRate b(a);
  CNETBitRate c;
  c = a;
  a.Reset();
  EXPECT_EQ(a.GetRate(1500), 0u);
  EXPECT_EQ(b.GetRate(1500), 16000u);
  EXPECT_EQ(c.GetRate(1500), 16000u);
  // The window of 2000 came along with the copy and survives Reset.
  EXPECT_GT(c.GetRate(2900), 0u);
  a.Update(1000, 1000);
  EXPECT_GT(a.GetRate(2900), 0u);
  c = c;
  EXPECT_GT(c.GetRate(2900), 0u);
}

TEST(CNETBitRate, SteadyUseAllocatesNothing) {
  CNETBitRate m;
  unsigned int t = 1000;
  auto run = [&](int slices) {
    for (int i = 0; i < slices; ++i, t += 10) {
      m.Update(1500, t);
      m.Update(1500, t + 3);
      m.GetRate(t + 5);
    }
  };
  alloc_counter::Arm();
  run(300);                                // fills the spare list
  EXPECT_GT(alloc_counter::Disarm(), 0u);  // the counter sees the meter's records
  alloc_counter::Arm();
  run(300);
  EXPECT_EQ(alloc_counter::Disarm(), 0u);
  EXPECT_GT(m.GetRate(t), 0u);
}

TEST(CNETBitRate, ConcurrentUpdatesAreAllCounted) {
  CNETBitRate m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&m] {
      for (int k = 0; k < 10000; ++k) m.Update(1, 1000);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.GetRate(2000), 40000u * 8);
}
