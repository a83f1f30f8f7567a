// Base library core: byte buffer, time and test clock, debug streams, result texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DebugCatcher.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBTime.h"

TEST(CZBString, RoomAddFlushKeepsBytesAndTerminator) {
  CZBString s;
  EXPECT_EQ(s.GetSpace(), 0u);
  ASSERT_TRUE(s.Init(16));
  EXPECT_GE(s.GetSpace(), 16u);
  std::memcpy(s.GetTail(), "hello world", 11);
  EXPECT_EQ(s.Add(11), 11u);
  EXPECT_STREQ(s.GetData(), "hello world");
  s.Flush(6);
  EXPECT_STREQ(s.GetData(), "world");
  EXPECT_EQ(s.GetLength(), 5u);
  s.Cut(9);  // longer than the data: nothing changes
  EXPECT_STREQ(s.GetData(), "world");
  s.Cut(3);
  EXPECT_STREQ(s.GetData(), "wor");
  EXPECT_EQ(s.GetLength(), 3u);
  s.AppendSTR("ld");
  EXPECT_STREQ(s.GetData(), "world");
  size_t room = s.GetSpace();
  EXPECT_EQ(s.Add(1000), room);  // clamped to the room
  EXPECT_EQ(s.GetSpace(), 0u);
  s.Flush(100);
  EXPECT_EQ(s.GetLength(), 0u);
}

TEST(CZBString, AppendFormsAndBinaryData) {
  CZBString s;
  EXPECT_EQ(s.Append("%s %u", "a", 42u), 4);
  // The length is explicit, so the zero byte is stored: 4 + 2 + 1 gives the 7 bytes checked below.
  s.AppendDAT("\0b", 2);
  s += "c";
  ASSERT_EQ(s.GetLength(), 7u);
  EXPECT_EQ(std::memcmp(s.GetData(), "a 42\0bc", 7), 0);
  CZBString copy(s);
  s.Empty();
  EXPECT_EQ(copy.GetLength(), 7u);
  // Source and target are the same buffer here, so growing it must not lose the bytes still to be
  // copied.
  copy += copy;
  EXPECT_EQ(copy.GetLength(), 14u);
  std::string big(100000, 'x');
  EXPECT_EQ(s.Append("%s", big.c_str()), 100000);
}

TEST(CZBString, Statics) {
  EXPECT_TRUE(CZBString::IsEmpty(nullptr));
  EXPECT_TRUE(CZBString::IsEmpty(""));
  EXPECT_FALSE(CZBString::IsEmpty("a"));
  EXPECT_TRUE(CZBString::IsEqual("WebSocket", "websocket"));
  // Null equals only null, and comparing it with text is allowed.
  EXPECT_FALSE(CZBString::IsEqual("websocket", nullptr));
  EXPECT_TRUE(CZBString::IsEqual(nullptr, nullptr));
  // The caller owns the clone and returns it through Free.
  char* c = CZBString::Clone("abc");
  EXPECT_STREQ(c, "abc");
  CZBString::Free(c);
  EXPECT_EQ(CZBString::Clone(nullptr), nullptr);
}

TEST(CZBTimeout, RunsOutOnTheTestClock) {
  CZBTestClock clock;
  CZBTimeout t(3000);
  EXPECT_FALSE(t.Check(0, false));
  // The timeout ends at exactly 3000 ms: at 2999 one millisecond remains, and the next step makes
  // Check true.
  clock.Advance(2999);
  EXPECT_FALSE(t.Check());
  EXPECT_EQ(t.Remaining(), 1u);
  clock.Advance(1);
  EXPECT_TRUE(t.Check());
  // Update starts the span again from the current time, so the expired timeout is running once
  // more.
  t.Update(0);
  EXPECT_FALSE(t.Check());
  // A span of 0 means no limit, still so after 2^30 ms, about 12 days.
  CZBTimeout never(0);
  clock.Advance(1u << 30);
  EXPECT_FALSE(never.Check());
}

TEST(CZBHeldTime, OneReadForTheScopeNestedPerThreadTestClockDirect) {
  const uint64_t before = CZBTime::GetTimeMS();
  uint64_t at = 0;
  {
    const CZBHeldTime held;
    at = CZBTime::GetHeldTimeMS();
    EXPECT_GE(at, before);
    // The clock moves on, the held time stays.
    while (CZBTime::GetTimeMS() == at) std::this_thread::yield();
    EXPECT_EQ(CZBTime::GetHeldTimeMS(), at);
    {
      const CZBHeldTime inner;
      EXPECT_GT(CZBTime::GetHeldTimeMS(), at);
    }
    EXPECT_EQ(CZBTime::GetHeldTimeMS(), at);
    uint64_t other = 0;
    std::thread([&other] { other = CZBTime::GetHeldTimeMS(); }).join();
    EXPECT_GT(other, at);
    {
      CZBTestClock clock(5000);
      EXPECT_EQ(CZBTime::GetHeldTimeMS(), 5000u);
      clock.Advance(7);
      EXPECT_EQ(CZBTime::GetHeldTimeMS(), 5007u);
    }
    CZBTimeout t;
    t.Setup(10, at);
    EXPECT_EQ(t.Remaining(at + 4), 6u);
    EXPECT_TRUE(t.Check(at + 10));
  }
  EXPECT_GT(CZBTime::GetHeldTimeMS(), at);
}

TEST(CZBTime, WallClockAndSpan) {
  CZBTime a(5000), b(1500);
  // The span is the first time minus the second, 5000 - 1500.
  EXPECT_EQ(CZBTime::GetTimeSpan(a, b), 3500);
  char text[32];
  EXPECT_EQ(std::strlen(CZBTime::Now().ToString(text, sizeof text)), 23u);
  uint64_t t0 = CZBTime::GetTimeMS();
  EXPECT_GE(CZBTime::GetTimeMS(), t0);
}

TEST(CZBMutex, TimedEnterFailsWhileAnotherThreadHolds) {
  CZBMutex m;
  m.Enter();
  EXPECT_EQ(m.Enter(0), 0);  // recursive on the owning thread
  // Two Enters need two Leaves. After this one the thread still holds the mutex, so the other
  // thread's 10 ms wait must fail.
  m.Leave();
  int other = 1;
  std::thread t([&] { other = m.Enter(10); });
  // Joining first makes it valid to read other, and the final Leave must come later or the thread
  // could get in.
  t.join();
  EXPECT_EQ(other, -2);
  m.Leave();
}

// The guard's waits let the lock go while they wait and hold it again when
// they return; Unlock and Lock let another thread in between.
TEST(CZBLock, GuardWaitsWithoutTheLockAndHoldsItAfter) {
  CZBLock lock;
  std::condition_variable cv;
  bool ready = false;
  bool heldAfterWait = false;
  std::thread waiter([&] {
    CZBLockGuard g(lock);
    g.Wait(cv, [&] { return ready; });
    bool otherGot = true;
    std::thread probe([&] {
      otherGot = lock.try_lock();
      if (otherGot) lock.unlock();
    });
    probe.join();
    heldAfterWait = !otherGot;
  });
  {
    CZBLockGuard g(lock);  // only possible while the waiter waits without it
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(heldAfterWait);

  CZBLockGuard g(lock);
  EXPECT_FALSE(g.WaitFor(cv, std::chrono::milliseconds(1), [] { return false; }));
  bool otherGot = true;
  std::thread held([&] { otherGot = lock.try_lock(); });
  held.join();
  EXPECT_FALSE(otherGot);  // a timed-out wait holds the lock again
  g.Unlock();
  std::thread freed([&] {
    otherGot = lock.try_lock();
    if (otherGot) lock.unlock();
  });
  freed.join();
  EXPECT_TRUE(otherGot);
  g.Lock();
}

namespace {
int g_reentered = 0;
int Reenter(void*, void*, int, const char* text, int*) {
  // The counter is touched only for lines with "outer" and lets just the first one write, so the
  // callback cannot call itself without end.
  if (std::strstr(text, "outer") && g_reentered++ == 0) ZBPrintf("inner line\n");
  return 0;
}
}  // namespace

TEST(ZBDebug, StreamsSeeLinesInOrderAndMayWriteFromTheCallback) {
  DebugCatcher catcher;
  ASSERT_EQ(ZBDBGAttachStream(nullptr, &Reenter), 0);
  // A stream is identified by its context and callback together; attaching the same pair twice is
  // refused.
  EXPECT_EQ(ZBDBGAttachStream(nullptr, &Reenter), -17);
  ZBPrintf("%s(%d)--------------->OK.\n", "step", 1);
  ZBPrintf("outer line\n");
  EXPECT_EQ(ZBDBGDetachStream(nullptr, &Reenter), 0);
  EXPECT_EQ(ZBDBGDetachStream(nullptr, &Reenter), -11);
  // The inner line is written while the outer one is still being delivered, yet must arrive after
  // it, without a deadlock.
  EXPECT_EQ(catcher.Text(), "step(1)--------------->OK.\nouter line\ninner line\n");

  catcher.Clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) ZBPrintf("t%d %d\n", t, i);
    });
  for (auto& th : threads) th.join();
  std::string text = catcher.Text();
  for (int t = 0; t < 4; ++t) {
    // The search position restarts for each thread: order is required within a thread, while lines
    // of different threads may mix freely.
    size_t pos = 0;
    for (int i = 0; i < 200; ++i) {
      // The newline belongs to the search text, so "t0 1" cannot match inside "t0 10" and a line
      // split by another thread is not found.
      std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + "\n";
      size_t at = text.find(line, pos);
      ASSERT_NE(at, std::string::npos) << line;
      pos = at + line.size();
    }
  }
}

TEST(ZBErrorText, EveryCodeHasItsOwnTextOthersAreOkOrUnknown) {
  struct Row {
    int code;
    const char* text;
  } rows[] = {
      {ZB_OK, "ok"},
      {1, "ok"},
      {INT_MAX, "ok"},
      {ZB_E_FAILED, "general failure (cannot open, connect or allocate)"},
      {ZB_E_TIMEOUT, "timed out"},
      {ZB_E_PENDING, "still in progress, or not allowed now"},
      {ZB_E_INVALID_ARG, "invalid argument"},
      {ZB_E_NULL_HANDLE, "null handle"},
      {ZB_E_NO_BUFFER, "no buffer, or the buffer is too small"},
      {ZB_E_STATE, "not allowed in the current state"},
      {ZB_E_NO_ROOM, "no room (a limit is reached or memory ran out)"},
      {ZB_E_EMPTY, "nothing queued"},
      {ZB_E_UNSUPPORTED, "not supported"},
      {ZB_E_NOT_FOUND, "not found"},
      {ZB_E_WRITE, "write failed"},
      {ZB_E_READ, "read failed or the peer closed the connection"},
      {ZB_E_BAD_DATA, "malformed data"},
      {ZB_E_KEEP_HTTP, "connection kept as HTTP"},
      {ZB_E_EXISTS, "already exists"},
      {ZB_E_BAD_ADDRESS, "address does not resolve or is not valid"},
      {ZB_E_TAKEN_OVER, "session taken over by the host"},
      {ZB_E_PROXY_EXISTS, "a proxy for that port already exists"},
      // The gaps between the codes and everything past them.
      {-12, "unknown error"},
      {-18, "unknown error"},
      {-24, "unknown error"},
      {-28, "unknown error"},
      {INT_MIN, "unknown error"},
  };
  std::set<std::string> texts;
  for (const Row& row : rows) {
    const char* text = ZBErrorText(row.code);
    ASSERT_NE(text, nullptr) << row.code;
    EXPECT_STREQ(text, row.text) << row.code;
    // Rows reading "ok" or "unknown error" share their text on purpose, so only the real error
    // codes must be unique.
    if (row.code < 0 && std::strcmp(row.text, "unknown error") != 0) {
      EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
    }
  }
  // Every number from -1 to -30 is either one of the rows' codes or unknown.
  for (int code = -1; code >= -30; --code) {
    bool listed = false;
    // A code that has a text but no row fails below, so a new code in this range needs a row here.
    for (const Row& row : rows) listed = listed || row.code == code;
    if (!listed) {
      EXPECT_STREQ(ZBErrorText(code), "unknown error") << code;
    }
  }
}

// The reason is per thread, replaced by each set, emptied by a clear, cut
// rather than overrun when long.
TEST(ZBErrorReason, PerThreadSetClearAndCut) {
  ZBClearErrorReason();
  EXPECT_STREQ(ZBErrorReason(), "");
#if defined(_WIN32)
  const int inUse = 10048;  // WSAEADDRINUSE
#else
  const int inUse = EADDRINUSE;
#endif
  const std::string system = ZBSystemErrorText(inUse);
  EXPECT_FALSE(system.empty());
  EXPECT_NE(system.back(), '\n');
  const std::string expected = "listen on 0.0.0.0:8080: " + system;
  ZBSetErrorReason("listen on %s:%d: %s", "0.0.0.0", 8080, system.c_str());
  EXPECT_EQ(ZBErrorReason(), expected);
  std::string other;
  std::thread([&] {
    other = ZBErrorReason();
    ZBSetErrorReason("other thread");
  }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(ZBErrorReason(), expected);
  std::string longText(5000, 'x');
  ZBSetErrorReason("%s", longText.c_str());
  EXPECT_EQ(std::strlen(ZBErrorReason()), 1023u);
  ZBClearErrorReason();
  EXPECT_STREQ(ZBErrorReason(), "");
}
