// Request bodies on the HTTP server: the per-server body limit for
// Content-Length and chunked bodies, "Expect: 100-continue", and chunked
// bodies the library collects before the host is called; raw sockets and
// curl as clients.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "TempDir.h"
#include "TestNet.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// A chunked body as a client frames it, one chunk per size.
std::string Chunks(const std::string& body, const std::vector<size_t>& sizes) {
  std::string out;
  size_t at = 0;
  char line[32];
  for (size_t n : sizes) {
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

// What the host saw of one request.
struct Seen {
  bool called = false;
  unsigned int state = 0;   // the session's state in OnHTTPRequest
  bool chunked = false;     // IsChunked() there
  unsigned int length = 0;  // GetContentLength() there
  int readResult = 0;       // the failure HTTPRecvData gave, if any
  int lateDone = 0;         // HTTPDone after that failure
  std::string body;
};

// The host: /refuse is answered 405 at once; anything else gets its body
// (read chunk by chunk when it is the host's to read) and answers its size.
class BodyTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_server.onRequest = [this](IZBNETHTTPSession* s) { return Serve(s); };
  }
  void TearDown() override {
    m_server.SetBodyLimit(IZBNETHTTPServer::kDefaultBodyLimit);
    m_server.SetCollectChunked(false);
    ServerTest::TearDown();
  }

  int Serve(IZBNETHTTPSession* s) {
    IZBNETHTTPCommand* recv = s->GetCommandRecv();
    Seen seen;
    seen.called = true;
    seen.state = s->GetState();
    seen.chunked = recv->IsChunked();
    seen.length = recv->GetContentLength();
    if (std::string(recv->GetURI()) == "/refuse") {
      Record(seen);
      return s->HTTPDone(405);
    }
    if (recv->IsChunked()) {
      seen.readResult = ReadChunked(s, seen.body);
      if (seen.readResult < 0) {
        seen.lateDone = s->HTTPDone(200);
        Record(seen);
        return 0;
      }
    } else {
      const CZBString& content = recv->GetContent();
      seen.body.assign(content.GetData() ? content.GetData() : "", content.GetLength());
    }
    s->GetCommandSend()->GetContent().Append("%zu", seen.body.size());
    Record(seen);
    return s->HTTPDone(200);
  }

  // The host's way through a chunked body: HTTPRecvData until the last
  // chunk, waiting on the connection while none has come.
  static int ReadChunked(IZBNETHTTPSession* s, std::string& body) {
    std::vector<char> buffer(4096);
    auto end = Clock::now() + std::chrono::seconds(10);
    while (s->GetCommandRecv()->IsChunked() && Clock::now() < end) {
      int size = static_cast<int>(buffer.size());
      int r = s->HTTPRecvData(buffer.data(), size, 0);
      if (r == ZB_E_NO_BUFFER) {
        buffer.resize(static_cast<size_t>(size));
        continue;
      }
      if (r < 0) return r;
      if (size > 0) {
        body.append(buffer.data(), static_cast<size_t>(size));
      } else {
        IZBHTTPSocket* socket = static_cast<IHTTPSessionS*>(s)->GetSocket();
        if (!socket) return ZB_E_STATE;
        SockPoll(static_cast<int>(socket->GetSocket()), POLLIN, 100);
      }
    }
    return 0;
  }

  void Record(const Seen& seen) {
    std::lock_guard<std::mutex> lock(m_seenLock);
    m_seen = seen;
  }
  Seen TakeSeen() {
    std::lock_guard<std::mutex> lock(m_seenLock);
    Seen seen = m_seen;
    m_seen = Seen();
    return seen;
  }

  std::mutex m_seenLock;
  Seen m_seen;  // guarded by m_seenLock
};

// Each row: the request head, then (after the 100 Continue when one is
// due) the body bytes the client sends. A refused body is never sent: the
// answer must come without it, and the connection ends.
TEST_F(BodyTest, BodyLimitAndExpectContinue) {
  const unsigned long long kLimit = 1000;
  const std::string body = Pattern(1001);
  const std::string atLimit = body.substr(0, 1000);
  const std::string chunkedHead = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  auto lengthHead = [](unsigned long long n) {
    return "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n";
  };
  struct Row {
    const char* note;
    unsigned long long limit;
    bool collect;
    std::string head;  // without the empty line that ends it
    std::string send;  // body bytes sent after the head
    bool interim;      // "100 Continue" comes before the body is sent
    int status;
    std::string got;  // the body the host got (status 200)
  };
  const Row rows[] = {
      {"length at the limit", kLimit, false, lengthHead(1000), atLimit, false, 200, atLimit},
      {"length over the limit", kLimit, false, lengthHead(1001), "", false, 413, ""},
      {"length of 4 GB", kLimit, false, lengthHead(4000000000ull), "", false, 413, ""},
      {"no limit", 0, false, lengthHead(1001), body, false, 200, body},
      {"chunked at the limit", kLimit, false, chunkedHead, Chunks(atLimit, {600, 400}), false, 200, atLimit},
      {"chunked over the limit", kLimit, false, chunkedHead, Chunks(body, {600, 401}), false, 413, ""},
      {"one chunk over the limit", kLimit, false, chunkedHead, "100000\r\n", false, 413, ""},
      {"collected chunked", kLimit, true, chunkedHead, Chunks(atLimit, {1, 599, 400}), false, 200, atLimit},
      {"collected chunked over the limit", kLimit, true, chunkedHead, Chunks(body, {600, 401}), false, 413,
       ""},
      {"Expect, length within", kLimit, false, lengthHead(1000) + expect, atLimit, true, 200, atLimit},
      {"Expect, length over", kLimit, false, lengthHead(1001) + expect, "", false, 413, ""},
      {"Expect, chunked read by the host", kLimit, false, chunkedHead + expect, Chunks(atLimit, {1000}), true,
       200, atLimit},
      {"Expect, chunked the host refuses", kLimit, false,
       "POST /refuse HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + expect, "", false, 405, ""},
      {"Expect, collected chunked", kLimit, true, chunkedHead + expect, Chunks(atLimit, {1000}), true, 200,
       atLimit},
      {"Expect, collected chunked over", kLimit, true, chunkedHead + expect, Chunks(body, {1001}), true, 413,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    m_server.SetBodyLimit(row.limit);
    m_server.SetCollectChunked(row.collect);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.head + "\r\n"));
    if (row.interim) {
      EXPECT_EQ(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n"), kContinue);
    }
    if (!row.send.empty()) {
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.send));
    }
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.status, row.status) << r.head;
    EXPECT_EQ(r.head.rfind("HTTP/1.1 ", 0), 0u) << r.head;
    if (row.status != 200) {
      EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    }
    fd.Reset();
    ASSERT_TRUE(m_server.onRequest.Clear());  // what the host saw is complete
    Seen seen = TakeSeen();
    m_server.onRequest = [this](IZBNETHTTPSession* s) { return Serve(s); };
    bool chunked = row.head.find("chunked") != std::string::npos;
    // Refused before the host: a length over the limit, a collected body
    // over it. A chunked body the host reads stops inside HTTPRecvData.
    bool hostCalled = row.status != 413 || (chunked && !row.collect);
    EXPECT_EQ(seen.called, hostCalled);
    if (row.status == 200) {
      EXPECT_EQ(r.body, std::to_string(row.got.size()));
      EXPECT_TRUE(seen.body == row.got) << seen.body.size();
      if (chunked && row.collect) {
        // Collected: the host reads it as a Content-Length body.
        EXPECT_EQ(seen.state, static_cast<unsigned int>(HTTPS_REQUEST));
        EXPECT_FALSE(seen.chunked);
        EXPECT_EQ(seen.length, row.got.size());
      } else if (chunked) {
        EXPECT_EQ(seen.state, static_cast<unsigned int>(HTTPS_RECV_BODY));
      }
    }
    if (row.status == 413 && hostCalled) {
      EXPECT_EQ(seen.readResult, ZB_E_NO_ROOM);
      EXPECT_EQ(seen.lateDone, ZB_E_STATE) << "the library answered already";
    }
  }
}

// A real client's chunked upload, collected by the library: the host finds
// the body whole in the request, as curl's Content-Length upload of the same
// file, and answers it from OnHTTPRequest without reading anything.
TEST_F(BodyTest, ChunkedUploadCollectedForCurlReadsLikeALengthOne) {
  SKIP_WITHOUT_PROGRAM("curl");
  const std::string data = Pattern(300000);
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("up"), data));
  m_server.SetCollectChunked(true);
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    std::vector<std::string> args = {"curl", "-s", "--data-binary", "@" + dir.File("up"), Url("/upload")};
    if (chunked) args.insert(args.begin() + 2, {"-H", "Transfer-Encoding: chunked"});
    ChildProcess curl;
    ASSERT_TRUE(curl.Start(args));
    ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
    EXPECT_EQ(curl.Output(), std::to_string(data.size()));
    ASSERT_TRUE(m_server.onRequest.Clear());
    Seen seen = TakeSeen();
    m_server.onRequest = [this](IZBNETHTTPSession* s) { return Serve(s); };
    EXPECT_EQ(seen.state, static_cast<unsigned int>(HTTPS_REQUEST));
    EXPECT_FALSE(seen.chunked);
    EXPECT_EQ(seen.length, data.size());
    EXPECT_TRUE(seen.body == data);
  }
}

}  // namespace
