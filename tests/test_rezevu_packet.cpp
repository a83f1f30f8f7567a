// Media frames (CPacket: head round trip, validation, recycling, references)
// and the base library lists with their ownership rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "FrameBuilder.h"
#include "FrameLeakTest.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBList.h"
#include "REZevu/ZBListP.h"
#include "REZevu/ZBListT.h"
#include "REZevu/ZBPacketList.h"

namespace {

// Copies a frame buffer into a fresh frame, as a receiver fills one.
PacketPtr Receive(const std::vector<unsigned char>& bytes) {
  // The PacketPtr takes over the single reference that Acquire hands out, so no AddRef is needed
  // and the frame goes back when the pointer is dropped.
  PacketPtr packet(CPacket::Acquire(static_cast<unsigned int>(bytes.size())));
  EXPECT_TRUE(packet);
  // EXPECT_TRUE does not stop the helper, hence the second check of packet. The empty case is
  // skipped because data() of an empty vector may be null, which memcpy must not be given even for
  // zero bytes.
  if (packet && !bytes.empty()) std::memcpy(packet->FrameGetBuffer(), bytes.data(), bytes.size());
  return packet;
}

// Copies FrameGetSize bytes, head and payload together, so the result is what a peer would receive
// and can go straight into Receive.
std::vector<unsigned char> BufferOf(CPacket* packet) {
  return std::vector<unsigned char>(packet->FrameGetBuffer(),
                                    packet->FrameGetBuffer() + packet->FrameGetSize());
}

using PacketTest = FrameLeakTest;

}  // namespace

// Each case goes from Create through BufferOf and Receive into a second frame. The getters are
// then asked on that second frame, so only what the bytes carry can make them agree.
TEST_F(PacketTest, HeadRoundTripsThroughTheFrameBuffer) {
  struct Case {
    unsigned char type, codec;
    unsigned int flags;
    float fps;
    // The second case sets the top bit of the stamp, so a signed or 32-bit step on the way would
    // show up as a different value.
    uint64_t stamp;
    unsigned int length;
  } cases[] = {
      {ZB_FRAME_TYPE_I, ZB_CODEC_H264, ZB_FRAME_FLAG_KEY | ZB_FRAME_FLAG_VIDEO | ZB_FRAME_FLAG_HASVI, 25.0f,
       1700000000123ull, 5000},
      {ZB_FRAME_TYPE_DISCARDABLE, ZB_CODEC_H265, ZB_FRAME_FLAG_VIDEO | ZB_FRAME_FLAG_VI, 12.5f,
       0xFEDCBA9876543210ull, 1},
      {0, ZB_CODEC_G711A, 0, 0.0f, 0, 0},  // audio, empty payload
      {ZB_FRAME_TYPE_PICTURE, ZB_CODEC_MJPEG,
       ZB_FRAME_FLAG_VIDEO | ZB_FRAME_FLAG_PICTURE | ZB_FRAME_FLAG_SMART, -1.0f, 42, 300000},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> payload(c.length);
    // The bytes run 1, 8, 15 and so on, and repeat only after 256 because 7 and 256 share no
    // factor. A payload shifted by a few bytes therefore fails the memcmp below.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7 + 1);
    PacketPtr sent(CPacket::Create(c.type, c.codec, c.flags, c.fps, c.stamp, payload.data(), c.length));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->FrameGetSize(), ZB_FRAME_HEAD_SIZE + c.length);
    ASSERT_EQ(sent->FrameGetLength(), c.length);

    PacketPtr got = Receive(BufferOf(sent.get()));
    // Receive only fills raw bytes. FrameInit has to check the head before the getters have
    // anything to report.
    ASSERT_EQ(got->FrameInit(), ZB_OK);
    EXPECT_EQ(got->FrameGetType(), c.type);
    EXPECT_EQ(got->FrameGetCodec(), c.codec);
    EXPECT_EQ(got->FrameGetFlags(), c.flags);
    // Exact comparison is right here: 25, 12.5, 0 and -1 have exact float forms and the head
    // carries the bits unchanged. The -1 case also shows that a negative rate is accepted.
    EXPECT_EQ(got->FrameGetFPS(), c.fps);
    EXPECT_EQ(got->FrameGetTimeStamp(), c.stamp);
    CZBTime t;
    got->FrameGetTime(&t);
    // CZBTime counts in signed milliseconds, so the stamp 0xFEDCBA9876543210 comes back as a
    // negative number with the same 64 bits.
    EXPECT_EQ(t.GetMS(), static_cast<int64_t>(c.stamp));
    EXPECT_EQ(got->FrameIsKey(), (c.flags & ZB_FRAME_FLAG_KEY) != 0);
    EXPECT_EQ(got->FrameIsVideo(), (c.flags & ZB_FRAME_FLAG_VIDEO) != 0);
    EXPECT_EQ(got->FrameHasVI(), (c.flags & ZB_FRAME_FLAG_HASVI) != 0);
    EXPECT_EQ(got->FrameIsVI(), (c.flags & ZB_FRAME_FLAG_VI) != 0);
    EXPECT_EQ(got->FrameIsSmart(), (c.flags & ZB_FRAME_FLAG_SMART) != 0);
    EXPECT_EQ(got->FrameIsPicture(), (c.flags & ZB_FRAME_FLAG_PICTURE) != 0);
    EXPECT_EQ(got->FrameIsH264(), c.codec == ZB_CODEC_H264);
    EXPECT_EQ(got->FrameIsH265(), c.codec == ZB_CODEC_H265);
    // This must stop the test on a mismatch, since the memcmp below reads c.length bytes from the
    // received frame.
    ASSERT_EQ(got->FrameGetLength(), c.length);
    if (c.length) {
      EXPECT_EQ(std::memcmp(got->FrameGetData(), payload.data(), c.length), 0);
    }
  }
}

// Pins the byte layout itself, which a round trip cannot do: a writer and a reader that both used
// the host's order would still agree with each other.
TEST_F(PacketTest, HeadIsLittleEndianWhateverTheHost) {
  const unsigned char payload[3] = {9, 8, 7};
  PacketPtr p(
      CPacket::Create(ZB_FRAME_TYPE_I, ZB_CODEC_H265, 0x0203, 25.0f, 0x0102030405060708ull, payload, 3));
  // Low bytes come first. Flags 0x0203 become 03 02, and 25.0f, whose bits are 0x41C80000, becomes
  // 00 00 C8 41. The length field starts at offset 8, the rate at 12 and the time stamp at 16; the
  // last eight bytes are written as zero.
  const unsigned char expect[ZB_FRAME_HEAD_SIZE] = {0x46,
                                                    0x42,
                                                    1,
                                                    32,
                                                    ZB_FRAME_TYPE_I,
                                                    ZB_CODEC_H265,
                                                    0x03,
                                                    0x02,  // magic, version, size, type, codec, flags
                                                    3,
                                                    0,
                                                    0,
                                                    0,
                                                    0x00,
                                                    0x00,
                                                    0xC8,
                                                    0x41,  // length, 25.0f
                                                    8,
                                                    7,
                                                    6,
                                                    5,
                                                    4,
                                                    3,
                                                    2,
                                                    1,  // time stamp
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    0};
  EXPECT_EQ(std::memcmp(p->FrameGetBuffer(), expect, sizeof(expect)), 0);
  EXPECT_EQ(std::memcmp(p->FrameGetBuffer() + ZB_FRAME_HEAD_SIZE, payload, 3), 0);
}

// Starts from one valid frame and spoils a single thing per case, so each refusal can be put down
// to that one change.
TEST_F(PacketTest, FrameInitRefusesABadHead) {
  FrameBuilder fb;
  std::vector<unsigned char> good = BufferOf(fb.I().get());
  // The cases below rely on a payload of 64 bytes: writing 65 or 63 at offset 8 misses by one
  // either way, and a 1 at offset 11 turns the length into 16777280.
  ASSERT_EQ(good.size(), ZB_FRAME_HEAD_SIZE + 64u);
  float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* note;
    size_t offset;  // byte to change, or SIZE_MAX to cut the buffer
    unsigned char value;
    size_t cut;
  } cases[] = {
      {"length field one more than the payload", 8, 65, 0},
      {"length field one less than the payload", 8, 63, 0},
      {"length field high byte", 11, 1, 0},
      {"bad magic", 0, 0x47, 0},
      {"unknown version", 2, 2, 0},
      {"wrong head size", 3, 24, 0},
      {"buffer one byte short", SIZE_MAX, 0, good.size() - 1},
      {"buffer shorter than the head", SIZE_MAX, 0, ZB_FRAME_HEAD_SIZE - 1},
      {"empty buffer", SIZE_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bad = good;
    if (c.offset == SIZE_MAX)
      bad.resize(c.cut);
    else
      bad[c.offset] = c.value;
    PacketPtr p = Receive(bad);
    // A refused frame must also look empty. The bytes still hold the flags and length of a key
    // frame, yet the getters report none of them, so a caller that overlooks the error gets no
    // payload to read.
    EXPECT_EQ(p->FrameInit(), ZB_E_BAD_DATA) << c.note;
    EXPECT_EQ(p->FrameGetLength(), 0u) << c.note;
    EXPECT_FALSE(p->FrameIsVideo()) << c.note;
    EXPECT_FALSE(p->FrameIsKey()) << c.note;
  }
  std::vector<unsigned char> bad = good;
  // Bytes 12 to 15 hold the rate. The rest of the head stays valid, so only the rate can cause the
  // refusal.
  std::memcpy(&bad[12], &nan, sizeof(nan));
  PacketPtr p = Receive(bad);
  EXPECT_EQ(p->FrameInit(), ZB_E_BAD_DATA) << "a rate that is not a number";

  // The copying form validates the same way and grows the buffer as needed.
  PacketPtr q(CPacket::Acquire(0));
  // The frame was acquired with size 0, so it has to grow to 96 bytes, 32 of head and 64 of
  // payload, before the copy.
  EXPECT_EQ(q->FrameInit(good.data(), static_cast<unsigned int>(good.size())), ZB_OK);
  EXPECT_EQ(q->FrameGetLength(), 64u);
  // Ten bytes cannot hold the 32-byte head, and the earlier success on the same frame does not
  // help.
  EXPECT_EQ(q->FrameInit(good.data(), 10), ZB_E_BAD_DATA);
}

TEST_F(PacketTest, ReleasedFrameIsRecycledByTheNextAcquireOfThatSize) {
  // Empties the pool first, so the count of 1 below can only come from the frame released here.
  CPacket::PoolFlush();
  CPacket* first = CPacket::Acquire(1000);
  ASSERT_NE(first, nullptr);
  // Raw pointers are used because the test compares addresses across Release; the frame stays
  // allocated in the pool meanwhile.
  unsigned char* buffer = first->FrameGetBuffer();
  EXPECT_EQ(first->Release(), 0);
  EXPECT_EQ(CPacket::GetPoolCount(), 1);
  for (int i = 0; i < 100; ++i) {
    // Sizes 900 to 999 all fit the buffer made for 1000 and fall in its size class, so the one
    // pooled frame is handed out each time. FrameGetSize must follow the request, not the capacity
    // of the buffer.
    CPacket* again = CPacket::Acquire(900 + i);
    ASSERT_EQ(again, first);
    EXPECT_EQ(again->FrameGetBuffer(), buffer);
    EXPECT_EQ(again->GetRef(), 1);
    EXPECT_EQ(again->FrameGetSize(), 900u + i);
    EXPECT_EQ(again->FrameGetLength(), 0u) << "a recycled frame carries nothing of its past";
    EXPECT_FALSE(again->FrameIsVideo());
    again->Release();
  }
  EXPECT_EQ(CPacket::GetPoolCount(), 1);
  // A much smaller size comes from its own class, not from this buffer.
  PacketPtr small(CPacket::Acquire(10));
  EXPECT_NE(small.get(), first);
  // Gives the small frame back before the flush, so that the flush covers it too.
  small.reset();
  CPacket::PoolFlush();
  EXPECT_EQ(CPacket::GetPoolCount(), 0);
}

TEST_F(PacketTest, PoolIsBounded) {
  CPacket::PoolFlush();
  std::vector<CPacket*> many;
  // All 200 frames are held at once, so none can be a recycled one. Releasing them together then
  // offers the pool more than it may keep: some stay, the surplus is freed.
  for (int i = 0; i < 200; ++i) many.push_back(CPacket::Acquire(4000));
  for (CPacket* p : many) p->Release();
  EXPECT_GT(CPacket::GetPoolCount(), 0);
  EXPECT_LT(CPacket::GetPoolCount(), 200);
  CPacket::PoolFlush();
}

// AddRef and Release return the new count. The live count compared with m_live falls only when the
// last reference goes, not on every Release.
TEST_F(PacketTest, ReferenceCountAndOversizedRequests) {
  CPacket* p = CPacket::Acquire(64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(CPacket::GetLiveCount(), m_live + 1);
  EXPECT_EQ(p->AddRef(), 2);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_EQ(CPacket::GetLiveCount(), m_live + 1) << "still referenced";
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(CPacket::Acquire(ZB_FRAME_MAX_SIZE + 1), nullptr);
  // The limit covers head and payload together, so a payload of the full maximum is too large once
  // the head is added.
  EXPECT_EQ(CPacket::Create(ZB_FRAME_TYPE_I, 0, 0, 25, 0, nullptr, ZB_FRAME_MAX_SIZE), nullptr);
}

// Shows the path without a payload copy: acquire, set up the head, write through FrameGetData,
// then adjust single head fields before sending.
TEST_F(PacketTest, ProducerFillsAnAcquiredBufferInPlace) {
  PacketPtr p(CPacket::Acquire(ZB_FRAME_HEAD_SIZE + 4));
  // A null payload makes FrameSetup write the head for 4 bytes and leave the bytes themselves to
  // the producer. The acquired size has to include the head, here 32 + 4 = 36.
  ASSERT_EQ(p->FrameSetup(ZB_FRAME_TYPE_P, ZB_CODEC_H264, ZB_FRAME_FLAG_VIDEO, 30.0f, 5, nullptr, 4), ZB_OK);
  std::memcpy(p->FrameGetData(), "abcd", 4);
  p->FrameSetFlags(ZB_FRAME_FLAG_VIDEO | ZB_FRAME_FLAG_KEY);
  p->FrameSetType(ZB_FRAME_TYPE_I);
  p->FrameSetTimeStamp(77);
  // FrameInit refuses a rate that is not a number, so the setter must keep such values out of the
  // head, or the sender would produce frames the receiver rejects.
  p->FrameSetFPS(std::numeric_limits<float>::infinity());
  PacketPtr got = Receive(BufferOf(p.get()));
  ASSERT_EQ(got->FrameInit(), ZB_OK);
  EXPECT_TRUE(got->FrameIsKey());
  EXPECT_EQ(got->FrameGetType(), ZB_FRAME_TYPE_I);
  EXPECT_EQ(got->FrameGetTimeStamp(), 77u);
  EXPECT_EQ(got->FrameGetFPS(), 0.0f) << "a rate that is not finite is stored as 0";
  EXPECT_EQ(std::memcmp(got->FrameGetData(), "abcd", 4), 0);
  // FrameSetup grows a buffer that is too small.
  ASSERT_EQ(p->FrameSetup(ZB_FRAME_TYPE_P, ZB_CODEC_H264, 0, 25, 0, nullptr, 100000), ZB_OK);
  EXPECT_EQ(p->FrameGetSize(), ZB_FRAME_HEAD_SIZE + 100000u);
}

// Four threads raise and lower one shared count while also going through the pool, so lost updates
// would leave the final count off 1.
TEST_F(PacketTest, ConcurrentAcquireAndReleaseKeepCounts) {
  PacketPtr shared(CPacket::Acquire(100));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 2000; ++i) {
        shared->AddRef();
        // Thread t asks for 100 * (t + 1) up to 49 bytes more, so thread 0 uses 100 to 149 and
        // thread 3 uses 400 to 449. This varies the sizes the pool has to serve at once.
        CPacket* own = CPacket::Acquire(static_cast<unsigned int>(100 * (t + 1) + i % 50));
        if (own) own->Release();
        shared->Release();
      }
    });
  }
  // The threads hold a reference to the local variable shared, so they must end before it is read
  // below and before it goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared->GetRef(), 1);
}

// ---- Lists ----

namespace {
// Counts living objects, which makes a missing or a doubled delete by a list visible in s_alive.
struct Tracked {
  static int s_alive;
  Tracked() { ++s_alive; }
  ~Tracked() { --s_alive; }
};
int Tracked::s_alive = 0;

// Notes the items passed to OnDataFree instead of deleting them, since the tests store addresses
// of local variables.
class RecordingList : public CZBList {
 public:
  explicit RecordingList(int blockSize = 10) : CZBList(blockSize) {}
  // RemoveAll has to run here: once the base destructor runs, virtual calls no longer reach this
  // class's OnDataFree. The freed vector still exists at this point.
  ~RecordingList() override { RemoveAll(); }
  std::vector<void*> freed;

 protected:
  void OnDataFree(void* item) override { freed.push_back(item); }
};
}  // namespace

TEST(CZBList, RemoveAllFreesEveryItemRemoveHeadAndRemoveAtDoNot) {
  int a = 0, b = 0, c = 0, d = 0;
  RecordingList list;
  ASSERT_EQ(list.AddTail(&b), ZB_OK);
  ASSERT_EQ(list.AddTail(&c), ZB_OK);
  ASSERT_EQ(list.AddHead(&a), ZB_OK);
  ASSERT_EQ(list.AddTail(&d), ZB_OK);
  EXPECT_EQ(list.GetCount(), 4);
  // The adds left the order a, b, c, d, so index 2 is c. Indexes run from 0 to count - 1, and
  // others give null.
  EXPECT_EQ(list.GetAt(2), &c);
  EXPECT_EQ(list.GetAt(4), nullptr);
  EXPECT_EQ(list.GetAt(-1), nullptr);
  EXPECT_EQ(list.RemoveHead(), &a);
  // With a gone the list is b, c, d, and index 1 is now c. Removed items go back to the caller, so
  // OnDataFree is not called for them.
  EXPECT_EQ(list.RemoveAt(1), &c);
  EXPECT_EQ(list.RemoveAt(5), nullptr);
  EXPECT_TRUE(list.freed.empty());
  list.RemoveAll();
  EXPECT_EQ(list.freed, (std::vector<void*>{&b, &d}));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.RemoveHead(), nullptr);
  EXPECT_EQ(list.GetHead(), nullptr);
}

TEST(CZBListP, OwningListDeletesWhatItDropsOthersDoNot) {
  {
    // The constructor argument decides ownership: true deletes items on RemoveAll and destruction,
    // false only forgets the pointers.
    CZBListP<Tracked> owner(true);
    for (int i = 0; i < 3; ++i) owner.AddTail(new Tracked);
    Tracked* taken = owner.RemoveHead();
    EXPECT_EQ(Tracked::s_alive, 3) << "RemoveHead hands the item back";
    delete taken;
    owner.RemoveAll();
    EXPECT_EQ(Tracked::s_alive, 0);
    // Left in the list on purpose, so that the destructor has something to delete.
    owner.AddTail(new Tracked);
  }
  EXPECT_EQ(Tracked::s_alive, 0) << "the destructor of an owning list deletes its items";
  Tracked kept[2];
  {
    CZBListP<Tracked> viewer(false);
    viewer.AddTail(&kept[0]);
    viewer.AddTail(&kept[1]);
    EXPECT_EQ(viewer.GetTail(), &kept[1]);
    viewer.RemoveAll();
    viewer.AddTail(&kept[0]);
  }
  EXPECT_EQ(Tracked::s_alive, 2);
  CZBListT<Tracked> typed;
  typed.AddTail(&kept[1]);
  CZBListT<Tracked> copy(typed);
  EXPECT_EQ(copy.RemoveHead(), &kept[1]);
  EXPECT_EQ(typed.GetCount(), 1) << "a copy has its own pointers";
}

// Scripts of list operations replayed against a std::deque model: small
// blocks make the ring wrap, grow while wrapped and remove from both halves.
TEST(CZBList, OperationsMatchAModelAcrossWrapAndGrowth) {
  enum Op { kTail, kHead, kPopHead, kPopTail, kRemoveAt, kRemoveAll, kCopy };
  struct Step {
    Op op;
    int arg;  // items to add or remove, or the index of RemoveAt
  };
  // In "grow while wrapped" three pops leave one item, three adds bring the count back to the
  // block size of 4, and six more push it to 10. The removal script empties slots at index 1 of 7,
  // then at the last, first and last index again.
  struct Case {
    const char* name;
    int blockSize;
    std::vector<Step> steps;
  } cases[] = {
      {"tail in, head out past the end",
       4,
       {{kTail, 3}, {kPopHead, 2}, {kTail, 3}, {kPopHead, 1}, {kTail, 5}}},
      {"grow while wrapped",
       4,
       {{kTail, 4}, {kPopHead, 3}, {kTail, 3}, {kTail, 6}, {kPopHead, 9}, {kTail, 2}}},
      {"head adds wrap backwards", 3, {{kHead, 2}, {kTail, 1}, {kHead, 4}, {kPopTail, 2}, {kHead, 3}}},
      {"remove near head and near tail",
       4,
       {{kTail, 3},
        {kPopHead, 2},
        {kTail, 6},
        {kRemoveAt, 1},
        {kRemoveAt, 5},
        {kRemoveAt, 0},
        {kRemoveAt, 3}}},
      {"emptied list is used again", 2, {{kTail, 5}, {kRemoveAll, 0}, {kHead, 3}, {kPopHead, 3}, {kTail, 7}}},
      {"copy of a wrapped list",
       4,
       {{kTail, 4}, {kPopHead, 3}, {kTail, 2}, {kCopy, 0}, {kTail, 3}, {kCopy, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the addresses matter; the ints are never read. Each add uses a fresh one, so a
    // misplaced item cannot pass as its neighbour. The longest scripts add 15 items, well within
    // 64.
    int values[64];
    int next = 0;
    RecordingList list(c.blockSize);
    std::deque<void*> model;
    std::vector<void*> freed;
    for (const Step& s : c.steps) {
      // For kRemoveAt the argument is an index, and kRemoveAll and kCopy ignore it, so these three
      // run once. For the others it is a repeat count.
      int times = s.op == kRemoveAt || s.op == kRemoveAll || s.op == kCopy ? 1 : s.arg;
      for (int n = 0; n < times; ++n) {
        switch (s.op) {
          case kTail:
            ASSERT_EQ(list.AddTail(&values[next]), ZB_OK);
            model.push_back(&values[next++]);
            break;
          case kHead:
            ASSERT_EQ(list.AddHead(&values[next]), ZB_OK);
            model.push_front(&values[next++]);
            break;
          case kPopHead:
            ASSERT_EQ(list.RemoveHead(), model.front());
            model.pop_front();
            break;
          case kPopTail:
            ASSERT_EQ(list.RemoveTail(), model.back());
            model.pop_back();
            break;
          case kRemoveAt:
            ASSERT_EQ(list.RemoveAt(s.arg), model[static_cast<size_t>(s.arg)]);
            model.erase(model.begin() + s.arg);
            break;
          case kRemoveAll:
            // The expected order is taken from the model before the list is emptied.
            freed.assign(model.begin(), model.end());
            list.RemoveAll();
            EXPECT_EQ(list.freed, freed) << "RemoveAll frees head first";
            // Cleared so that the final check of the case sees only frees that RemoveAll did not
            // cause.
            list.freed.clear();
            model.clear();
            break;
          case kCopy: {
            CZBListT<int> copy;
            // The source is a RecordingList, not a CZBListT<int>, so the assignment goes through
            // the common base class.
            static_cast<CZBList&>(copy) = list;
            ASSERT_EQ(copy.GetCount(), static_cast<int>(model.size()));
            for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(copy.GetAt(static_cast<int>(i)), model[i]);
            copy.AddTail(&values[0]);
            EXPECT_EQ(list.GetCount(), static_cast<int>(model.size())) << "the copy has its own ring";
            break;
          }
        }
      }
      // The whole content is compared after each step, not just at the end, so a failure points at
      // the step that broke the ring.
      ASSERT_EQ(list.GetCount(), static_cast<int>(model.size()));
      for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(list.GetAt(static_cast<int>(i)), model[i]) << i;
      EXPECT_EQ(list.GetHead(), model.empty() ? nullptr : model.front());
      EXPECT_EQ(list.GetTail(), model.empty() ? nullptr : model.back());
    }
    // Checked while the list is alive, because its destructor calls RemoveAll and would record the
    // items left over.
    EXPECT_TRUE(list.freed.empty()) << "only RemoveAll frees";
  }
}

// A list that has held its most items once stores and removes without the
// heap, also when it empties in between and when RemoveAll empties it.
TEST_F(PacketTest, WarmListsAllocateNothing) {
  FrameBuilder fb(25.0f, 1000, 16);
  std::vector<PacketPtr> frames;
  for (int i = 0; i < 40; ++i) frames.push_back(i % 8 ? fb.P() : fb.I());
  CZBPacketListEx packets(4, 0);
  CZBListT<int> items;
  int item = 0;
  // PutPacket takes over a reference without adding one, so a caller that keeps its own adds it
  // afterwards. Doing so only after success means a refused frame needs no undo.
  auto put = [&](CPacket* f, int tail) {
    ASSERT_EQ(packets.PutPacket(f, tail), ZB_OK);
    f->AddRef();
  };
  auto cycle = [&] {
    for (int round = 0; round < 20; ++round) {
      // One in, one out: the list empties every time.
      for (auto& f : frames) {
        put(f.get(), round % 2);
        packets.GetPacket(0)->Release();
        ASSERT_EQ(items.AddTail(&item), ZB_OK);
        items.RemoveHead();
      }
      // Then all at once, so the ring wraps.
      for (auto& f : frames) put(f.get(), 1);
      for (size_t n = 0; n < frames.size(); ++n) {
        packets.GetPacket(1)->Release();
        items.AddHead(&item);
      }
      items.RemoveAll();
    }
  };
  // The first cycle lets both lists grow to 40 items and may allocate. Only the second, identical
  // one is counted.
  cycle();
  alloc_counter::Arm();
  cycle();
  EXPECT_EQ(alloc_counter::Disarm(), 0u);
  EXPECT_EQ(packets.GetPacketCount(), 0);
  EXPECT_EQ(packets.GetKeyCount(), 0);
}

// Follows one reference from the caller into the list and out again, and checks that the packet,
// video, key and byte counts move with it.
TEST_F(PacketTest, PacketListHoldsOneReferenceEachAndCounts) {
  FrameBuilder fb(25.0f, 1000, 100);
  PacketPtr i = fb.I(), p = fb.P(), a = fb.Audio(), v = fb.VI();
  {
    CZBPacketListEx list(32, 1000);
    for (CPacket* f : {i.get(), p.get(), a.get(), v.get()}) {
      ASSERT_EQ(list.PutPacket(f, 1), ZB_OK);
      f->AddRef();
    }
    EXPECT_EQ(list.PutPacket(nullptr, 1), ZB_E_INVALID_ARG);
    EXPECT_EQ(list.GetPacketCount(), 4);
    EXPECT_EQ(list.GetVideoCount(), 3);
    EXPECT_EQ(list.GetKeyCount(), 2);
    EXPECT_EQ(list.GetBytes(), 4 * (ZB_FRAME_HEAD_SIZE + 100u));
    EXPECT_EQ(i->GetRef(), 2);

    CPacket* head = list.GetPacket(0);
    EXPECT_EQ(head, i.get());
    EXPECT_EQ(list.GetKeyCount(), 1);
    // The count stays at 2, one for i and one now held by head. Taking a packet transfers the
    // reference, so the caller must release it.
    EXPECT_EQ(head->GetRef(), 2) << "the list's reference goes to the caller";
    head->Release();
    EXPECT_EQ(list.PutPacket(i.get(), 0), ZB_OK);
    i->AddRef();
    EXPECT_EQ(list.PeekHead(), i.get()) << "tail 0 puts in front";
    list.Clear();
    EXPECT_EQ(list.GetPacketCount(), 0);
    EXPECT_EQ(list.GetVideoCount(), 0);
    EXPECT_EQ(list.GetBytes(), 0u);
    for (CPacket* f : {i.get(), p.get(), a.get(), v.get()}) EXPECT_EQ(f->GetRef(), 1);
  }
  {
    // Byte budget: 1000 bytes hold 7 frames of 132; an oversized frame is
    // taken only by an empty list.
    CZBPacketList list(32, 1000);
    // The same frame is put seven times, and each entry counts in full: seven references and 7 *
    // 132 = 924 bytes.
    for (int n = 0; n < 7; ++n) {
      ASSERT_EQ(list.PutPacket(p.get(), 1), ZB_OK);
      p->AddRef();
    }
    // An eighth frame would make 1056 bytes. The refused put takes no reference, so the count
    // stays at 8, seven for the list and one for p.
    EXPECT_EQ(list.PutPacket(p.get(), 1), ZB_E_NO_ROOM);
    EXPECT_EQ(list.GetPacketCount(), 7);
    EXPECT_EQ(p->GetRef(), 8);
    // The argument 1 marks the removal as a drop, which GetDropCount reports. The reference still
    // goes to the caller and must be released.
    CPacket* dropped = list.GetPacket(1);
    dropped->Release();
    EXPECT_EQ(list.GetDropCount(), 1u);
    fb.SetPayload(5000);
    PacketPtr big = fb.I();
    // The big frame is over the budget by itself, and six frames are still queued, so it is
    // refused. After Clear the empty list takes it, which keeps a single large frame from being
    // blocked for good.
    EXPECT_EQ(list.PutPacket(big.get(), 1), ZB_E_NO_ROOM);
    list.Clear();
    ASSERT_EQ(list.PutPacket(big.get(), 1), ZB_OK);
    big->AddRef();
  }  // the destructor releases what is left
  EXPECT_EQ(p->GetRef(), 1);
}
