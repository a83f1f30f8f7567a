// WebSockets through the HTTP server, as a host gets them: the upgrade's
// refusals, bytes sent in the same write as the upgrade request (plain and
// TLS), the TLS closing alert at the end, the keep-alive against a peer that
// never answers, one thread waiting on many WebSockets, and the chat example
// with three Python clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CZBNetWebSocket.h"
#include "ChildProcess.h"
#include "DEDovIzerSSL.h"
#include "HTTPWire.h"
#include "IZBHTTPSocket.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBTime.h"
#include "ServerCA.h"
#include "TestCA.h"
#include "TestServer.h"
#include "WSTestPeer.h"
#include "Wait.h"

namespace {

const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

std::string Upgrade(const std::string& protocol, const char* version) {
  std::string r =
      "GET /chat " + protocol + "\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  r += std::string("Sec-WebSocket-Key: ") + kKey + "\r\n";
  if (version) r += std::string("Sec-WebSocket-Version: ") + version + "\r\n";
  return r + "\r\n";
}

// Whatever a host does with the WebSocket it got, it does on the test's
// thread: OnWEBSRequest answers, attaches and hands the message layer over.
class WSHost {
 public:
  explicit WSHost(TestServer& server) {
    server.onWebs = [this](IZBNETHTTPSession*, IZBHTTPSocket* socket) {
      std::unique_ptr<CZBNetWebSocket> ws(new CZBNetWebSocket);
      if (socket->Accept(200, nullptr, nullptr, 0) < 0 || ws->Attach(socket) != ZB_OK) return ZB_E_FAILED;
      std::lock_guard<std::mutex> lock(m_lock);
      m_arrived.push_back(std::move(ws));
      return ZB_OK;
    };
  }
  // The next attached WebSocket within timeoutMs, or null.
  std::unique_ptr<CZBNetWebSocket> Next(int timeoutMs = 10000) {
    std::unique_ptr<CZBNetWebSocket> ws;
    WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(m_lock);
          if (m_arrived.empty()) return false;
          ws = std::move(m_arrived.front());
          m_arrived.erase(m_arrived.begin());
          return true;
        },
        timeoutMs);
    return ws;
  }

 private:
  std::mutex m_lock;
  std::vector<std::unique_ptr<CZBNetWebSocket>> m_arrived;  // guarded by m_lock
};

// ---- The upgrade's answers ----

TEST_F(ServerTest, WebSocketUpgradeRefusalsSayWhy) {
  struct Row {
    const char* protocol;
    const char* version;  // null: no version header
    const char* status;   // the answer's status line after its version
    bool versionHeader;   // the answer names version 13
  } rows[] = {
      {"HTTP/1.0", "13", " 400 Bad Request\r\n", false},
      {"HTTP/1.1", "8", " 426 Upgrade Required\r\n", true},
      {"HTTP/1.1", "14", " 426 Upgrade Required\r\n", true},
      {"HTTP/1.1", nullptr, " 426 Upgrade Required\r\n", true},
      {"HTTP/1.1", "13", " 101 Switching Protocols\r\n", false},
  };
  std::atomic<int> calls{0};
  m_server.onWebs = [&](IZBNETHTTPSession*, IZBHTTPSocket* socket) {
    ++calls;
    return socket->Accept(200, nullptr, nullptr, 1000) > 0 ? ZB_OK : ZB_E_FAILED;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.protocol) + " version " + (row.version ? row.version : "missing"));
    calls = 0;
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Upgrade(row.protocol, row.version)));
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    EXPECT_EQ(head.find(row.status), std::string("HTTP/1.x").size()) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Version: 13\r\n") != std::string::npos, row.versionHeader) << head;
    EXPECT_EQ(calls.load(), std::string(row.status).find("101") != std::string::npos ? 1 : 0);
    // Refused or handed over (and released by the host): the connection ends.
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }
}

// ---- Bytes behind the upgrade request, and the end over TLS ----

// argv: port, "tls" or "plain", then how the server ends: "close" (a close
// frame, answered), "fail" (this client breaks the protocol: close frame
// 1002) or "cut" (no frame). Sends the upgrade request and a
// frame "early" in one write, expects "echo:early", then the end, and
// prints how the stream ended: "EOF clean" (TLS: with the closing alert),
// or "EOF <error>".
const char kRawClient[] = R"py(
import socket, ssl, struct, sys
port, mode, end = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
if mode == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # An end without the closing alert must show as an error, not as EOF.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    s = ctx.wrap_socket(s, suppress_ragged_eofs=False)
mask = b"\x01\x02\x03\x04"
def frame(op, data):
    return bytes([0x80 | op, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))
s.sendall(sys.argv[4].encode() + frame(1, b"early"))
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, buf = buf.split(b"\r\n\r\n", 1)
assert head.startswith(b"HTTP/1.1 101"), head
def read_frame():
    global buf
    while len(buf) < 2: buf += s.recv(4096)
    n = buf[1] & 0x7f
    while len(buf) < 2 + n: buf += s.recv(4096)
    f, buf = buf[:2 + n], buf[2 + n:]
    return f[0] & 0x0f, f[2:]
op, data = read_frame()
assert (op, data) == (1, b"echo:early"), (op, data)
print("ECHO", flush=True)
if end == "fail":
    s.sendall(b"\x81\x02no")  # unmasked: a client may not send that
if end in ("close", "fail"):
    op, data = read_frame()
    code = 1000 if end == "close" else 1002
    assert op == 8 and struct.unpack("!H", data[:2])[0] == code, (op, data)
if end == "close":
    s.sendall(frame(8, data[:2]))
try:
    while True:
        more = s.recv(4096)
        if not more:
            print("EOF clean", flush=True)
            break
        buf += more
except Exception as e:
    print("EOF", type(e).__name__, e, flush=True)
)py";

// A server with a plain and a TLS listener whose WebSockets go to host;
// tear-down waits for every session to end.
class TwoListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PROGRAM("Python");
    ASSERT_TRUE(ServerCA().IsReady());
    plain = FreePort();
    for (int tries = 0; tries < 10 && (tls == 0 || tls == plain); ++tries) tls = FreePort();
    ASSERT_EQ(server.Create(2, 0, 0), ZB_OK);
    ASSERT_EQ(server.HTTPStart(plain, ZB_AF_INET, false, 0), ZB_OK);
    ASSERT_EQ(server.HTTPStart(tls, ZB_AF_INET, true, 0), ZB_OK);
    ASSERT_TRUE(m_debug.WaitFor(ListenLine(plain), 10000) && m_debug.WaitFor(ListenLine(tls), 10000));
  }
  void TearDown() override {
    if (server.Manager()) {
      EXPECT_TRUE(WaitUntil([&] { return server.Manager()->GetSessionCount() == 0; }));
    }
    server.onWebs.Clear();
  }

  DebugCatcher m_debug;
  TestServer server;
  WSHost host{server};
  unsigned short plain = 0, tls = 0;
};

TEST_F(TwoListeners, BytesBehindTheUpgradeAndTheEndOverPlainAndTLS) {
  struct Row {
    bool tls;
    const char* end;
  } rows[] = {{false, "close"}, {true, "close"}, {false, "cut"},
              {true, "cut"},    {false, "fail"}, {true, "fail"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tls ? "tls " : "plain ") + row.end);
    ChildProcess python;
    ASSERT_TRUE(python.Start({kPython, "-c", kRawClient, std::to_string(row.tls ? tls : plain),
                              row.tls ? "tls" : "plain", row.end, Upgrade("HTTP/1.1", "13")}));
    std::unique_ptr<CZBNetWebSocket> ws = host.Next();
    ASSERT_TRUE(ws) << python.Output();
    CZBString message;
    int type = 0;
    // The frame came with the request: the first receive has it, no more
    // bytes are on their way.
    ASSERT_EQ(ws->RecvMessage(message, type, 5000), 5) << python.Output();
    EXPECT_EQ(WSText(message), "early");
    ASSERT_EQ(ws->SendText("echo:early", 10, 5000), 10);
    ASSERT_TRUE(python.WaitOutput("ECHO", 10000)) << python.Output();
    const std::string end = row.end;
    if (end == "close") {
      EXPECT_EQ(ws->Close(ZB_WS_CLOSE_NORMAL, nullptr, 5000), ZB_OK);
    } else if (end == "fail") {
      // The failed connection lingers (1 s at most) for the peer, which
      // reads on until the end.
      EXPECT_EQ(ws->RecvMessage(message, type, 5000), ZB_E_BAD_DATA);
      EXPECT_EQ(ws->GetSentCloseCode(), ZB_WS_CLOSE_PROTOCOL);
    } else {
      ws.reset();  // the last reference: the WebSocket ends without a frame
    }
    EXPECT_EQ(python.Wait(10000), 0) << python.Output();
    // A TLS peer that reads the end of the stream without the closing alert
    // raises an error instead.
    EXPECT_NE(python.Output().find("EOF clean"), std::string::npos) << python.Output();
  }
}

// ---- Keep-alive ----

// Our server side over an accepted loopback connection, the raw peer's
// descriptor beside it.
struct RawPair {
  LoopbackServer listener;
  ScopedFd peer;
  IZBHTTPSocket* socket = nullptr;
  CZBNetWebSocket ws;

  bool Open() {
    peer.Reset(LoopbackServer::ConnectTo(listener.Port()));
    int fd = listener.Accept(5000);
    if (!peer.IsValid() || fd < 0) return false;
    CZBSocket::EnableBlock(static_cast<ZBSOCKET>(fd), false);
    socket = IZBHTTPSocket::CreateObject("http", false);
    return socket->Accept(static_cast<unsigned long long>(fd), 100) == ZB_OK && ws.Attach(socket) == ZB_OK;
  }
  ~RawPair() {
    if (socket) socket->Release();
  }
};

// Reads the first byte of the next frame the raw peer gets, and the frame.
int PeerOpcode(int fd) {
  std::string head = LoopbackServer::RecvCount(fd, 2);
  if (head.size() != 2) return -1;
  LoopbackServer::RecvCount(fd, static_cast<size_t>(head[1] & 0x7f));
  return static_cast<unsigned char>(head[0]) & 0x0f;
}

TEST(WebSocketServer, KeepAliveClosesAPeerThatNeverAnswers) {
  enum Answer { kNone, kPong, kText };
  for (Answer answer : {kNone, kPong, kText}) {
    SCOPED_TRACE(answer);
    DebugCatcher debug;
    CZBTestClock clock;
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    CZBNetWebSocketSet set;
    ASSERT_EQ(set.Add(&pair.ws), ZB_OK);
    ASSERT_EQ(pair.ws.SetKeepAlive(1000), ZB_OK);
    CZBString message;
    int type = 0;
    clock.Advance(999);
    EXPECT_EQ(set.Wait(0), 0);  // nothing due yet
    EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_TIMEOUT);
    clock.Advance(1);
    EXPECT_EQ(set.Wait(0), 1);  // the wait wakes for the ping
    EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_TIMEOUT);
    EXPECT_EQ(PeerOpcode(pair.peer.Get()), 9);
    if (answer != kNone) {
      ASSERT_TRUE(LoopbackServer::SendAll(pair.peer.Get(),
                                          answer == kPong ? WSFrame(0x8A, "") : WSFrame(0x81, "hi")));
      ASSERT_TRUE(WaitUntil([&] {
        int r = pair.ws.RecvMessage(message, type, 0);
        return r == 2 || pair.ws.GetPongCount() == 1;
      }));
    }
    clock.Advance(999);
    EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_TIMEOUT);
    clock.Advance(1);
    if (answer == kNone) {
      EXPECT_EQ(set.Wait(0), 1);
      EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_READ);
      EXPECT_TRUE(pair.ws.IsClosed());
      EXPECT_EQ(pair.ws.GetPeerCloseCode(), ZB_WS_CLOSE_ABNORMAL);
      EXPECT_EQ(pair.ws.GetSentCloseCode(), 0);
      EXPECT_TRUE(debug.Contains("WEBSocket: no answer within 2000 ms, closed."));
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(pair.peer.Get()));
    } else {
      // The answer restarted the span: the next ping is due, not the end.
      EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_TIMEOUT);
      EXPECT_TRUE(pair.ws.IsOpen());
      EXPECT_EQ(PeerOpcode(pair.peer.Get()), 9);
    }
  }
}

// ---- One thread, many WebSockets ----

TEST_F(TwoListeners, SetWaitsOnPlainAndTLSAndSeesBytesTheObjectsHold) {
  ChildProcess a, b;
  ASSERT_TRUE(a.Start(
      {kPython, "-c", kRawClient, std::to_string(plain), "plain", "close", Upgrade("HTTP/1.1", "13")}));
  ASSERT_TRUE(
      b.Start({kPython, "-c", kRawClient, std::to_string(tls), "tls", "close", Upgrade("HTTP/1.1", "13")}));
  std::vector<std::unique_ptr<CZBNetWebSocket>> sockets;
  CZBNetWebSocketSet set;
  for (int i = 0; i < 2; ++i) {
    sockets.push_back(host.Next());
    ASSERT_TRUE(sockets.back()) << a.Output() << b.Output();
    ASSERT_EQ(set.Add(sockets.back().get()), ZB_OK);
  }
  EXPECT_EQ(set.Add(sockets[0].get()), ZB_E_EXISTS);
  // Both frames came behind their upgrade requests and sit in the objects:
  // nothing more arrives on the handles, yet both are ready at once.
  EXPECT_EQ(set.Wait(10000), 2);
  for (auto& ws : sockets) {
    EXPECT_TRUE(set.IsReady(ws.get()));
    CZBString message;
    int type = 0;
    ASSERT_EQ(ws->RecvMessage(message, type, 0), 5);
    EXPECT_EQ(WSText(message), "early");
    EXPECT_EQ(ws->SendText("echo:early", 10, 5000), 10);
  }
  // Then each ends with our close frame, and the set reports each peer's
  // answer to it. A quick peer may have answered within the call already
  // (under Wine the round trip fits inside it).
  size_t closed = 0;
  for (auto& ws : sockets) {
    int r = ws->Close(ZB_WS_CLOSE_NORMAL, nullptr, 0);
    EXPECT_TRUE(r == ZB_E_TIMEOUT || r == ZB_OK) << r;
    if (r != ZB_OK) continue;
    ++closed;
    EXPECT_EQ(set.Remove(ws.get()), ZB_OK);
  }
  for (int round = 0; round < 100 && closed < sockets.size(); ++round) {
    int ready = set.Wait(10000);
    ASSERT_GT(ready, 0);
    for (int i = 0; i < ready; ++i) {
      CZBNetWebSocket* ws = set.GetReady(static_cast<size_t>(i));
      if (ws->Close(ZB_WS_CLOSE_NORMAL, nullptr, 0) != ZB_OK) continue;
      ++closed;
      EXPECT_EQ(set.Remove(ws), ZB_OK);
      --i, --ready;  // Remove took it out of the ready list too
    }
  }
  EXPECT_EQ(closed, sockets.size());
  EXPECT_EQ(set.GetCount(), 0u);
  EXPECT_EQ(a.Wait(10000), 0) << a.Output();
  EXPECT_EQ(b.Wait(10000), 0) << b.Output();
  EXPECT_NE(b.Output().find("EOF clean"), std::string::npos) << b.Output();
}

// ---- The chat example ----

// Three clients join the room at argv[1], each says hello, each must hear
// the other two (and not itself); the first leaves, the others hear it.
const char kChatClients[] = R"py(
import asyncio, sys, websockets
async def main():
    socks = []
    for n in ("a", "b", "c"):
        ws = await websockets.connect(sys.argv[1], open_timeout=10, close_timeout=5, compression=None)
        me = await asyncio.wait_for(ws.recv(), 10)
        assert me.startswith("* you are "), me
        socks.append((n, ws, me[len("* you are "):]))
    for n, ws, _ in socks:
        await ws.send("hello from " + n)
    for n, ws, me in socks:
        want = {g + ": hello from " + m for m, _, g in socks if m != n}
        got = set()
        while got != want:
            line = await asyncio.wait_for(ws.recv(), 10)
            if line.startswith("* "):
                continue
            assert line in want and line not in got, (n, line, want)
            got.add(line)
    await socks[0][1].close()
    left = "* " + socks[0][2] + " left (2 here)"
    for n, ws, _ in socks[1:]:
        while (await asyncio.wait_for(ws.recv(), 10)) != left:
            pass
        await ws.close()
    print("CHAT OK", flush=True)
asyncio.run(main())
)py";

// A hub loop over a set that is empty for now (no client yet) waits its
// time instead of spinning.
TEST(WebSocketSet, EmptySetWaitsOutItsTimeout) {
  CZBNetWebSocketSet set;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(set.Wait(30), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(30));
  EXPECT_EQ(set.Wait(0), 0);
}

TEST(WebSocketServer, ChatExampleServesThreePythonClients) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  const std::string program = std::string(DEDOVIZER_BINARY_DIR) + "/examples/ws_chat";
  if (!std::ifstream(program).good())
    GTEST_SKIP() << "this build has no examples (DEDOVIZER_EXAMPLES is off)";
  const unsigned short port = FreePort();
  ChildProcess chat;
  ASSERT_TRUE(chat.Start({program, std::to_string(port)}));
  ASSERT_TRUE(chat.WaitOutput("serving", 10000)) << chat.Output();
  ChildProcess clients;
  ASSERT_TRUE(
      clients.Start({kPython, "-c", kChatClients, "ws://127.0.0.1:" + std::to_string(port) + "/chat"}));
  EXPECT_EQ(clients.Wait(60000), 0) << clients.Output();
  EXPECT_NE(clients.Output().find("CHAT OK"), std::string::npos) << clients.Output();
  ASSERT_TRUE(chat.WaitOutput("left (0 here)", 10000)) << chat.Output();
  EXPECT_NE(chat.Output().find("* guest-3 joined (3 here)"), std::string::npos) << chat.Output();
}

}  // namespace
