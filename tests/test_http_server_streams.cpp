// The HTTP server's push streams on loopback: multipart and plain pushes,
// the output limit and back-pressure, the stop, and packet streams with
// their limits and wire form.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FrameBuilder.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBSharedBytes.h"
#include "REZevu/ZBSocket.h"
#include "TempDir.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

// ---- Push streams ----

// Pushes three multipart parts to each request (a push before the start is
// noted in outside); the stream they make on the wire.
class MultipartPushTest : public ServerTest {
 protected:
  // The handler never stops the push, so the connection stays open after the third part. Tests
  // built on this fixture must read a known number of bytes, because waiting for the close would
  // hang.
  void SetUp() override {
    ServerTest::SetUp();
    m_server.onRequest = [this](IZBNETHTTPSession* s) {
      CZBString empty;
      outside = s->HTTPPush(empty);  // not started yet
      EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
      for (const std::string& p : parts) {
        CZBString data;
        data.AppendDAT(p.data(), p.size());
        EXPECT_EQ(s->HTTPPush(data, "image/jpeg", "B"), 0);
        // HTTPPush leaves the caller's string as it was: a data that had been emptied or given a
        // part head would change its length here.
        EXPECT_EQ(data.GetLength(), p.size());
      }
      return 0;
    };
    // Every boundary after the first part starts on a line of its own.
    for (const std::string& p : parts)
      expected += std::string(expected.empty() ? "" : "\r\n") +
                  "--B\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(p.size()) +
                  "\r\n\r\n" + p;
  }

  // Different lengths (10, 11 and 5) give each part its own Content-Length, so a length taken from
  // the wrong part shows up in the comparison.
  const std::string parts[3] = {"0123456789", "second part", "third"};
  std::string expected;
  // Atomic because the handler stores it on a server thread while the test thread reads it.
  std::atomic<int> outside{1};
};

TEST_F(MultipartPushTest, WireForm) {
  ScopedFd fd(Connect());
  // The request asks for no keep-alive, yet the answer checked below says keep-alive: a push keeps
  // the connection open whatever the client asked for.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", false)));
  std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: multipart/x-mixed-replace; boundary=B\r\n"), std::string::npos);
  // The length of a push is unknown when its head is sent, so the head must not promise one.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), expected.size()), expected);
  // The handler stores outside before it pushes, so once the expected bytes have arrived the value
  // is there to read.
  EXPECT_EQ(outside, ZB_E_STATE);
}

TEST_F(MultipartPushTest, CurlReadsEveryPart) {
  SKIP_WITHOUT_PROGRAM("curl");
  ChildProcess curl;
  // -N turns off curl's output buffering. Without it curl could hold back the parts, since this
  // stream never ends.
  ASSERT_TRUE(curl.Start({"curl", "-s", "-N", Url("/push")}));
  EXPECT_TRUE(curl.WaitOutput(expected, 10000)) << curl.Output();
}

TEST_F(ServerTest, MultipartPushParsesStrictlyInPython) {
  SKIP_WITHOUT_PROGRAM("Python");
  // A strict multipart reader finds every part and the closing delimiter.
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("multipart/mixed; boundary=frame"), 0);
    // The parts are 7, 7 and 9 bytes long: two marker bytes on each side of the word. A hex escape
    // takes in every hex digit after it, so a word starting with a to f would need a split
    // literal.
    for (const char* part : {"\xff\xd8one\xff\xd9", "\xff\xd8two\xff\xd9", "\xff\xd8three\xff\xd9"}) {
      CZBString data(part);
      EXPECT_EQ(s->HTTPPush(data, "image/jpeg", "frame"), 0);
    }
    // Stopping here writes the closing delimiter and ends the connection. The read up to the close
    // below depends on that.
    return s->HTTPPushStop();
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  std::string all = LoopbackServer::RecvCount(fd.Get(), std::string::npos);
  size_t body = all.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  TempDir dir;
  // The mail parser can't take an HTTP status line, so the HTTP head is cut off and a short head
  // naming the same boundary takes its place.
  ASSERT_TRUE(WriteBytes(dir.File("message"),
                         "Content-Type: multipart/mixed; boundary=frame\r\n\r\n" + all.substr(body + 4)));
  ChildProcess python;
  ASSERT_TRUE(python.Start(
      {"python3", "-c",
       "import email, email.policy, sys\n"
       "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)\n"
       "parts = m.get_payload()\n"
       "print(len(parts), len(m.defects), ','.join(str(len(p.get_payload(decode=True))) for p in parts))\n",
       dir.File("message")}));
  ASSERT_EQ(python.Wait(20000), 0) << python.Output();
  // Three parts, no defects, then the decoded sizes. Python notes a missing closing delimiter as a
  // defect, so the 0 covers the end of the stream too.
  EXPECT_EQ(python.Output(), "3 0 7,7,9\n");
}

// A request that accepts gzip gets its parts gzip-encoded, except parts of
// compressed media: no browser decodes an encoding inside a multipart stream
// (an MJPEG picture shows broken), and such data would not shrink.
TEST_F(ServerTest, PushPartsOfCompressedMediaAreNeverGzipped) {
  struct Row {
    const char* type;
    bool gzip;
  };
  const Row rows[] = {
      {"image/jpeg", false},
      {"IMAGE/PNG", false},
      {"video/mp4", false},
      {"audio/aac", false},
      {"application/octet-stream", false},
      {"application/octet-stream; name=a", false},
      {"text/plain", true},
      {"application/json", true},
      {"application/octet-streams", true},
      {nullptr, true},
  };
  const std::string text(2000, 'a');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type ? row.type : "no type");
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
      CZBString data;
      data.AppendDAT(text.data(), text.size());
      EXPECT_EQ(s->HTTPPush(data, row.type, "B"), 0);
      return 0;
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true, "Accept-Encoding: gzip, deflate\r\n")));
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    ASSERT_FALSE(head.empty());
    std::string part = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    ASSERT_EQ(part.rfind("--B\r\n", 0), 0u) << part;
    EXPECT_EQ(part.find("Content-Encoding: gzip\r\n") != std::string::npos, row.gzip) << part;
    if (!row.gzip) {
      EXPECT_NE(part.find("Content-Length: 2000\r\n"), std::string::npos) << part;
      EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), text.size()), text);
    }
    ASSERT_TRUE(m_server.onRequest.Clear());
  }
}

TEST_F(ServerTest, PushRefusesPastTheOutputLimit) {
  int accepted = 0;
  // Holds the result of the latest push: 0 while the loop goes on, then the code that ended it.
  // The cap of 200000 ends the loop if no push is ever refused.
  int refused = 0;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("application/octet-stream"), 0);
    CZBString one("x");
    // The worker is inside this call, so nothing drains meanwhile.
    while ((refused = s->HTTPPush(one)) == 0 && accepted < 200000) ++accepted;
    return 0;
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
  ASSERT_FALSE(head.empty());
  ASSERT_TRUE(m_server.onRequest.Clear());  // the handler's counts are final and visible
  EXPECT_EQ(refused, ZB_E_NO_ROOM);
  // Appends go on up to and including exactly 131072 pending bytes.
  EXPECT_EQ(head.size() + accepted, 131073u);
  EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), accepted), std::string(accepted, 'x'));
}

TEST_F(ServerTest, PushBackPressureAgainstAClientThatDoesNotRead) {
  std::atomic<IZBNETHTTPSession*> session{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    // Keep comes before the store to session, because the test thread uses the pointer as soon as
    // it sees it, after this handler has returned.
    Keep(s);
    EXPECT_EQ(s->HTTPPushStart("application/octet-stream"), 0);
    session = s;
    return 0;
  };
  ScopedFd fd(Connect());
  // A small buffer on the client leaves less room for bytes in flight, so the server's own output
  // fills up sooner.
  LoopbackServer::SetBuffers(fd.Get(), 4096, 0);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  ASSERT_TRUE(WaitUntil([&] { return session.load() != nullptr; }));
  const std::string block = Pattern(16384);
  CZBString data;
  data.AppendDAT(block.data(), block.size());
  size_t accepted = 0;
  int r = 0;
  for (int i = 0; i < 100000 && r == 0; ++i) {
    r = session.load()->HTTPPush(data);
    // Only whole accepted blocks count, so accepted stays a multiple of 16384 and the comparison
    // loop below never meets a short tail.
    if (r == 0) accepted += block.size();
  }
  ASSERT_EQ(r, ZB_E_NO_ROOM);
  // Nothing accepted was lost: the client gets all of it once it reads.
  std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
  std::string body = LoopbackServer::RecvCount(fd.Get(), accepted);
  ASSERT_EQ(body.size(), accepted);
  // Comparing block by block also catches a lost or partly queued block, since everything after it
  // would be shifted against the pattern.
  for (size_t at = 0; at < accepted; at += block.size()) ASSERT_EQ(body.compare(at, block.size(), block), 0);
}

TEST_F(ServerTest, PushStopSendsWhatWasPushedThenCloses) {
  // Both forms: the multipart one ends with its closing delimiter.
  struct Row {
    // Chooses the push form. Both rows start with the same multipart type, so it is the boundary
    // given to HTTPPush, not the type given at the start, that frames the parts.
    bool multipart;
    const char* body;
  } rows[] = {
      {false, "onetwothree"},
      {true,
       "--F\r\nContent-Length: 3\r\n\r\none\r\n--F\r\nContent-Length: 3\r\n\r\ntwo\r\n--F\r\nContent-Length: "
       "5\r\n\r\nthree\r\n--F--\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=F"), 0);
      for (const char* part : {"one", "two", "three"}) {
        CZBString data(part);
        // A null type leaves out the part's Content-Type line, which is why the expected body has
        // only Content-Length in each part head.
        EXPECT_EQ(row.multipart ? s->HTTPPush(data, nullptr, "F") : s->HTTPPush(data), 0);
      }
      EXPECT_EQ(s->HTTPPushStop(), 0);
      EXPECT_EQ(s->HTTPPushStop(), ZB_E_STATE);
      CZBString late("late");
      // A push after the stop is refused, and the exact body comparison below proves that none of
      // its bytes slipped in before the close.
      EXPECT_EQ(s->HTTPPush(late), ZB_E_STATE);
      return 0;
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
    std::string all = LoopbackServer::RecvCount(fd.Get(), std::string::npos);  // up to the close
    size_t body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << all;
    EXPECT_EQ(all.substr(body + 4), row.body);
  }
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

// ---- Shared pushes ----

using SharedPtr = CZBRef<CZBSharedBytes>;

SharedPtr Shared(const std::string& bytes) {
  return ZBAdopt(CZBSharedBytes::Create(bytes.data(), bytes.size()));
}

// The bytes of one multipart part as the session writes it.
std::string PartBytes(bool first, const std::string& data) {
  return std::string(first ? "" : "\r\n") +
         "--B\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
         data;
}

// Viewers of /push: each request starts a push stream whose session the
// fixture keeps; sendBuffer, when set, is the server side's send buffer.
class SharedPushTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_server.onRequest = [this](IZBNETHTTPSession* s) {
      Keep(s);
      if (sendBuffer > 0) {
        IZBHTTPSocket* socket = static_cast<IHTTPSessionS*>(s)->GetSocket();
        EXPECT_EQ(CZBSocket::SetBuffers(socket->GetSocket(), 0, sendBuffer), 0);
      }
      EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
      std::lock_guard<std::mutex> lock(m_lock);
      m_sessions.push_back(s);
      return 0;
    };
  }
  // Connects a viewer (receive buffer rcv when set) and waits for its
  // stream's head.
  bool AddViewer(std::vector<ScopedFd>& fds, std::vector<IZBNETHTTPSession*>& sessions, int rcv = 0) {
    fds.emplace_back(Connect());
    if (rcv > 0) LoopbackServer::SetBuffers(fds.back().Get(), rcv, 0);
    if (!LoopbackServer::SendAll(fds.back().Get(), Get("/push", true))) return false;
    if (LoopbackServer::RecvUntil(fds.back().Get(), "\r\n\r\n").empty()) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_sessions.size() != sessions.size() + 1) return false;
    sessions.push_back(m_sessions.back());
    return true;
  }

  std::atomic<int> sendBuffer{0};
  std::mutex m_lock;
  std::vector<IZBNETHTTPSession*> m_sessions;  // guarded by m_lock
};

// Shared blocks (parts and plain, some released by the host at once, one
// too small to be referred to) mixed with copied pushes reach every viewer
// whole and in order; with a small send buffer the gathered writes stop
// short and resume in the middle of heads and blocks.
TEST_F(SharedPushTest, SharedAndCopiedPushesReachEveryViewerInOrder) {
  const int live = CZBSharedBytes::GetLiveCount();
  for (int buffer : {0, 4096}) {
    SCOPED_TRACE(buffer);
    sendBuffer = buffer;
    std::vector<ScopedFd> fds;
    std::vector<IZBNETHTTPSession*> sessions;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddViewer(fds, sessions));
    std::string expected;
    bool first = true;
    for (int round = 0; round < 4; ++round) {
      const std::string big = Pattern(20000 + round * 777);
      const std::string plain = "plain " + std::to_string(round) + Pattern(3000);
      const std::string copied = "copied " + std::to_string(round);
      const std::string small = "small " + std::to_string(round);
      SharedPtr part = Shared(big), block = Shared(plain), tiny = Shared(small);
      ASSERT_TRUE(part && block && tiny);
      for (IZBNETHTTPSession* s : sessions) {
        CZBString data(copied.c_str());
        ASSERT_EQ(s->HTTPPushShared(part.Get(), "image/jpeg", "B"), 0);
        ASSERT_EQ(s->HTTPPush(data, "image/jpeg", "B"), 0);
        ASSERT_EQ(s->HTTPPushShared(block.Get()), 0);
        ASSERT_EQ(s->HTTPPushShared(tiny.Get()), 0);
      }
      expected += PartBytes(first, big) + PartBytes(false, copied) + plain + small;
      first = false;
      // The sessions keep what they still send: the host's references go.
    }
    for (ScopedFd& fd : fds) EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), expected.size()), expected);
    EXPECT_TRUE(WaitUntil([&] { return CZBSharedBytes::GetLiveCount() == live; }));
    for (IZBNETHTTPSession* s : sessions) EXPECT_EQ(s->HTTPPushStop(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    std::lock_guard<std::mutex> lock(m_lock);
    m_sessions.clear();
  }
  sendBuffer = 0;
  // Inside the handler the worker itself applies the push at once.
  const std::string big = Pattern(5000);
  SharedPtr part = Shared(big);
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
    EXPECT_EQ(s->HTTPPushShared(part.Get(), "image/jpeg", "B"), 0);
    EXPECT_EQ(s->HTTPPushShared(nullptr), ZB_E_INVALID_ARG);
    return s->HTTPPushStop();
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  ASSERT_FALSE(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n").empty());
  EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), std::string::npos), PartBytes(true, big) + "\r\n--B--\r\n");
  EXPECT_TRUE(WaitUntil([&] { return part->GetRef() == 1; }));
}

// A viewer that never reads gets ZB_E_NO_ROOM once the shared bytes it holds
// pass the limit, while a viewer that reads gets every part; what the slow
// one accepted still reaches it whole.
TEST_F(SharedPushTest, ViewerThatNeverReadsIsRefusedWhileOthersGetEveryPart) {
  std::vector<ScopedFd> fds;
  std::vector<IZBNETHTTPSession*> sessions;
  ASSERT_TRUE(AddViewer(fds, sessions));
  sendBuffer = 4096;
  ASSERT_TRUE(AddViewer(fds, sessions, 4096));
  IZBNETHTTPSession* fast = sessions[0];
  IZBNETHTTPSession* slow = sessions[1];
  std::string fastWire, slowWire;
  // The reader's own until it is joined; it stops once it has want bytes
  // (set when the pushes are done) or nothing comes for 5 s.
  std::string got;
  std::atomic<size_t> want{std::string::npos};
  std::thread reader([&] {
    for (;;) {
      std::string more = LoopbackServer::RecvCount(fds[0].Get(), 65536, 50);
      got += more;
      if (got.size() >= want.load()) break;
      if (more.empty() && want.load() != std::string::npos &&
          LoopbackServer::RecvCount(fds[0].Get(), 1, 5000).empty())
        break;
    }
  });
  int r = 0;
  int parts = 0;
  for (; parts < 10000 && r == 0; ++parts) {
    const std::string data = std::to_string(parts) + Pattern(16384);
    SharedPtr part = Shared(data);
    ASSERT_TRUE(part);
    // The reading viewer may be behind for a moment: it waits for room.
    ASSERT_TRUE(WaitUntil([&] { return fast->HTTPPushShared(part.Get(), "image/jpeg", "B") == 0; }));
    fastWire += PartBytes(parts == 0, data);
    r = slow->HTTPPushShared(part.Get(), "image/jpeg", "B");
    if (r == 0) slowWire += PartBytes(parts == 0, data);
  }
  EXPECT_EQ(r, ZB_E_NO_ROOM);
  // About the limit's worth, whatever the kernel buffers took besides.
  EXPECT_GE(parts, 8);
  EXPECT_LT(parts, 32);
  want = fastWire.size();
  reader.join();
  EXPECT_EQ(got, fastWire);
  LoopbackServer::SetBuffers(fds[1].Get(), 1 << 20, 0);  // the slow viewer reads now
  EXPECT_EQ(LoopbackServer::RecvCount(fds[1].Get(), slowWire.size()), slowWire);
}

// The session's references go when it ends with shared bytes unsent: closed
// by the host, or its client gone.
TEST_F(SharedPushTest, SharedBytesReleasedWhenTheSessionEndsMidSend) {
  for (bool hostCloses : {true, false}) {
    SCOPED_TRACE(hostCloses ? "host closes" : "client leaves");
    sendBuffer = 4096;
    std::vector<ScopedFd> fds;
    std::vector<IZBNETHTTPSession*> sessions;
    ASSERT_TRUE(AddViewer(fds, sessions, 4096));
    SharedPtr part = Shared(Pattern(32768));
    ASSERT_TRUE(part);
    while (sessions[0]->HTTPPushShared(part.Get(), "image/jpeg", "B") == 0) {
    }
    EXPECT_GT(part->GetRef(), 1);
    if (hostCloses)
      EXPECT_EQ(sessions[0]->Close(), 0);
    else
      fds.clear();
    ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return part->GetRef() == 1; })) << part->GetRef();
    EXPECT_EQ(sessions[0]->HTTPPushShared(part.Get()), ZB_E_STATE);
    EXPECT_EQ(part->GetRef(), 1);
    std::lock_guard<std::mutex> lock(m_lock);
    m_sessions.clear();
  }
}

// ---- Packet streams ----

struct WirePacket {
  // The decoded head. Its length field counts the head itself as well as the frame.
  tag_HTTPPKTHDR head;
  std::string frame;
};

// Reads up to count packets from the stream. It returns fewer when the stream ends before a full
// head, so callers check the size before they index the result.
std::vector<WirePacket> ReadPackets(int fd, size_t count) {
  std::vector<WirePacket> out;
  for (size_t i = 0; i < count; ++i) {
    std::string h = LoopbackServer::RecvCount(fd, HTTPPKT_HEAD_SIZE);
    if (h.size() != HTTPPKT_HEAD_SIZE) break;
    WirePacket p;
    p.head.Decode(reinterpret_cast<const unsigned char*>(h.data()));
    // The head's own bytes are taken off the length: a packet of 148 bytes has 148 - 16 = 132
    // bytes of frame left to read.
    p.frame = LoopbackServer::RecvCount(fd, p.head.length - HTTPPKT_HEAD_SIZE);
    out.push_back(p);
  }
  return out;
}

TEST_F(ServerTest, PacketStreamLimitsAndWireForm) {
  struct Row {
    unsigned int maxPackets, maxBytes, payload;
    std::vector<int> results;  // of pushing four packets inside the handler
  };
  const Row rows[] = {
      {2, 0, 100, {148, 296, ZB_E_NO_ROOM, ZB_E_NO_ROOM}},
      {0, 1000, 468, {516, 1032, ZB_E_NO_ROOM, ZB_E_NO_ROOM}},
      {0, 0, 10, {58, 116, 174, 232}},
  };
  FrameBuilder frames(25.0f, 1000, 100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    frames.SetPayload(row.payload);
    std::vector<IZBHTTPPacket*> packets;
    std::vector<PacketPtr> held;
    for (unsigned int i = 0; i < 5; ++i) {
      held.push_back(frames.I());
      IZBHTTPPacket* p = new IZBHTTPPacket();
      p->SetPacket(held.back().get());
      p->SetSN(100 + i);
      p->SetFlag(i);
      packets.push_back(p);
    }
    std::vector<int> results;
    std::atomic<IZBNETHTTPSession*> session{nullptr};
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      EXPECT_EQ(s->HTTPPushPKT(packets[0]), ZB_E_STATE);
      EXPECT_EQ(s->HTTPPushPKTStart("application/octet-stream", row.maxPackets, row.maxBytes), 0);
      for (int i = 0; i < 4; ++i) results.push_back(s->HTTPPushPKT(packets[i]));
      EXPECT_EQ(s->HTTPPushPKT(nullptr), results[1] > 0 && results[2] < 0 ? results[1] : results.back());
      Keep(s);
      session = s;
      return 0;
    };
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/pkt", true)));
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;  // the stream runs to the close
    // Marked, so a client reads it as it comes rather than collecting it.
    EXPECT_NE(head.find("\r\nX-Packet-Stream: 1\r\n"), std::string::npos) << head;
    ASSERT_TRUE(m_server.onRequest.Clear());  // the handler's results are final and visible
    EXPECT_EQ(results, row.results);
    size_t queued = 0;
    for (int r : results) queued += r > 0 ? 1 : 0;
    std::vector<WirePacket> got = ReadPackets(fd.Get(), queued);
    ASSERT_EQ(got.size(), queued);
    for (size_t i = 0; i < queued; ++i) {
      EXPECT_EQ(got[i].head.magic, HTTPPKT_MAGIC);
      EXPECT_EQ(got[i].head.length, 16 + held[i]->FrameGetSize());
      EXPECT_EQ(got[i].head.sn, 100 + i);
      EXPECT_EQ(got[i].head.flag, i);
      EXPECT_EQ(got[i].frame, std::string(reinterpret_cast<const char*>(held[i]->FrameGetBuffer()),
                                          held[i]->FrameGetSize()));
    }
    // From another thread once the queue has drained, then the stop.
    ASSERT_TRUE(WaitUntil([&] { return session.load()->HTTPPushPKT(nullptr) == 0; }));
    EXPECT_GT(session.load()->HTTPPushPKT(packets[4]), 0);
    got = ReadPackets(fd.Get(), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head.sn, 104u);
    EXPECT_EQ(session.load()->HTTPPushPKTStop(), 0);
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    ASSERT_TRUE(WaitUntil([&] { return session.load()->GetState() == HTTPS_CLOSED; }));
    for (IZBHTTPPacket* p : packets) EXPECT_EQ(p->Release(), 0);  // the session gave its references back
  }
}

TEST_F(ServerTest, PacketStreamStopSendsWhatWasQueuedThenCloses) {
  FrameBuilder frames(25.0f, 1000, 100);
  std::vector<PacketPtr> held;
  std::vector<IZBHTTPPacket*> packets;
  for (unsigned int i = 0; i < 3; ++i) {
    held.push_back(frames.I());
    packets.push_back(new IZBHTTPPacket());
    packets.back()->SetPacket(held.back().get());
    packets.back()->SetSN(i);
  }
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushPKTStart("application/octet-stream", 0, 0), 0);
    for (IZBHTTPPacket* p : packets) EXPECT_GT(s->HTTPPushPKT(p), 0);
    EXPECT_EQ(s->HTTPPushPKTStop(), 0);  // nothing has gone out yet
    // The refused packet must not be queued a second time: the client below gets numbers 0, 1 and
    // 2 and then the close.
    EXPECT_EQ(s->HTTPPushPKT(packets[0]), ZB_E_STATE);
    return 0;
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/pkt", true)));
  ASSERT_FALSE(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n").empty());
  std::vector<WirePacket> got = ReadPackets(fd.Get(), 3);
  ASSERT_EQ(got.size(), 3u);
  for (unsigned int i = 0; i < 3; ++i) EXPECT_EQ(got[i].head.sn, i);
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  // No session may be left before the releases below, or a reference it still held would keep a
  // count above 0.
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  for (IZBHTTPPacket* p : packets) EXPECT_EQ(p->Release(), 0);
}

}  // namespace
