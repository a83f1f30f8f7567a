// Test helper for table-driven parser tests: replays one case every way a
// socket may deliver its bytes (whole, byte by byte, and split once at every
// point) and checks that each way gives the same outcome. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// replay(cuts) feeds size input bytes in pieces that end at the ascending
// offsets in cuts (the last piece runs to the end) and returns the outcome,
// a value with == that GoogleTest can print. Inputs longer than
// allSplitsUpTo are split at every point within 64 bytes of either end and
// at a stride of 4093 through the middle. A failing split is reported once,
// with the number of other splits that failed too.
template <class Outcome, class Replay>
void ReplayEveryWay(size_t size, const Outcome& expected, Replay&& replay, size_t allSplitsUpTo = SIZE_MAX) {
  EXPECT_EQ(replay(std::vector<size_t>{}), expected) << "whole";
  std::vector<size_t> each;
  for (size_t at = 1; at < size; ++at) each.push_back(at);
  EXPECT_EQ(replay(each), expected) << "byte by byte";
  size_t firstBad = 0, bad = 0;
  std::string firstGot;
  for (size_t at = 1; at < size; ++at) {
    if (size > allSplitsUpTo && at >= 64 && at + 64 <= size && at % 4093 != 0) continue;
    const Outcome got = replay(std::vector<size_t>{at});
    if (got == expected) continue;
    if (bad++ == 0) {
      firstBad = at;
      firstGot = ::testing::PrintToString(got);
    }
  }
  if (bad)
    ADD_FAILURE() << "split at " << firstBad << " gave " << firstGot << " instead of "
                  << ::testing::PrintToString(expected) << " (" << bad - 1 << " more splits differ)";
}
