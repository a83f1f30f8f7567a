// Host threads' calls on a server session that its worker is running: each
// is given from another thread the moment the request reaches the host, so
// it races the rest of the worker's pass (and, for streams, the worker's
// sending). Run under ThreadSanitizer these show any field both sides touch.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FrameBuilder.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "TempDir.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sessions the worker's callback hands to the test's host thread, each with
// one reference the taker releases.
class Handoff {
 public:
  // Runs on the worker inside onRequest. The reference is taken before the session enters the
  // queue, because the taker may use and release it as soon as the lock is free.
  void Give(IZBNETHTTPSession* s) {
    s->AddRef();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_sessions.push_back(s);
    }
    // Notified after the lock is dropped, so the woken thread doesn't run straight into a mutex
    // still held here.
    m_ready.notify_one();
  }
  // The caller takes over the reference from Give and must release it; null means none came in
  // time. The predicate covers a Give that came before the wait as well as a spurious wakeup.
  IZBNETHTTPSession* Take(int timeoutMs = 5000) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_ready.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !m_sessions.empty(); }))
      return nullptr;
    IZBNETHTTPSession* s = m_sessions.front();
    m_sessions.pop_front();
    return s;
  }

 private:
  // Guards m_sessions, which the worker fills and a host thread empties.
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<IZBNETHTTPSession*> m_sessions;
};

// Pushes until the output limit lets the data in (the worker drains it
// meanwhile); the push's last result.
int PushPatiently(IZBNETHTTPSession* s, CZBString& data) {
  // The limit turns a stalled connection into a failed check: after 10 seconds the caller gets
  // ZB_E_NO_ROOM back instead of hanging.
  auto end = Clock::now() + std::chrono::seconds(10);
  int r;
  while ((r = s->HTTPPush(data)) == ZB_E_NO_ROOM && Clock::now() < end) std::this_thread::yield();
  return r;
}

// Gathers bytes until a receive returns nothing. That alone doesn't prove a complete stream, so
// the callers also check the size, the last packet or the close.
std::string ReadToClose(int fd) {
  std::string all;
  for (;;) {
    std::string got = LoopbackServer::RecvCount(fd, 65536, 2000);
    if (got.empty()) break;
    all += got;
  }
  return all;
}

TEST_F(ServerTest, AnswersRaceTheWorkersPass) {
  TempDir dir;
  const std::string page = Pattern(9000);
  ASSERT_TRUE(WriteBytes(dir.File("page"), page));
  FrameBuilder frames(25.0f, 1000, 3000);
  PacketPtr frame = frames.I();
  // The expected body is what FrameGetData gives; the packet test below compares with
  // FrameGetBuffer and FrameGetSize instead.
  const std::string payload(reinterpret_cast<const char*>(frame->FrameGetData()), frame->FrameGetLength());
  Handoff handoff;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    handoff.Give(s);
    return 0;
  };
  const int kRounds = 60;
  // The count of finished rounds. The host thread raises it to i + 1 as its last step, and the
  // client sends request i only when it reads i, so the two threads move in lockstep.
  std::atomic<int> answered{0};
  std::thread host([&] {
    for (int i = 0; i < kRounds; ++i) {
      IZBNETHTTPSession* s = handoff.Take();
      if (!s) return;
      int r;
      // Rotates through three kinds of answer, 20 rounds each: text content, a file and a frame.
      // Round 4, for example, gives 4 % 3 = 1 and sends the file.
      switch (i % 3) {
        case 0:
          s->GetCommandSend()->GetContent().Append("answer %d", i);
          r = s->HTTPDone(200);
          break;
        case 1:
          r = s->HTTPDone(dir.File("page").c_str(), nullptr);
          break;
        default:
          r = s->HTTPDone(frame.get(), "image/jpeg");
          break;
      }
      EXPECT_EQ(r, 0) << i;
      // Has to come before answered is raised: after that the session may already hold the next
      // request, and this call could answer it.
      EXPECT_EQ(s->HTTPDone(200), ZB_E_STATE) << i;  // one answer per request
      s->Release();
      answered = i + 1;
    }
  });
  ScopedFd fd(Connect());
  for (int i = 0; i < kRounds; ++i) {
    // The next request only once the host is done with this one: the same
    // session takes it.
    ASSERT_TRUE(WaitUntil([&] { return answered.load() == i; }));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << i << r.head;
    const std::string expected = i % 3 == 0 ? "answer " + std::to_string(i) : i % 3 == 1 ? page : payload;
    EXPECT_EQ(r.body, expected) << i;
  }
  host.join();
}

TEST_F(ServerTest, ChunkedBodyReadFromAnotherThread) {
  Handoff handoff;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    handoff.Give(s);
    return 0;
  };
  const std::string body = Pattern(20000);
  std::string wire = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 3e8 is hexadecimal for 1000, so the 20000 bytes go out as 20 equal chunks before the closing
  // zero chunk.
  for (size_t at = 0; at < body.size(); at += 1000) wire += "3e8\r\n" + body.substr(at, 1000) + "\r\n";
  wire += "0\r\n\r\n";
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), wire));
  IZBNETHTTPSession* s = handoff.Take();
  ASSERT_NE(s, nullptr);
  std::string got;
  // Exactly one chunk's size, so the loop below needs no branch that grows the buffer on
  // ZB_E_NO_BUFFER.
  char buffer[1000];
  auto end = Clock::now() + std::chrono::seconds(10);
  while (s->GetCommandRecv()->IsChunked() && Clock::now() < end) {
    // HTTPRecvData takes the capacity in size and leaves the received count there, so it is set
    // again on each pass. A count of 0 appends nothing and the loop simply tries again.
    int size = sizeof(buffer);
    int r = s->HTTPRecvData(buffer, size, 0);
    ASSERT_GE(r, 0);
    got.append(buffer, size);
  }
  EXPECT_EQ(got, body);
  s->GetCommandSend()->GetContent().Append("%zu", got.size());
  EXPECT_EQ(s->HTTPDone(200), 0);
  int size = sizeof(buffer);
  EXPECT_EQ(s->HTTPRecvData(buffer, size, 0), ZB_E_STATE);  // answered: the body is gone
  Response r = ReadResponse(fd.Get());
  EXPECT_EQ(r.body, std::to_string(body.size()));
  s->Release();
}

TEST_F(ServerTest, OneSessionAnsweredInsideAnothersCallback) {
  // With one worker both sessions share its thread: the calls on the first
  // must act at once there, not wait for the worker that is making them.
  std::atomic<IZBNETHTTPSession*> first{nullptr};
  // A plain string written in the callback; the test thread reads it only after onRequest.Clear().
  std::string body;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    if (std::string(s->GetCommandRecv()->GetURI()) == "/first") {
      Keep(s);
      first = s;
      return 0;
    }
    IZBNETHTTPSession* a = first.load();
    char buffer[64];
    auto end = Clock::now() + std::chrono::seconds(5);
    // Reads the first session's body from within the second one's callback. The time limit keeps a
    // read that makes no progress from holding the worker forever.
    while (a->GetCommandRecv()->IsChunked() && Clock::now() < end) {
      int size = sizeof(buffer);
      if (a->HTTPRecvData(buffer, size, 0) < 0) break;
      body.append(buffer, size);
    }
    a->GetCommandSend()->GetContent().AppendSTR("first");
    EXPECT_EQ(a->HTTPDone(200), 0);
    s->GetCommandSend()->GetContent().AppendSTR("second");
    return s->HTTPDone(200);
  };
  ScopedFd fa(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(
      fa.Get(),
      "POST /first HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  // The second request may go out only when first is set, since its callback uses the pointer
  // without a null check.
  ASSERT_TRUE(WaitUntil([&] { return first.load() != nullptr; }));
  ScopedFd fb(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fb.Get(), Get("/second", true)));
  EXPECT_EQ(ReadResponse(fb.Get()).body, "second");
  EXPECT_EQ(ReadResponse(fa.Get()).body, "first");
  ASSERT_TRUE(m_server.onRequest.Clear());
  EXPECT_EQ(body, "hello");
}

TEST_F(ServerTest, PushAndStopRaceTheWorkersSending) {
  Handoff handoff;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("application/octet-stream"), 0);
    handoff.Give(s);
    return 0;
  };
  const std::string block = Pattern(5000);
  const int kBlocks = 200;
  std::thread host([&] {
    IZBNETHTTPSession* s = handoff.Take();
    if (!s) return;
    CZBString data;
    // The same buffer is pushed 200 times, so a push that used up or changed its data would show
    // in the block comparison at the end.
    data.AppendDAT(block.data(), block.size());
    for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(PushPatiently(s, data), 0) << i;
    EXPECT_EQ(s->HTTPPushStop(), 0);
    // Once the stop is accepted, both a further push and a second stop are refused.
    EXPECT_EQ(s->HTTPPush(data), ZB_E_STATE);
    EXPECT_EQ(s->HTTPPushStop(), ZB_E_STATE);
    s->Release();
  });
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  // Takes the answer's head off the socket, so what ReadToClose returns is stream data only.
  ASSERT_FALSE(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n").empty());
  std::string body = ReadToClose(fd.Get());
  host.join();
  // 200 blocks of 5000 bytes make 1000000: everything accepted before the stop must still be sent
  // before the close.
  ASSERT_EQ(body.size(), block.size() * kBlocks);
  for (size_t at = 0; at < body.size(); at += block.size())
    ASSERT_EQ(body.compare(at, block.size(), block), 0);
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

TEST_F(ServerTest, PacketCancelAndStopRaceTheWorkersSending) {
  FrameBuilder frames(25.0f, 1000, 2000);
  PacketPtr frame = frames.I();
  const std::string payload(reinterpret_cast<const char*>(frame->FrameGetBuffer()), frame->FrameGetSize());
  const unsigned int kPackets = 300, kLast = 1000;
  std::vector<IZBHTTPPacket*> packets;
  // Runs to kPackets inclusive, which makes 301 packets. The extra one gets number 1000, above the
  // 0 to 299 of the others, so the numbers still rise when it is sent last.
  for (unsigned int i = 0; i <= kPackets; ++i) {
    packets.push_back(new IZBHTTPPacket());
    packets.back()->SetPacket(frame.get());
    packets.back()->SetSN(i == kPackets ? kLast : i);
  }
  Handoff handoff;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushPKTStart("application/octet-stream", 8, 0), 0);
    handoff.Give(s);
    return 0;
  };
  std::thread host([&] {
    IZBNETHTTPSession* s = handoff.Take();
    if (!s) return;
    for (unsigned int i = 0; i < kPackets; ++i) {
      int r = s->HTTPPushPKT(packets[i]);
      // A full queue is allowed here, because the client side accepts gaps in the numbers. Only
      // the last packet has to get in.
      EXPECT_TRUE(r > 0 || r == ZB_E_NO_ROOM) << r;
      // Cancels after packets 6, 13, 20 and so on, 42 times in all, while the worker may be in the
      // middle of sending one.
      if (i % 7 == 6) {
        EXPECT_EQ(s->HTTPPushPKTCancel(), 0);
      }
    }
    // Clears what is still waiting, so the last packet finds room and the stop follows it
    // directly.
    EXPECT_EQ(s->HTTPPushPKTCancel(), 0);
    EXPECT_GT(s->HTTPPushPKT(packets[kPackets]), 0);
    EXPECT_EQ(s->HTTPPushPKTStop(), 0);
    EXPECT_EQ(s->HTTPPushPKT(packets[0]), ZB_E_STATE);
    s->Release();
  });
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/pkt", true)));
  ASSERT_FALSE(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n").empty());
  // Whole packets in the order pushed, some cancelled; the one pushed after
  // the last cancel comes last, then the close.
  std::string wire = ReadToClose(fd.Get());
  host.join();
  std::vector<unsigned int> sns;
  size_t at = 0;
  while (at + HTTPPKT_HEAD_SIZE <= wire.size()) {
    tag_HTTPPKTHDR head;
    head.Decode(reinterpret_cast<const unsigned char*>(wire.data() + at));
    ASSERT_EQ(head.magic, HTTPPKT_MAGIC);
    // Also keeps the loop moving: at grows by head.length, which is known here to cover one header
    // and its payload.
    ASSERT_EQ(head.length, HTTPPKT_HEAD_SIZE + payload.size());
    ASSERT_EQ(wire.compare(at + HTTPPKT_HEAD_SIZE, payload.size(), payload), 0);
    sns.push_back(head.sn);
    at += head.length;
  }
  // No bytes may be left over: a cancel drops whole packets and never cuts one that is partly
  // sent.
  EXPECT_EQ(at, wire.size());
  ASSERT_FALSE(sns.empty());
  EXPECT_EQ(sns.back(), kLast);
  // Strictly rising numbers allow gaps from cancelled packets, such as 5, 6, 9, but no repeats and
  // no change of order.
  for (size_t i = 1; i < sns.size(); ++i) EXPECT_LT(sns[i - 1], sns[i]);
  // The packets' counts are checked only when the session is gone, since until then it may still
  // hold references to them.
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  for (IZBHTTPPacket* p : packets) EXPECT_EQ(p->Release(), 0);  // the session gave its references back
}

TEST_F(ServerTest, CloseRacesTheWorkersSending) {
  Handoff handoff;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("application/octet-stream"), 0);
    handoff.Give(s);
    return 0;
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
    IZBNETHTTPSession* s = handoff.Take();
    ASSERT_NE(s, nullptr);
    std::atomic<int> last{0};
    std::thread pusher([&] {
      CZBString data("0123456789");
      // Success and a full buffer both keep the loop going, so only the state error that follows
      // Close, or another failure, ends it.
      int r;
      while ((r = s->HTTPPush(data)) == 0 || r == ZB_E_NO_ROOM) std::this_thread::yield();
      last = r;
    });
    // The client reads while the pusher fills and the worker sends.
    ASSERT_FALSE(LoopbackServer::RecvUntil(fd.Get(), "0123456789").empty());
    EXPECT_EQ(s->Close(), 0);
    pusher.join();
    EXPECT_EQ(last.load(), ZB_E_STATE);
    EXPECT_EQ(s->HTTPPushStop(), ZB_E_STATE);
    ReadToClose(fd.Get());
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    // One end, named once: closed by the host, found so by the next step.
    const std::string end = "IHTTPSessionS(" + std::to_string(s->GetID()) + ")---->end in state ";
    const std::string text = m_debug.Text();
    const size_t at = text.find(end);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(end, at + 1), std::string::npos) << text;
    // 31 is the length of the expected text with its newline, so the line must end right there.
    EXPECT_EQ(text.compare(at + end.size(), 31, "closed, result -7 (ZB_E_STATE)\n"), 0) << text.substr(at);
    s->Release();
  }
}

TEST_F(ServerTest, DetachRacesTheWorkersPass) {
  Handoff handoff;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    handoff.Give(s);
    return 0;
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/mine", true)));
    IZBNETHTTPSession* s = handoff.Take();
    ASSERT_NE(s, nullptr);
    // Out of the library's polling while its pass may still run: from here
    // this thread drives the session, as after ZB_E_TAKEN_OVER.
    EXPECT_EQ(s->HTTPFinish(0), 0);
    // The session leaves the server's count although this thread still holds it, and is answered
    // only after that.
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
    s->GetCommandSend()->GetContent().AppendSTR("driven here");
    ASSERT_EQ(s->HTTPDone(200), 0);
    auto end = Clock::now() + std::chrono::seconds(5);
    // No worker sends for this session any more, so OnPolling is called here until the answer has
    // left the HTTPS_SEND state.
    while (s->GetState() == HTTPS_SEND && Clock::now() < end) {
      unsigned int wait = 5;
      s->OnPolling(nullptr, 0, wait);
    }
    Response r = ReadResponse(fd.Get());
    EXPECT_EQ(r.body, "driven here");
    EXPECT_EQ(s->Close(), 0);
    EXPECT_EQ(s->Release(), 1);  // this thread's, then the library's
    // A count of 0 shows that neither the worker nor the server kept a reference after the detach.
    EXPECT_EQ(s->Release(), 0);
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }
}

}  // namespace
