// Process-wide bandwidth context and the MAC address query.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "DebugCatcher.h"
#include "VEDIRBandwidth.h"

namespace {

class Bandwidth : public ::testing::Test {
 protected:
  void SetUp() override { DEDOVIzerClose(); }
  void TearDown() override { DEDOVIzerClose(); }
};

}  // namespace

TEST_F(Bandwidth, NotOpenRefusesSettersAndAllowsSending) {
  EXPECT_EQ(VEDIRSetBitRateRecv(0, 1), ZB_E_FAILED);
  EXPECT_EQ(VEDIRSetBitRateSend(0, 1), ZB_E_FAILED);
  EXPECT_EQ(VEDIRSetBandWidthTotal(1), ZB_E_FAILED);
  EXPECT_EQ(VEDIRSetBandWidthPlay(1), ZB_E_FAILED);
  EXPECT_EQ(VEDIRSendUpdate(100, 0), ZB_E_FAILED);
  EXPECT_EQ(VEDIRPlayUpdate(100, 0), ZB_E_FAILED);
  EXPECT_TRUE(VEDIRSendCheck(0));
  EXPECT_TRUE(VEDIRPlayCheck(0));
  EXPECT_EQ(DEDOVIzerClose(), ZB_OK);
}

TEST_F(Bandwidth, ChannelTablesCheckTheIndex) {
  struct Case {
    unsigned int count;
    int index;
    int result;
  } cases[] = {{0, 0, ZB_OK}, {0, 1, ZB_E_FAILED}, {0, -1, ZB_E_FAILED}, {4, 3, ZB_OK}, {4, 4, ZB_E_FAILED}};
  for (const Case& c : cases) {
    ASSERT_EQ(DEDOVIzerOpen(c.count), ZB_OK);
    EXPECT_EQ(VEDIRSetBitRateSend(c.index, 77), c.result) << c.count << "/" << c.index;
    EXPECT_EQ(VEDIRSetBitRateRecv(c.index, 77), c.result) << c.count << "/" << c.index;
    DEDOVIzerClose();
  }
}

// Rate = bytes * 8000 / 1000 ms; a limit value v allows v * 1024 bits/s.
TEST_F(Bandwidth, SendCheckAgainstTheTotalLimit) {
  struct Case {
    unsigned int limit, bytes;
    bool allowed;
  } cases[] = {
      {1, 128, true},   // 1024 == 1024: equal passes
      {1, 129, false},  // 1032
      {0, 0, true},     // idle meter, zero limit
      {0, 1, false},
      {65536, 8388608, true},  // the default limit, exactly
      {65536, 8388609, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
    EXPECT_EQ(VEDIRSetBandWidthTotal(c.limit), ZB_OK);
    EXPECT_EQ(VEDIRSendUpdate(c.bytes, 1000), ZB_OK);
    EXPECT_EQ(VEDIRSendCheck(2000), c.allowed) << c.limit << "/" << c.bytes;
    DEDOVIzerClose();
  }
  ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
  VEDIRSendUpdate(1000, 1000);
  EXPECT_TRUE(VEDIRSendCheck(1500));  // 16000 under the default limit
  VEDIRSetBandWidthTotal(1);
  EXPECT_FALSE(VEDIRSendCheck(1500));
}

TEST_F(Bandwidth, PlayCheckIsHeldBackByTheTotal) {
  ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
  VEDIRSetBandWidthTotal(1);
  VEDIRSendUpdate(1000, 1000);
  EXPECT_FALSE(VEDIRPlayCheck(1500));  // play meter idle, send meter over
  VEDIRSetBandWidthTotal(100);
  EXPECT_TRUE(VEDIRPlayCheck(1500));

  VEDIRSetBandWidthPlay(1);
  VEDIRPlayUpdate(1000, 1000);
  EXPECT_FALSE(VEDIRPlayCheck(1500));
  EXPECT_TRUE(VEDIRSendCheck(1500));  // playback bytes do not feed the send meter
}

TEST_F(Bandwidth, SecondOpenKeepsTheContextAndReopenStartsFresh) {
  ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
  VEDIRSetBandWidthTotal(1);
  VEDIRSendUpdate(1000, 1000);
  EXPECT_EQ(DEDOVIzerOpen(8), ZB_E_FAILED);
  EXPECT_EQ(VEDIRSetBitRateSend(1, 1), ZB_E_FAILED);  // still one channel
  EXPECT_FALSE(VEDIRSendCheck(1500));                 // limit and meter kept

  EXPECT_EQ(DEDOVIzerClose(), ZB_OK);
  EXPECT_EQ(DEDOVIzerClose(), ZB_OK);
  ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
  EXPECT_TRUE(VEDIRSendCheck(1500));  // empty meter, default limit
  VEDIRSendUpdate(8388609, 1000);
  EXPECT_FALSE(VEDIRSendCheck(2000));
}

// Hosts must not close while others use the context; a close that races
// anyway must not touch freed memory (the sanitizer builds show it), and
// every call made meanwhile answers as either the open or the closed
// context would.
TEST_F(Bandwidth, CloseRacingWithUsersIsSafe) {
  struct Tally {
    std::atomic<long> calls{0};
    std::atomic<long> open{0};    // answered as by an open context
    std::atomic<long> closed{0};  // answered as by no context
  };
  Tally updates, setters;
  std::atomic<long> undefined{0};  // any other answer
  std::atomic<bool> stop{false};
  auto count = [&](Tally& t, int r) {
    ++t.calls;
    if (r == ZB_OK)
      ++t.open;
    else if (r == ZB_E_FAILED)
      ++t.closed;
    else
      ++undefined;
  };
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i)
    users.emplace_back([&] {
      while (!stop.load()) {
        count(updates, VEDIRSendUpdate(100, 0));
        VEDIRPlayCheck(0);  // a bool: either answer is defined
        count(setters, VEDIRSetBitRateSend(0, 1));
      }
    });
  // Enough cycles for the users to meet both the open and the closed
  // context, bounded in time for a slow machine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int cycles = 0, opened = 0, closedOk = 0;
  while (cycles < 2000 || ((updates.open.load() == 0 || updates.closed.load() == 0) &&
                           std::chrono::steady_clock::now() < end)) {
    // Only this thread opens, each time after a close: every open succeeds.
    if (DEDOVIzerOpen(1) == ZB_OK) ++opened;
    if (DEDOVIzerClose() == ZB_OK) ++closedOk;
    ++cycles;
  }
  stop = true;
  for (auto& t : users) t.join();

  EXPECT_EQ(opened, cycles);
  EXPECT_EQ(closedOk, cycles);
  EXPECT_EQ(undefined.load(), 0);
  for (const Tally* t : {&updates, &setters}) {
    EXPECT_EQ(t->open.load() + t->closed.load(), t->calls.load());  // no call lost its answer
  }
  EXPECT_GT(updates.open.load(), 0) << "no update met an open context";
  EXPECT_GT(updates.closed.load(), 0) << "no update met a closed context";
  // Whatever the race left, the closed context refuses and a new one starts
  // fresh: empty meter, default limit, one channel.
  EXPECT_EQ(VEDIRSendUpdate(100, 0), ZB_E_FAILED);
  ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
  EXPECT_TRUE(VEDIRSendCheck(1500));
  EXPECT_EQ(VEDIRSetBitRateSend(1, 1), ZB_E_FAILED);
  VEDIRSendUpdate(8388609, 1000);
  EXPECT_FALSE(VEDIRSendCheck(2000));
}

// Users on several threads feed one open context: the meters count every
// byte, so the limit is met exactly at the sum of what was reported.
TEST_F(Bandwidth, UpdatesFromManyThreadsAreAllCounted) {
  const int kThreads = 3, kUpdates = 1280;  // 3840 bytes at one instant: 30 * 1024 bits/s over 1 s
  ASSERT_EQ(DEDOVIzerOpen(1), ZB_OK);
  ASSERT_EQ(VEDIRSetBandWidthTotal(30), ZB_OK);
  ASSERT_EQ(VEDIRSetBandWidthPlay(30), ZB_OK);
  std::atomic<int> failed{0};
  std::vector<std::thread> users;
  for (int i = 0; i < kThreads; ++i)
    users.emplace_back([&] {
      for (int n = 0; n < kUpdates; ++n) {
        if (VEDIRSendUpdate(1, 1000) != ZB_OK) ++failed;
        if (VEDIRPlayUpdate(1, 1000) != ZB_OK) ++failed;
      }
    });
  for (auto& t : users) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(VEDIRSendCheck(2000));  // exactly at the limit
  EXPECT_TRUE(VEDIRPlayCheck(2000));
  ASSERT_EQ(VEDIRPlayUpdate(1, 1000), ZB_OK);
  EXPECT_FALSE(VEDIRPlayCheck(2000));  // one byte over
  EXPECT_TRUE(VEDIRSendCheck(2000));
  ASSERT_EQ(VEDIRSendUpdate(1, 1000), ZB_OK);
  EXPECT_FALSE(VEDIRSendCheck(2000));
}

namespace {

struct Interface {
  std::string name;
  unsigned long long mac;  // little-endian, as the query returns it
};

std::vector<Interface> SysInterfaces() {
  std::vector<Interface> out;
  DIR* d = opendir("/sys/class/net");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream f("/sys/class/net/" + name + "/address");
    std::string text;
    f >> text;
    unsigned int b[6] = {};
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
      continue;
    unsigned long long mac = 0;
    for (int i = 5; i >= 0; --i) mac = (mac << 8) | b[i];
    out.push_back({name, mac});
  }
  closedir(d);
  return out;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(MACAddress, FindsInterfacesByName) {
  std::vector<Interface> all = SysInterfaces();
  if (all.empty()) GTEST_SKIP() << "no /sys/class/net";
  for (const Interface& i : all) {
    DebugCatcher lines;
    unsigned long long mac = VEDIRGetMACAddress(i.name.c_str());
    // Printing stops at the match: the last adapter printed is the one
    // returned, and its description contains the one asked for (usually
    // equals it).
    std::string text = lines.Text();
    size_t head = text.rfind("NET-Name = ");
    ASSERT_NE(head, std::string::npos) << i.name;
    size_t comma = text.find(", desc = ", head);
    ASSERT_NE(comma, std::string::npos) << text;
    std::string found = text.substr(head + 11, comma - head - 11);
    std::string desc = text.substr(comma + 9, text.find('\n', comma) - comma - 9);
    EXPECT_NE(desc.find(i.name), std::string::npos) << desc << " for " << i.name;
#ifndef _WIN32
    // Linux describes an adapter by its name. Windows names it by a GUID;
    // Wine describes it by the host's interface name.
    EXPECT_EQ(found, desc);
#endif
    auto it = std::find_if(all.begin(), all.end(), [&](const Interface& x) { return x.name == desc; });
    ASSERT_NE(it, all.end()) << desc;
    EXPECT_EQ(mac, it->mac) << i.name;
  }
}

TEST(MACAddress, FirstAdapterAndUnknownName) {
  std::vector<Interface> all = SysInterfaces();
  if (all.empty()) GTEST_SKIP() << "no /sys/class/net";
  DebugCatcher lines;
  EXPECT_EQ(VEDIRGetMACAddress("no-such-adapter-name"), 0u);
  std::string text = lines.Text();
  EXPECT_EQ(Count(text, "NET-Name = "), all.size()) << text;
  EXPECT_EQ(Count(text, "AdapterType: \t"), all.size());
  EXPECT_EQ(Count(text, "IPAddress: \t"), all.size());
  EXPECT_EQ(Count(text, "IPMask: \t"), all.size());
  EXPECT_EQ(Count(text, "MAC: "), all.size());

  bool real = std::any_of(all.begin(), all.end(), [](const Interface& i) { return i.mac != 0; });
  lines.Clear();
  unsigned long long first = VEDIRGetMACAddress(nullptr);
  EXPECT_EQ(Count(lines.Text(), "NET-Name = "), 1u);
  EXPECT_EQ(VEDIRGetMACAddress(""), first);
  if (real) {
    EXPECT_NE(first, 0u);  // loopback comes last
  }
  char line[64];
  std::snprintf(line, sizeof(line), "MAC: %02X:%02X:%02X:%02X:%02X:%02X:00:00\n",
                static_cast<unsigned>(first & 0xFF), static_cast<unsigned>((first >> 8) & 0xFF),
                static_cast<unsigned>((first >> 16) & 0xFF), static_cast<unsigned>((first >> 24) & 0xFF),
                static_cast<unsigned>((first >> 32) & 0xFF), static_cast<unsigned>((first >> 40) & 0xFF));
  EXPECT_NE(lines.Text().find(line), std::string::npos) << lines.Text();
}
