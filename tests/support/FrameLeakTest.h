// Test fixture base: notes the live frame count (CPacket) at set-up and
// checks at tear-down that the test left no frame behind. A fixture that
// overrides TearDown calls FrameLeakTest::TearDown last. One thread.
#pragma once

#include <gtest/gtest.h>

#include "REZevu/Packet.h"

class FrameLeakTest : public ::testing::Test {
 protected:
  void SetUp() override { m_live = CPacket::GetLiveCount(); }
  void TearDown() override { EXPECT_EQ(CPacket::GetLiveCount(), m_live) << "frames leaked"; }

  int m_live = 0;  // live frames when the test began
};
