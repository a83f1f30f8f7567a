// The session interface's own pieces (media types, packet wrapper and its
// wire head, id counter, state) and the URL handler registry.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameBuilder.h"
#include "HTTPSessionIDs.h"
#include "IZBHTTPHandler.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/Packet.h"

namespace {

// The smallest concrete session: enough to carry a request URI.
class BareSession : public IZBNETHTTPSession {
 public:
  explicit BareSession(const char* uri = nullptr) {
    // A null uri leaves the request without any URI, which the registry tests tell apart from an
    // empty one.
    if (uri) m_recv.SetURI(uri);
  }
  ~BareSession() override = default;
  int Close() override { return 0; }
};

// The text after the last dot is matched by how it begins, in any case: "json" begins with "js"
// and gets the script type. "archive.tar.gz" is judged by "gz" alone, and an empty or unknown
// ending falls back to text/plain.
TEST(GetWEBMine, MapsByLastDotAsPrefixTest) {
  struct Row {
    const char* path;
    const char* type;
  } rows[] = {
      {"index.HTML", "text/html"},
      {"a/b/c.htm", "text/html"},
      {"data.json", "application/x-javascript"},
      {"x.js", "application/x-javascript"},
      {"photo.jpeg", "image/jpeg"},
      {"PHOTO.JPG", "image/jpeg"},
      {"logo.png", "image/png"},
      {"v.svg", "image/svg+xml"},
      {"feed.xml", "text/xml"},
      {"site.css", "text/css"},
      {"README", "text/plain"},
      {"dir.d/README", "text/plain"},
      {"archive.tar.gz", "text/plain"},
      {"trailing.", "text/plain"},
  };
  for (const Row& row : rows) EXPECT_STREQ(IZBNETHTTPSession::GetWEBMine(row.path), row.type) << row.path;
  // A null path gives null, not the text/plain fallback.
  EXPECT_EQ(IZBNETHTTPSession::GetWEBMine(nullptr), nullptr);
}

TEST(SessionInterface, CreateGivesNullAndStateIsGuardedValue) {
  EXPECT_EQ(IZBNETHTTPSession::Create(0, true), nullptr);
  EXPECT_EQ(IZBNETHTTPSession::Create(1, false), nullptr);

  BareSession s;
  // A session that was given no number reports -1, which the id counters tested below don't hand
  // out.
  EXPECT_EQ(s.GetID(), -1);
  EXPECT_EQ(s.GetState(), 0u);
  EXPECT_EQ(s.SetState(5), 5u);
  EXPECT_EQ(s.GetState(), 5u);
  // The count starts at 1 for the creator, so the first AddRef gives 2.
  EXPECT_EQ(s.AddRef(), 2);
  EXPECT_EQ(s.Release(), 1);
  EXPECT_EQ(s.Release(), 0);  // counts down only; the owner destroys
  EXPECT_EQ(s.GetRef(), 0);
  int size = 0;
  // The base class answers these calls itself with ZB_E_UNSUPPORTED, so a session that doesn't
  // override them still links and fails in a defined way.
  EXPECT_EQ(s.HTTPDone(200), ZB_E_UNSUPPORTED);
  EXPECT_EQ(s.HTTPRecvData(nullptr, size, 0), ZB_E_UNSUPPORTED);
  EXPECT_EQ(s.HTTPFinish(0), ZB_E_UNSUPPORTED);
}

TEST(SessionInterface, ClientIdsAreConsecutive) {
  int a = HTTPNextClientSessionID();
  int b = HTTPNextClientSessionID();
  EXPECT_GE(a, 0);
  EXPECT_EQ(b, a + 1);
  // The counters belong to the whole process and earlier tests may have used them, so only a lower
  // bound and the step of one are checked.
  int s1 = HTTPNextServerSessionID();
  EXPECT_GE(s1, 1);
  EXPECT_EQ(HTTPNextServerSessionID(), s1 + 1);
}

TEST(HTTPPacket, LengthUsedAndClear) {
  FrameBuilder frames(25.0f, 1000, 68);  // 32-byte frame head + 68 payload = 100
  PacketPtr frame = frames.I();
  ASSERT_EQ(frame->FrameGetSize(), 100u);
  // The count is taken as a baseline because the builder and the pointer may hold references of
  // their own. Later checks look only at the difference.
  int refs = frame->GetRef();

  IZBHTTPPacket* p = new IZBHTTPPacket();
  EXPECT_EQ(p->GetLength(), 0u);
  // With no packet both the length and the used count are 0, yet this doesn't pass for a finished
  // packet.
  EXPECT_FALSE(p->IsCompleted());
  EXPECT_EQ(p->GetHead().magic, HTTPPKT_MAGIC);

  p->SetSN(7);
  p->SetFlag(3);
  p->SetPacket(frame.get());
  EXPECT_EQ(frame->GetRef(), refs + 1);
  // 16 bytes of wire head plus the 100-byte frame.
  EXPECT_EQ(p->GetLength(), 116u);
  EXPECT_EQ(p->GetSN(), 7u);  // SetPacket leaves SN and flag alone
  EXPECT_EQ(p->GetFlag(), 3u);
  // GetUsed returns a reference, so a sender moves its position forward through it. At 115 of 116
  // bytes the packet is still unfinished.
  p->GetUsed() = 115;
  EXPECT_FALSE(p->IsCompleted());
  p->GetUsed() = 116;
  EXPECT_TRUE(p->IsCompleted());

  p->SetPacket(frame.get());  // same packet again keeps one reference
  EXPECT_EQ(frame->GetRef(), refs + 1);

  // Clear gives the frame back and resets the position and number. The wrapper can then be filled
  // again, as happens below.
  p->Clear();
  EXPECT_EQ(frame->GetRef(), refs);
  EXPECT_EQ(p->GetPacket(), nullptr);
  EXPECT_EQ(p->GetLength(), 0u);
  EXPECT_EQ(p->GetUsed(), 0u);
  EXPECT_EQ(p->GetSN(), 0u);

  p->SetPacket(frame.get());
  p->AddRef();
  EXPECT_EQ(p->Release(), 1);
  EXPECT_EQ(p->Release(), 0);  // destroys and drops the frame
  EXPECT_EQ(frame->GetRef(), refs);
}

TEST(HTTPPacket, HeadIsLittleEndianOnTheWire) {
  // The fields are magic, length, sn and flag. Each byte of length differs, so 0x01020304 must
  // appear as 04 03 02 01, and sn has its top bit set to show that no sign creeps in when it is
  // decoded.
  tag_HTTPPKTHDR head{HTTPPKT_MAGIC, 0x01020304u, 0xA0B0C0D0u, 0x00000080u};
  unsigned char wire[HTTPPKT_HEAD_SIZE];
  head.Encode(wire);
  const unsigned char expected[HTTPPKT_HEAD_SIZE] = {0xBA, 0xFF, 0xAB, 0xFF, 0x04, 0x03, 0x02, 0x01,
                                                     0xD0, 0xC0, 0xB0, 0xA0, 0x80, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<unsigned char>(wire, wire + 16), std::vector<unsigned char>(expected, expected + 16));

  tag_HTTPPKTHDR back{};
  back.Decode(expected);
  EXPECT_EQ(back.magic, HTTPPKT_MAGIC);
  EXPECT_EQ(back.length, 0x01020304u);
  EXPECT_EQ(back.sn, 0xA0B0C0D0u);
  EXPECT_EQ(back.flag, 0x80u);
}

// ---- Handler registry ----

class Handlers : public CZBObject {
 public:
  // The base tells objects apart in a result: Second on an object with base 20 returns 22, First
  // on one with base 10 returns 11.
  explicit Handlers(int base = 0) : m_base(base) {}
  int First(IZBNETHTTPSession*) { return m_base + 1; }
  int Second(IZBNETHTTPSession*) { return m_base + 2; }
  int Failing(IZBNETHTTPSession*) { return -26; }
  int m_base;
};

// Returns what the handler returned, or the registry's own error when none matched. The session
// lives only for this call, so a handler must not keep the pointer.
int Dispatch(IZBHTTPHandler& registry, const char* uri) {
  BareSession session(uri);
  return registry.OnHTTPRequest(&session);
}

TEST(HTTPHandler, ExactKeysOnly) {
  IZBHTTPHandler registry;
  Handlers h;
  ASSERT_EQ(registry.AttachHandler("/a", &h, &Handlers::First), 0);
  // An empty path is a key of its own, not the default: unmatched paths in the table below still
  // fail.
  ASSERT_EQ(registry.AttachHandler("", &h, &Handlers::Second), 0);
  struct Row {
    const char* uri;
    int expected;
  } rows[] = {
      {"/a", 1},
      {"", 2},
      {"/A", ZB_E_UNSUPPORTED},
      {"/a/", ZB_E_UNSUPPORTED},
      {"/a?x=1", 1},  // no entry only because of the query: the path's
      {"/ab", ZB_E_UNSUPPORTED},
      {nullptr, ZB_E_UNSUPPORTED},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Dispatch(registry, row.uri), row.expected) << (row.uri ? row.uri : "null");
  // A null session fails with its own code, apart from the one for a path without a handler.
  EXPECT_EQ(registry.OnHTTPRequest(nullptr), ZB_E_FAILED);
}

TEST(HTTPHandler, OverwriteDetachAndDefault) {
  IZBHTTPHandler registry;
  Handlers h1(10), h2(20);
  ASSERT_EQ(registry.AttachHandler("/p", &h1, &Handlers::First), 0);
  // Attaching to a path already in the table replaces both object and method: 20 + 2 = 22, where a
  // half-done replacement would give 21 or 12.
  ASSERT_EQ(registry.AttachHandler("/p", &h2, &Handlers::Second), 0);
  EXPECT_EQ(Dispatch(registry, "/p"), 22);

  // Null object or method changes nothing, for a path and for the default.
  EXPECT_EQ(
      registry.AttachHandler("/p", static_cast<CZBObject*>(nullptr), ZBHTTPHandlerCast(&Handlers::First)),
      ZB_E_INVALID_ARG);
  EXPECT_EQ(registry.AttachHandler("/p", &h1, static_cast<ZBHTTPHandlerMethod>(nullptr)), ZB_E_INVALID_ARG);
  EXPECT_EQ(registry.AttachHandler(nullptr, &h1, static_cast<ZBHTTPHandlerMethod>(nullptr)),
            ZB_E_INVALID_ARG);
  EXPECT_EQ(Dispatch(registry, "/p"), 22);
  // The refused call with a null path must not have set a default either, so an unknown path still
  // finds nothing.
  EXPECT_EQ(Dispatch(registry, "/other"), ZB_E_UNSUPPORTED);

  // A null path attaches the default, which takes requests that match no entry and those without a
  // URI.
  ASSERT_EQ(registry.AttachHandler(nullptr, &h1, &Handlers::Failing), 0);
  EXPECT_EQ(Dispatch(registry, "/other"), -26);  // passed on unchanged
  EXPECT_EQ(Dispatch(registry, nullptr), -26);

  // Detaching names the path only; a path not in the table is harmless.
  EXPECT_EQ(registry.DetachHandler("/missing", &h1, &Handlers::First), 0);
  EXPECT_EQ(registry.DetachHandler("/p", &h1, &Handlers::First), 0);
  EXPECT_EQ(Dispatch(registry, "/p"), -26);  // now the default
  EXPECT_EQ(registry.DetachHandler(nullptr, &h1, &Handlers::First), 0);
  EXPECT_EQ(Dispatch(registry, "/p"), ZB_E_UNSUPPORTED);
}

// A handler that edits the registry from another thread: this only finishes
// while the handler runs if the registry's lock is not held around the call.
class Editor : public CZBObject {
 public:
  explicit Editor(IZBHTTPHandler& registry) : m_registry(registry) {}
  int Edit(IZBNETHTTPSession*) {
    // The launch policy is needed: a deferred task would never start during wait_for, and the
    // status would never become ready.
    m_pending = std::async(std::launch::async, [this] {
      return m_registry.AttachHandler("/added", this, &Editor::Added) == 0 &&
             m_registry.DetachHandler("/edit", this, &Editor::Edit) == 0;
    });
    // The wait is bounded, so a lock held around the call makes the test fail after ten seconds
    // instead of hanging it.
    m_doneDuringCall = m_pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return 5;
  }
  int Added(IZBNETHTTPSession*) { return 6; }

  IZBHTTPHandler& m_registry;
  // Kept as a member because the destructor of a future from std::async waits for its task. A
  // local one would block inside Edit, and for good if the registry's lock were held.
  std::future<bool> m_pending;
  bool m_doneDuringCall = false;
};

TEST(HTTPHandler, HandlerRunsWithoutTheRegistryLock) {
  IZBHTTPHandler registry;
  // Declared after the registry it refers to, so it is destroyed first, while the registry still
  // exists.
  Editor editor(registry);
  ASSERT_EQ(registry.AttachHandler("/edit", &editor, &Editor::Edit), 0);
  // Edit's own entry is removed while it runs, and its result still comes through.
  EXPECT_EQ(Dispatch(registry, "/edit"), 5);
  EXPECT_TRUE(editor.m_doneDuringCall);
  // True only if both edits returned 0. The detach runs only after the attach has succeeded.
  EXPECT_TRUE(editor.m_pending.get());
  EXPECT_EQ(Dispatch(registry, "/added"), 6);
  EXPECT_EQ(Dispatch(registry, "/edit"), ZB_E_UNSUPPORTED);
}

}  // namespace
