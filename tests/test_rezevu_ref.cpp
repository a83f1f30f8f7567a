// CZBRef: every reference taken is given back exactly once. A counted
// object records its AddRef/Release calls and its destruction, so a leak
// shows as a count above zero and a double release as a count below it.
#include <gtest/gtest.h>

#include <utility>

#include "REZevu/Packet.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBThreadSafety.h"

namespace {

class Counted : public IZBRef {
 public:
  explicit Counted(int* destroyed) : m_destroyed(destroyed) {}
  int Release() override {
    int left = IZBRef::Release();
    EXPECT_GE(left, 0) << "released more often than referenced";
    if (left == 0) delete this;
    return left;
  }

 private:
  ~Counted() override { ++*m_destroyed; }
  int* m_destroyed;
};

// A new Counted with the creator's one reference.
struct Fixture : ::testing::Test {
  int destroyed = 0;
  Counted* Make() { return new Counted(&destroyed); }
};

using RefTest = Fixture;

TEST_F(RefTest, AdoptTakesOverAndAddRefTakesItsOwn) {
  Counted* object = Make();
  {
    CZBRef<Counted> adopted = ZBAdopt(object);
    EXPECT_EQ(object->GetRef(), 1);
    {
      CZBRef<Counted> shared = ZBAddRef(object);
      EXPECT_EQ(object->GetRef(), 2);
      EXPECT_EQ(shared.Get(), object);
    }
    EXPECT_EQ(object->GetRef(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST_F(RefTest, CopyMoveAndAssignmentBalanceTheCount) {
  Counted* a = Make();
  Counted* b = Make();
  {
    CZBRef<Counted> first = ZBAdopt(a);
    CZBRef<Counted> copy(first);
    EXPECT_EQ(a->GetRef(), 2);
    CZBRef<Counted> moved(std::move(copy));
    EXPECT_EQ(a->GetRef(), 2);
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved, a);

    // Assigning over a held reference gives the old one back.
    CZBRef<Counted> other = ZBAdopt(b);
    other = first;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a->GetRef(), 3);
    other = std::move(moved);
    EXPECT_EQ(a->GetRef(), 2);
    other = nullptr;
    EXPECT_EQ(a->GetRef(), 1);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST_F(RefTest, SelfAssignmentKeepsTheOnlyReference) {
  Counted* object = Make();
  CZBRef<Counted> ref = ZBAdopt(object);
  CZBRef<Counted>& alias = ref;
  ref = alias;
  EXPECT_EQ(object->GetRef(), 1);
  ref = std::move(alias);
  ASSERT_EQ(ref, object);
  EXPECT_EQ(object->GetRef(), 1);
  EXPECT_EQ(destroyed, 0);
  ref.Reset();
  EXPECT_EQ(destroyed, 1);
  ref.Reset();  // nothing held: nothing released
  EXPECT_EQ(destroyed, 1);
}

TEST_F(RefTest, DetachHandsTheReferenceOut) {
  Counted* object = Make();
  CZBRef<Counted> ref = ZBAdopt(object);
  Counted* out = ref.Detach();
  EXPECT_EQ(out, object);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(destroyed, 0);
  out->Release();
  EXPECT_EQ(destroyed, 1);
}

// Code that the last Release runs sees the holder empty already.
TEST_F(RefTest, ResetClearsBeforeTheLastRelease) {
  struct Watcher : IZBRef {
    CZBRef<Watcher>* holder = nullptr;
    bool* seenEmpty = nullptr;
    int Release() override {
      int left = IZBRef::Release();
      if (left == 0) {
        *seenEmpty = !*holder;
        delete this;
      }
      return left;
    }
  };
  bool seen = false;
  Watcher* watcher = new Watcher;
  CZBRef<Watcher> ref = ZBAdopt(watcher);
  watcher->holder = &ref;
  watcher->seenEmpty = &seen;
  ref.Reset();
  EXPECT_TRUE(seen);
}

// A media frame returns to its pool through the holder.
TEST(RefPacketTest, HoldsAFrame) {
  CZBRef<CPacket> frame = ZBAdopt(CPacket::Acquire(64));
  ASSERT_TRUE(frame);
  CPacket* raw = frame.Get();
  {
    CZBRef<CPacket> second = ZBAddRef(raw);
    EXPECT_EQ(raw->GetRef(), 2);
  }
  EXPECT_EQ(raw->GetRef(), 1);
}

// The holder can be a member its owner's lock guards (checked by the
// thread-safety build).
class Guarded {
 public:
  void Set(Counted* object) {
    CZBGuard lock(m_lock);
    m_held = ZBAddRef(object);
  }
  void Drop() {
    CZBGuard lock(m_lock);
    m_held.Reset();
  }

 private:
  CZBMutex m_lock;
  CZBRef<Counted> m_held ZB_GUARDED_BY(m_lock);
};

TEST_F(RefTest, GuardedMember) {
  Counted* object = Make();
  Guarded owner;
  owner.Set(object);
  EXPECT_EQ(object->GetRef(), 2);
  owner.Drop();
  EXPECT_EQ(object->GetRef(), 1);
  object->Release();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
