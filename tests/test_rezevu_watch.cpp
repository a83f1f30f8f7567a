// CZBSocketWatch: readiness of many sockets behind one handle, reported with
// each socket's context.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "LoopbackServer.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"
#include "REZevu/ZBSocketWatch.h"
#include "TestNet.h"
#include "Wait.h"

namespace {

struct Pair {
  Pair() {
    int fds[2];
    if (SockPair(fds)) {
      a.Reset(fds[0]);
      b.Reset(fds[1]);
      SockSetNonBlocking(fds[0], true);
      SockSetNonBlocking(fds[1], true);
    }
  }
  ZBSOCKET A() const { return static_cast<ZBSOCKET>(a.Get()); }
  ScopedFd a, b;
};

bool HandleReadable(const CZBSocketWatch& w) {
#ifdef _WIN32
  // There the handle is one of the base library's poll sets, which only the
  // library's own waits understand.
  CZBSocketSET set(w.GetHandle(), true, false);
  return set.Wait(0) == 1;
#else
  return SockPoll(static_cast<int>(w.GetHandle()), POLLIN, 0) & POLLIN;
#endif
}

}  // namespace

TEST(SocketWatch, ReportsReadySocketsWithTheirContext) {
  CZBSocketWatch::Event ev[4];
  CZBSocketWatch w;
  EXPECT_EQ(w.Set(0, true, false), ZB_E_STATE);
  EXPECT_EQ(w.Wait(ev, 4, 0), ZB_E_STATE);
  ASSERT_TRUE(w.Open());
  EXPECT_EQ(w.Wait(ev, 0, 0), ZB_E_INVALID_ARG);
  EXPECT_EQ(w.Set(INVALID_SOCKET, true, false), ZB_E_INVALID_ARG);

  Pair one, two;
  ASSERT_TRUE(one.a.IsValid() && two.a.IsValid());
  int ctx1 = 0, ctx2 = 0;
  ASSERT_EQ(w.Set(one.A(), true, false, &ctx1), ZB_OK);
  ASSERT_EQ(w.Set(two.A(), true, false, &ctx2), ZB_OK);
  EXPECT_EQ(w.Wait(ev, 4, 0), 0);
  EXPECT_FALSE(HandleReadable(w));

  ASSERT_EQ(SockSend(two.b.Get(), "x", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return HandleReadable(w); }));
  ASSERT_EQ(w.Wait(ev, 4, 100), 1);
  EXPECT_EQ(ev[0].context, &ctx2);
  EXPECT_TRUE(ev[0].read);
  EXPECT_FALSE(ev[0].write);
  // Not served: reported again.
  ASSERT_EQ(w.Wait(ev, 4, 0), 1);
  EXPECT_EQ(ev[0].context, &ctx2);

  // A changed interest and context replace the old ones.
  ASSERT_EQ(w.Set(one.A(), false, true, &ctx2), ZB_OK);
  ASSERT_EQ(w.Set(two.A(), false, false), ZB_OK);  // leaves the set, data or not
  ASSERT_EQ(w.Wait(ev, 4, 0), 1);
  EXPECT_EQ(ev[0].context, &ctx2);
  EXPECT_TRUE(ev[0].write);
  EXPECT_FALSE(ev[0].read);

  // At most max events; the rest stay ready.
  ASSERT_EQ(w.Set(two.A(), true, false, &ctx1), ZB_OK);
  ASSERT_EQ(w.Wait(ev, 1, 0), 1);
  ASSERT_EQ(w.Wait(ev, 4, 0), 2);

  // A peer that goes away shows on a socket watched only for reading.
  ASSERT_EQ(w.Remove(one.A()), ZB_OK);
  ASSERT_EQ(w.Remove(two.A()), ZB_OK);
  EXPECT_EQ(w.Remove(two.A()), ZB_OK);  // not in the set: nothing to do
  ASSERT_EQ(w.Set(one.A(), true, false, &ctx1), ZB_OK);
  one.b.Reset();
  ASSERT_EQ(w.Wait(ev, 4, 100), 1);
  EXPECT_EQ(ev[0].context, &ctx1);
  EXPECT_TRUE(ev[0].read || ev[0].error);
  w.Close();
  EXPECT_EQ(w.GetHandle(), INVALID_SOCKET);
}

// A socket closed through the base library leaves every watch at once (as
// a closed descriptor leaves an epoll): a new socket that gets its number,
// watched elsewhere, wakes only that watch, never the closed one's.
TEST(SocketWatch, ClosedSocketLeavesAtOnceAndItsNumberWakesOnlyItsNewWatch) {
  CZBSocketWatch first, second;
  ASSERT_TRUE(first.Open() && second.Open());
  CZBSocketWatch::Event ev[4];
  int oldCtx = 0, newCtx = 0;
  auto old = std::make_unique<Pair>();
  const ZBSOCKET number = old->A();
  ASSERT_EQ(first.Set(number, true, false, &oldCtx), ZB_OK);
  ASSERT_EQ(CZBSocket::Close(static_cast<ZBSOCKET>(old->a.Release())), 0);
  old.reset();
  // The systems hand a freed number out again soon (Linux the lowest free
  // one, Winsock a recently freed one).
  std::vector<std::unique_ptr<Pair>> pairs;
  Pair* reused = nullptr;
  for (int i = 0; i < 64 && !reused; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    if (pairs.back()->A() == number) reused = pairs.back().get();
  }
  if (!reused) GTEST_SKIP() << "no new socket took the closed number";
  ASSERT_EQ(second.Set(reused->A(), true, false, &newCtx), ZB_OK);
  ASSERT_EQ(SockSend(reused->b.Get(), "x", 1), 1);
  ASSERT_EQ(second.Wait(ev, 4, 5000), 1);
  EXPECT_EQ(ev[0].context, &newCtx);
  EXPECT_EQ(first.Wait(ev, 4, 0), 0) << "the closed socket's watch woke for its number's new socket";
}
