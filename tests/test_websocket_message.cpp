// WebSocket messages over real connections: Python's websockets package as
// the client of our server side (also through an HTTP server's
// OnWEBSRequest) and as the server of our client side, plain and TLS; a raw
// peer for malformed frames, partial frames, pings, masking, the closing
// handshake and output that cannot drain.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CZBNetWebSocket.h"
#include "ChildProcess.h"
#include "DEDovIzerSSL.h"
#include "DebugCatcher.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPCommand.h"
#include "IZBNETHTTPServer.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBString.h"
#include "TestCA.h"
#include "TestNet.h"
#include "WEBSocket.h"
#include "WSTestPeer.h"

namespace {

// The payloads both sides build: text of exactly n bytes with one-, two-
// and three-byte characters, and binary of every byte value.
const char kPythonPayloads[] = R"(
def text_of(n):
    chars, out, size = ("a", "\u00e9", "\u20ac"), [], 0
    i = 0
    while size + len(chars[i % 3].encode()) <= n:
        out.append(chars[i % 3]); size += len(chars[i % 3].encode()); i += 1
    return "".join(out) + "x" * (n - size)
def bin_of(n):
    return (bytes(range(256)) * (n // 256 + 1))[:n]
)";

// Takes characters of 1, 2 and 3 bytes in turn while the next one fits, then pads with 'x' so the
// result is exactly n bytes. For n = 125, twenty rounds give 120 bytes, 'a' and the two-byte
// character make 123, the three-byte one would reach 126, so two 'x' follow. It has to build the
// same text as text_of in the Python payloads.
std::string TextOf(size_t n) {
  const char* chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac"};
  std::string s;
  for (size_t i = 0; s.size() + std::strlen(chars[i % 3]) <= n; ++i) s += chars[i % 3];
  return s + std::string(n - s.size(), 'x');
}

// Byte i holds i modulo 256, so the data contains zero bytes and every value that is not valid
// text. A byte that is lost or moved shows up unless the shift is a multiple of 256.
std::string BinOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
  return s;
}

// The sizes sit on both sides of each change of the frame's length form: 125 is the last one-byte
// length, 126 and 65535 are the ends of the 16-bit form, and 65536 is the first that needs the
// 64-bit form. The "full" mode of the Python client has its own copy of this list, and a test
// looks for one "SIZE n OK" line per entry, so the two must change together.
const size_t kSizes[] = {0, 125, 126, 65535, 65536, 1 << 20};

// argv: URL, mode, mode arguments. Prints "CLOSED code reason" with the
// close frame it got back, or exits non-zero on a wrong echo.
//   full: every size as text and binary, fragmented messages, a ping, then
//         "ping-me" (our side pings back) and close 1000 "done";
//   close CODE REASON: one message, then close with CODE and REASON;
//   wait: reads until our side closes;
//   big N: sends N binary bytes, then reads until closed.
const std::string kPythonClient = std::string(R"(
import asyncio, sys, websockets
from websockets.exceptions import ConnectionClosed
)") + kPythonPayloads + R"(
async def main():
    url, mode = sys.argv[1], sys.argv[2]
    ws = await websockets.connect(url, open_timeout=10, close_timeout=5, compression=None,
                                  max_size=None, ping_interval=None)
    try:
        if mode == "full":
            for n in (0, 125, 126, 65535, 65536, 1 << 20):
                for m in (text_of(n), bin_of(n)):
                    await ws.send(m)
                    if await asyncio.wait_for(ws.recv(), 20) != m:
                        print("MISMATCH", n, type(m).__name__, flush=True); sys.exit(1)
                print("SIZE", n, "OK", flush=True)
            await ws.send(["frag-one ", "frag-tw\u00e9 ", "frag-\u20ac"])
            if await asyncio.wait_for(ws.recv(), 10) != "frag-one frag-tw\u00e9 frag-\u20ac": sys.exit(2)
            await ws.send([b"\x00\x01", b"", b"\x02"])
            if await asyncio.wait_for(ws.recv(), 10) != b"\x00\x01\x02": sys.exit(3)
            print("FRAGMENTS OK", flush=True)
            await asyncio.wait_for(await ws.ping(b"are you there"), 10)
            print("PONG OK", flush=True)
            await ws.send("ping-me")
            if await asyncio.wait_for(ws.recv(), 10) != "ping-me": sys.exit(4)
            await ws.close(1000, "done")
        elif mode == "close":
            await ws.send("bye soon")
            if await asyncio.wait_for(ws.recv(), 10) != "bye soon": sys.exit(5)
            await ws.close(int(sys.argv[3]), sys.argv[4])
        elif mode == "wait":
            await asyncio.wait_for(ws.recv(), 20)
        elif mode == "big":
            await ws.send(bin_of(int(sys.argv[3])))
            await asyncio.wait_for(ws.recv(), 20)
    except ConnectionClosed:
        pass
    print("CLOSED", ws.close_code, ws.close_reason, flush=True)
asyncio.run(main())
)";

// Serves on 127.0.0.1 (TLS with argv[1], argv[2] when given), prints the
// port, ends with its stdin. By path: "/close/CODE" closes with CODE after
// the first message; "/fragments" answers the first message with a
// fragmented text and binary message; "/ping" answers it with a ping and,
// once the pong is in, "PONGED"; then every path echoes. Prints "SERVERGOT
// code reason" for the close frame it got.
const std::string kPythonServer = std::string(R"(
import asyncio, ssl, sys, websockets
)") + R"(
async def handler(ws, path=None):
    path = ws.path
    try:
        if path.startswith("/close/"):
            await ws.recv()
            await ws.close(int(path[7:]), "server bye")
            return
        if path == "/fragments":
            await ws.recv()
            await ws.send(["one ", "tw\u00e9 ", "three"])
            await ws.send([b"\x01", b"\x02\x03"])
        elif path == "/ping":
            await ws.recv()
            await asyncio.wait_for(await ws.ping(b"from server"), 10)
            await ws.send("PONGED")
        async for m in ws:
            await ws.send(m)
    except websockets.exceptions.ConnectionClosed:
        pass
    finally:
        print("SERVERGOT", ws.close_code, ws.close_reason, flush=True)
async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, compression=None,
                                    max_size=None, ping_interval=None)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()
asyncio.run(main())
)";

// Our server side of a WebSocket whose client connects to server: the
// upgrade is read, taken and answered.
WSPtr AcceptUpgraded(LoopbackServer& server) {
  // This socket reads the HTTP request; the WebSocket made further down then takes the connection
  // over from it. The local reference ends when the function returns.
  SocketPtr transport = AcceptPlain(server);
  if (!transport) return nullptr;
  IZBNETHTTPCommand request;
  CZBString buf;
  buf.Init(8192);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int head = 0;
  // The request head may arrive in pieces, so the whole buffer is parsed again after each read
  // while the result is 0. A positive result ends the loop with a complete head, and a negative
  // one ends it too and is turned into a null return below.
  while (head == 0 && std::chrono::steady_clock::now() < end) {
    if (transport->Recv(buf, 200) < 0) return nullptr;
    head = request.ParseRequest(buf.GetData(), static_cast<int>(buf.GetLength()));
  }
  WSPtr ws = NewWS(false);
  // The order matters: the upgrade has to be taken from the parsed request before Accept can
  // answer it. If the 10 seconds ran out, head is still 0 and the function gives up here.
  if (head <= 0 || ws->AcceptUpgrade(transport.get(), &request) != ZB_OK) return nullptr;
  // Sends the answer the client is waiting for in its connect call. A result of 0 counts as
  // failure as well, because nothing would have been written.
  if (ws->Accept(200, nullptr, nullptr, 2000) <= 0) return nullptr;
  return ws;
}

// Echoes every message until the connection ends and returns how it ended.
// "ping-me" is answered with a ping before its echo.
int Echo(CZBNetWebSocket& ws) {
  CZBString message;
  int type = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    int r = ws.RecvMessage(message, type, 200);
    if (r == ZB_E_TIMEOUT) continue;
    if (r < 0) return r;
    if (type == ZB_WS_TEXT && WSText(message) == "ping-me" && ws.SendPing("srv", 3, 1000) != 3)
      return ZB_E_FAILED;
    int s = ws.SendMessage(type, message.GetData(), static_cast<unsigned int>(message.GetLength()), 5000);
    if (s != r) return s < 0 ? s : ZB_E_FAILED;
  }
  return ZB_E_TIMEOUT;
}

// ---- The raw peer ----

struct PeerFrame {
  bool ok = false;
  unsigned char b0 = 0;
  bool masked = false;
  std::string key;
  std::string payload;  // unmasked
  // Reads the code of a close frame, or 0 when the body is too short to hold one. The casts to
  // unsigned char matter: in 1001 the low byte is 0xE9, which as a negative char would spoil the
  // result.
  int Code() const {
    return payload.size() >= 2
               ? (static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]))
               : 0;
  }
};

// Reads one frame from fd within 5 s of silence.
PeerFrame ReadFrame(int fd) {
  // A frame that breaks off leaves ok false, so a test sees a failed check and not a hang. The
  // reads ask for exact counts and leave the following frame in the socket for the next call.
  PeerFrame f;
  std::string head = LoopbackServer::RecvCount(fd, 2);
  if (head.size() != 2) return f;
  f.b0 = static_cast<unsigned char>(head[0]);
  f.masked = (head[1] & 0x80) != 0;
  uint64_t n = head[1] & 0x7F;
  // A length field of 126 is followed by 2 length bytes and 127 by 8. They are gathered with the
  // high byte first into n.
  if (n >= 126) {
    std::string ext = LoopbackServer::RecvCount(fd, n == 126 ? 2 : 8);
    n = 0;
    for (char c : ext) n = n << 8 | static_cast<unsigned char>(c);
  }
  if (f.masked) f.key = LoopbackServer::RecvCount(fd, 4);
  f.payload = LoopbackServer::RecvCount(fd, static_cast<size_t>(n));
  // Both the payload and the key must be complete, since unmasking with a short key would read
  // past its end.
  if (f.payload.size() != n || (f.masked && f.key.size() != 4)) return f;
  if (f.masked)
    for (size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
  f.ok = true;
  return f;
}

// Our end of one loopback connection, server or client side, attached to a
// message layer, and the raw peer's descriptor.
class RawPeer {
 public:
  // Server side: a plain accepted socket; the raw peer is the client.
  bool OpenServerSide() {
    // The connection is made before it is accepted, which works on one thread because the kernel
    // completes it for the listening socket. AcceptPlain then picks it up.
    m_peer.Reset(LoopbackServer::ConnectTo(m_server.Port()));
    m_socket = AcceptPlain(m_server);
    // From here two references exist, the one in m_socket and the one ws took. Tests count them
    // through Socket()->GetRef().
    return m_peer.IsValid() && m_socket && ws.Attach(m_socket.get()) == ZB_OK;
  }

  // Client side: our WebSocket client after the raw peer answered its
  // upgrade with a 101, with behind written in the same write.
  bool OpenClientSide(const std::string& behind = "") {
    WSPtr client = NewWS(true);
    int r = client->Connect(WSUrl("ws", "127.0.0.1", m_server.Port(), "/raw").c_str(), nullptr, nullptr, 0);
    if (r != ZB_OK && r != ZB_E_PENDING) return false;
    m_peer.Reset(m_server.Accept(5000));
    if (!m_peer.IsValid() || client->WaitConnect(0) != ZB_OK) return false;
    std::string request = LoopbackServer::RecvUntil(m_peer.Get(), "\r\n\r\n");
    const std::string label = "Sec-WebSocket-Key: ";
    size_t at = request.find(label);
    if (at == std::string::npos) return false;
    at += label.size();
    CZBString accept;
    if (IWEBSocket::MakeAcceptValue(request.substr(at, request.find("\r\n", at) - at).c_str(), accept) !=
        ZB_OK)
      return false;
    std::string answer =
        std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
        "Sec-WebSocket-Accept: " + accept.GetData() + "\r\n\r\n" + behind;
    if (!LoopbackServer::SendAll(m_peer.Get(), answer) || client->WaitConnect(2000) != ZB_OK) return false;
    m_socket.reset(client.release());
    return ws.Attach(m_socket.get()) == ZB_OK;
  }

  int Peer() const { return m_peer.Get(); }
  // Closes the peer's descriptor without sending a close frame, which is how a lost connection
  // looks to our side.
  void CutPeer() { m_peer.Reset(); }
  bool Send(const std::string& bytes) { return LoopbackServer::SendAll(m_peer.Get(), bytes); }
  IZBHTTPSocket* Socket() const { return m_socket.get(); }

  // Being declared first, it is destroyed last, after m_socket has given up its reference. Its own
  // reference keeps the socket valid until then.
  CZBNetWebSocket ws;

 private:
  LoopbackServer m_server;
  ScopedFd m_peer;
  SocketPtr m_socket;
};

// ---- Raw peer tests ----

TEST(WSMessage, MalformedFramesFailWithTheirCloseCode) {
  struct Row {
    const char* note;
    bool clientSide;  // our end is the client (the peer writes unmasked frames)
    size_t max;
    std::string bytes;
    int result;
    int code;
  } rows[] = {
      {"RSV1 set", false, ZB_WS_MAX_MESSAGE, WSFrame(0xC1, "x", true), ZB_E_BAD_DATA, 1002},
      {"RSV3 set", false, ZB_WS_MAX_MESSAGE, WSFrame(0x91, "x", true), ZB_E_BAD_DATA, 1002},
      {"unmasked client frame", false, ZB_WS_MAX_MESSAGE, WSFrame(0x81, "hi", false), ZB_E_BAD_DATA, 1002},
      {"ping over 125 bytes", false, ZB_WS_MAX_MESSAGE, WSFrame(0x89, std::string(126, 'p'), true),
       ZB_E_BAD_DATA, 1002},
      {"fragmented ping", false, ZB_WS_MAX_MESSAGE, WSFrame(0x09, "p", true), ZB_E_BAD_DATA, 1002},
      {"unknown opcode 3", false, ZB_WS_MAX_MESSAGE, WSFrame(0x83, "x", true), ZB_E_BAD_DATA, 1002},
      {"unknown control opcode 0xB", false, ZB_WS_MAX_MESSAGE, WSFrame(0x8B, "", true), ZB_E_BAD_DATA, 1002},
      {"continuation without a message", false, ZB_WS_MAX_MESSAGE, WSFrame(0x80, "x", true), ZB_E_BAD_DATA,
       1002},
      {"close with a one-byte body", false, ZB_WS_MAX_MESSAGE, WSFrame(0x88, "\x03", true), ZB_E_BAD_DATA,
       1002},
      {"close code 1005 on the wire", false, ZB_WS_MAX_MESSAGE, WSFrame(0x88, WSCloseBody(1005), true),
       ZB_E_BAD_DATA, 1002},
      {"bad UTF-8", false, ZB_WS_MAX_MESSAGE, WSFrame(0x81, "caf\xe9", true), ZB_E_BAD_DATA, 1007},
      {"bad UTF-8 across fragments", false, ZB_WS_MAX_MESSAGE,
       WSFrame(0x01, "\xe2\x82", true) + WSFrame(0x80, "(", true), ZB_E_BAD_DATA, 1007},
      {"oversized message", false, 1000, WSFrame(0x82, std::string(1001, 'b'), true), ZB_E_NO_ROOM, 1009},
      {"oversized in fragments", false, 1000,
       WSFrame(0x02, std::string(600, 'b'), true) + WSFrame(0x80, std::string(600, 'b'), true), ZB_E_NO_ROOM,
       1009},
      {"masked server frame", true, ZB_WS_MAX_MESSAGE, WSFrame(0x81, "hi", true), ZB_E_BAD_DATA, 1002},
      {"RSV2 set, behind the 101", true, ZB_WS_MAX_MESSAGE, WSFrame(0xA2, "x", false), ZB_E_BAD_DATA, 1002},
      {"bad UTF-8 from a server", true, ZB_WS_MAX_MESSAGE, WSFrame(0x81, "\xed\xa0\x80", false),
       ZB_E_BAD_DATA, 1007},
      {"oversized from a server", true, 100, WSFrame(0x81, std::string(101, 't'), false), ZB_E_NO_ROOM, 1009},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    RawPeer pair;
    ASSERT_TRUE(row.clientSide ? pair.OpenClientSide(row.bytes) : pair.OpenServerSide());
    ASSERT_EQ(pair.ws.SetMaxMessage(row.max), ZB_OK);
    // The peer reads our close frame and then ends its side, as a peer does.
    PeerFrame close;
    std::thread peer([&] {
      close = ReadFrame(pair.Peer());
      SockShutdown(pair.Peer(), SHUT_WR);
    });
    if (!row.clientSide) {
      EXPECT_TRUE(pair.Send(row.bytes));
    }
    CZBString message;
    int type = 0;
    EXPECT_EQ(pair.ws.RecvMessage(message, type, 5000), row.result);
    peer.join();
    EXPECT_EQ(pair.ws.GetSentCloseCode(), row.code);
    EXPECT_TRUE(pair.ws.IsClosed());
    EXPECT_EQ(pair.ws.GetSocket(), nullptr);
    ASSERT_TRUE(close.ok);
    EXPECT_EQ(close.b0, 0x88);
    EXPECT_EQ(close.masked, row.clientSide);
    EXPECT_EQ(close.Code(), row.code);
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(pair.Peer()));
    EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_STATE);
    EXPECT_EQ(pair.ws.SendText("x", 1, 0), ZB_E_STATE);
  }
}

TEST(WSMessage, PartialFramesWaitInTheObjectBetweenPolls) {
  RawPeer pair;
  ASSERT_TRUE(pair.OpenServerSide());
  std::string frames =
      WSFrame(0x01, "split ", true) + WSFrame(0x89, "mid", true) + WSFrame(0x80, "message", true);
  CZBString message;
  int type = 0;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_TRUE(pair.Send(frames.substr(i, 1)));
    ASSERT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_TIMEOUT) << i;
  }
  ASSERT_TRUE(pair.Send(frames.substr(frames.size() - 1)));
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 5000), 13);
  EXPECT_EQ(type, ZB_WS_TEXT);
  EXPECT_EQ(WSText(message), "split message");
  // The ping in the middle was answered as it came.
  PeerFrame pong = ReadFrame(pair.Peer());
  EXPECT_EQ(pong.b0, 0x8A);
  EXPECT_EQ(pong.payload, "mid");

  // Half of a large message, then the rest: the first half stays.
  std::string big = WSFrame(0x82, BinOf(1 << 20), true);
  ASSERT_TRUE(pair.Send(big.substr(0, big.size() / 2)));
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_TIMEOUT);
  ASSERT_TRUE(pair.Send(big.substr(big.size() / 2)));
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 5000), 1 << 20);
  EXPECT_EQ(type, ZB_WS_BINARY);
  EXPECT_EQ(WSText(message), BinOf(1 << 20));
  // Two messages in one write come out one per call.
  ASSERT_TRUE(pair.Send(WSFrame(0x81, "", true) + WSFrame(0x82, "two", true)));
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 5000), 0);
  EXPECT_EQ(type, ZB_WS_TEXT);
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), 3);
  EXPECT_EQ(WSText(message), "two");
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_TIMEOUT);
}

// Without a timeout a call takes a bounded share of what has arrived, so a
// peer that sends without pause cannot hold the caller's thread; the
// message comes whole over several calls.
TEST(WSMessage, PollWithoutTimeoutReadsABoundedShare) {
  RawPeer pair;
  ASSERT_TRUE(pair.OpenServerSide());
  const std::string payload = BinOf(4 << 20);
  const std::string frame = WSFrame(0x82, payload, true);
  ASSERT_TRUE(pair.Send(frame.substr(0, 2 << 20)));
  const int fd = static_cast<int>(pair.Socket()->GetSocket());
  ASSERT_TRUE(LoopbackServer::WaitReadable(fd, 5000));
  CZBString message;
  int type = 0;
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_TIMEOUT);
  EXPECT_TRUE(LoopbackServer::WaitReadable(fd, 0)) << "one call read all that had arrived";
  std::thread writer([&] { pair.Send(frame.substr(2 << 20)); });
  int calls = 1, r = ZB_E_TIMEOUT;
  while (r == ZB_E_TIMEOUT && calls < 100000) {
    r = pair.ws.RecvMessage(message, type, 0);
    ++calls;
    if (r == ZB_E_TIMEOUT) LoopbackServer::WaitReadable(fd, 100);
  }
  writer.join();
  ASSERT_EQ(r, 4 << 20);
  EXPECT_EQ(WSText(message), payload);
}

TEST(WSMessage, PingsAreAnsweredAndPongsCounted) {
  RawPeer pair;
  ASSERT_TRUE(pair.OpenServerSide());
  ASSERT_TRUE(
      pair.Send(WSFrame(0x89, "abc", true) + WSFrame(0x8A, "x", true) + WSFrame(0x81, "after", true)));
  CZBString message;
  int type = 0;
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 5000), 5);
  EXPECT_EQ(WSText(message), "after");
  EXPECT_EQ(pair.ws.GetPongCount(), 1u);
  PeerFrame pong = ReadFrame(pair.Peer());
  ASSERT_TRUE(pong.ok);
  EXPECT_EQ(pong.b0, 0x8A);
  EXPECT_FALSE(pong.masked);
  EXPECT_EQ(pong.payload, "abc");
  EXPECT_EQ(pair.ws.SendPing("hi", 2, 1000), 2);
  PeerFrame ping = ReadFrame(pair.Peer());
  EXPECT_EQ(ping.b0, 0x89);
  EXPECT_EQ(ping.payload, "hi");
}

TEST(WSMessage, ClientMasksEveryFrameWithAFreshKey) {
  RawPeer pair;
  ASSERT_TRUE(pair.OpenClientSide());
  ASSERT_EQ(pair.ws.SendText("same", 4, 1000), 4);
  ASSERT_EQ(pair.ws.SendText("same", 4, 1000), 4);
  PeerFrame a = ReadFrame(pair.Peer()), b = ReadFrame(pair.Peer());
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_TRUE(a.masked && b.masked);
  EXPECT_EQ(a.payload, "same");
  EXPECT_EQ(b.payload, "same");
  EXPECT_NE(a.key, b.key);
  // The server's unmasked frames are read.
  ASSERT_TRUE(pair.Send(WSFrame(0x81, "plain", false)));
  CZBString message;
  int type = 0;
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 5000), 5);
}

TEST(WSMessage, FragmentsGoOutAsContinuations) {
  RawPeer pair;
  ASSERT_TRUE(pair.OpenServerSide());
  // A character split between two fragments is whole across them.
  EXPECT_EQ(pair.ws.SendFragment(ZB_WS_TEXT, "tw\xc3", 3, false, 1000), 3);
  // Between the first fragment and the final one the message is still open, and a whole message
  // sent now would be read by the peer as a break in it.
  EXPECT_EQ(pair.ws.SendText("x", 1, 0), ZB_E_STATE);  // no message inside another
  // The type must be repeated with each fragment and must match the first. The refusal leaves the
  // text message open.
  EXPECT_EQ(pair.ws.SendFragment(ZB_WS_BINARY, "x", 1, true, 0), ZB_E_INVALID_ARG);
  EXPECT_EQ(pair.ws.SendPing("p", 1, 1000), 1);  // control frames may come between
  // Completes the character begun by 0xC3 in the first fragment, so the check has to carry its
  // state from one call to the next.
  EXPECT_EQ(pair.ws.SendFragment(ZB_WS_TEXT, "\xa9", 1, false, 1000), 1);
  EXPECT_EQ(pair.ws.SendFragment(ZB_WS_TEXT, "\xe2\x82", 2, true, 0), ZB_E_INVALID_ARG);  // ends inside
  // Still accepted as the end of the message, which shows that the refused call above changed
  // neither the open message nor the state of the UTF-8 check.
  EXPECT_EQ(pair.ws.SendFragment(ZB_WS_TEXT, "!", 1, true, 1000), 1);
  EXPECT_EQ(pair.ws.SendBinary("b", 1, 1000), 1);
  // One row for each accepted call in order, so the refused ones must have sent nothing. The type
  // is in the first fragment only: 0x01 is text without FIN, 0x00 a continuation, and 0x80 the
  // final continuation.
  struct Want {
    unsigned char b0;
    std::string payload;
  } want[] = {{0x01, "tw\xc3"}, {0x89, "p"}, {0x00, "\xa9"}, {0x80, "!"}, {0x82, "b"}};
  for (const Want& w : want) {
    PeerFrame f = ReadFrame(pair.Peer());
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.b0, w.b0);
    EXPECT_EQ(f.payload, w.payload);
  }
}

TEST(WSMessage, CallsCheckTheirArgumentsAndState) {
  CZBNetWebSocket idle;
  CZBString message;
  int type = 0;
  // An object that was never attached reports ZB_E_STATE from its sending, receiving and closing
  // calls, while a null socket is an argument error.
  EXPECT_EQ(idle.Attach(nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(idle.SendText("x", 1, 0), ZB_E_STATE);
  EXPECT_EQ(idle.SendPing(nullptr, 0, 0), ZB_E_STATE);
  EXPECT_EQ(idle.Flush(0), ZB_E_STATE);
  EXPECT_EQ(idle.RecvMessage(message, type, 0), ZB_E_STATE);
  EXPECT_EQ(idle.Close(1000, nullptr, 0), ZB_E_STATE);
  EXPECT_FALSE(idle.IsOpen());
  EXPECT_EQ(idle.GetMaxMessage(), ZB_WS_MAX_MESSAGE);
  // Message lengths are returned as int, with negative values for errors, so a limit above INT_MAX
  // could not be reported back.
  EXPECT_EQ(idle.SetMaxMessage(static_cast<size_t>(INT_MAX) + 1), ZB_E_INVALID_ARG);
  // A handshake that has not completed cannot carry messages.
  WSPtr unconnected = NewWS(true);
  EXPECT_EQ(idle.Attach(unconnected.get()), ZB_E_STATE);

  RawPeer pair;
  ASSERT_TRUE(pair.OpenServerSide());
  EXPECT_TRUE(pair.ws.IsOpen());
  // One object serves one connection at a time; attaching again, even to the same socket, is
  // refused while it is open.
  EXPECT_EQ(pair.ws.Attach(pair.Socket()), ZB_E_STATE);
  EXPECT_EQ(pair.Socket()->GetRef(), 2);  // ours and the message layer's
  // A control frame holds 125 bytes and the close code takes 2, which leaves 123 for the reason.
  // This one is a single byte too long.
  std::string longReason(124, 'r');
  // The calls run in order while the array is filled, before any result is checked. In the
  // overlong case, 0xC0 0xAF spells '/' in two bytes, which UTF-8 does not allow.
  struct Call {
    const char* note;
    int result;
  } calls[] = {
      {"type 0", pair.ws.SendMessage(0, "x", 1, 0)},
      {"type 8", pair.ws.SendMessage(8, "x", 1, 0)},
      {"null data with a length", pair.ws.SendBinary(nullptr, 1, 0)},
      {"text not UTF-8", pair.ws.SendText("\xff", 1, 0)},
      {"fragment not UTF-8", pair.ws.SendFragment(ZB_WS_TEXT, "\xc0\xaf", 2, false, 0)},
      {"fragment of type 3", pair.ws.SendFragment(3, "x", 1, true, 0)},
      {"ping over 125 bytes", pair.ws.SendPing(std::string(126, 'p').data(), 126, 0)},
      {"close code 1005 with a reason", pair.ws.Close(ZB_WS_CLOSE_NO_STATUS, "why", 0)},
      {"close code 1006", pair.ws.Close(ZB_WS_CLOSE_ABNORMAL, nullptr, 0)},
      {"close code 999", pair.ws.Close(999, nullptr, 0)},
      {"close code 2000", pair.ws.Close(2000, nullptr, 0)},
      {"close reason over 123 bytes", pair.ws.Close(1000, longReason.c_str(), 0)},
      {"close reason not UTF-8", pair.ws.Close(1000, "\xff", 0)},
  };
  for (const Call& c : calls) EXPECT_EQ(c.result, ZB_E_INVALID_ARG) << c.note;
  // A bad argument costs nothing but the call: the connection stays open, nothing is queued, and
  // the refused close calls have not begun a closing handshake.
  EXPECT_TRUE(pair.ws.IsOpen());
  EXPECT_EQ(pair.ws.GetPending(), 0u);
  EXPECT_EQ(LoopbackServer::RecvCount(pair.Peer(), 1, 100), "");  // nothing was sent
  // A null pointer is accepted when the length is 0, and a real frame with an empty payload goes
  // out.
  EXPECT_EQ(pair.ws.SendBinary(nullptr, 0, 1000), 0);
  PeerFrame empty = ReadFrame(pair.Peer());
  EXPECT_EQ(empty.b0, 0x82);
  EXPECT_EQ(empty.payload, "");
}

TEST(WSMessage, ClosingHandshakeWeStart) {
  RawPeer pair;
  ASSERT_TRUE(pair.OpenServerSide());
  EXPECT_EQ(pair.ws.Close(ZB_WS_CLOSE_GOING_AWAY, "bye", 0), ZB_E_TIMEOUT);
  EXPECT_FALSE(pair.ws.IsOpen());
  EXPECT_FALSE(pair.ws.IsClosed());
  EXPECT_EQ(pair.ws.SendText("x", 1, 0), ZB_E_STATE);
  PeerFrame close = ReadFrame(pair.Peer());
  ASSERT_TRUE(close.ok);
  EXPECT_EQ(close.b0, 0x88);
  EXPECT_EQ(close.Code(), 1001);
  EXPECT_EQ(close.payload.substr(2), "bye");
  // A message the peer sent before its answer is dropped, and a second call
  // does not send the close frame again.
  EXPECT_EQ(pair.ws.Close(ZB_WS_CLOSE_GOING_AWAY, "bye", 0), ZB_E_TIMEOUT);
  ASSERT_TRUE(pair.Send(WSFrame(0x81, "late", true) + WSFrame(0x88, WSCloseBody(1001), true)));
  EXPECT_EQ(pair.ws.Close(ZB_WS_CLOSE_GOING_AWAY, "bye", 5000), ZB_OK);
  EXPECT_TRUE(pair.ws.IsClosed());
  EXPECT_EQ(pair.ws.GetPeerCloseCode(), 1001);
  EXPECT_EQ(pair.ws.GetSentCloseCode(), 1001);
  EXPECT_EQ(pair.ws.GetSocket(), nullptr);
  EXPECT_EQ(pair.Socket()->GetRef(), 1);
  EXPECT_EQ(LoopbackServer::RecvCount(pair.Peer(), 1, 2000), "");
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(pair.Peer()));
  EXPECT_EQ(pair.ws.Close(1000, nullptr, 0), ZB_OK);  // over already
}

TEST(WSMessage, ClosingHandshakeThePeerStarts) {
  struct Row {
    const char* note;
    std::string body;
    int code;
    std::string reason;
  } rows[] = {
      {"code and reason", WSCloseBody(1008, "policy \xc3\xa9"), 1008, "policy \xc3\xa9"},
      {"no code", "", ZB_WS_CLOSE_NO_STATUS, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    RawPeer pair;
    ASSERT_TRUE(pair.OpenServerSide());
    ASSERT_TRUE(pair.Send(WSFrame(0x88, row.body, true)));
    CZBString message;
    int type = 0;
    EXPECT_EQ(pair.ws.RecvMessage(message, type, 5000), ZB_E_READ);
    EXPECT_EQ(pair.ws.GetPeerCloseCode(), row.code);
    EXPECT_EQ(pair.ws.GetPeerCloseReason(), row.reason);
    EXPECT_TRUE(pair.ws.IsClosed());
    // The answer carries the peer's code, or nothing when it had none.
    PeerFrame answer = ReadFrame(pair.Peer());
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.b0, 0x88);
    EXPECT_EQ(answer.payload, row.code == ZB_WS_CLOSE_NO_STATUS ? "" : WSCloseBody(row.code));
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(pair.Peer()));
    EXPECT_EQ(pair.ws.RecvMessage(message, type, 0), ZB_E_STATE);
  }
}

TEST(WSMessage, ConnectionCutWithoutCloseFrameIsAbnormal) {
  RawPeer pair;
  ASSERT_TRUE(pair.OpenServerSide());
  ASSERT_TRUE(pair.Send(WSFrame(0x81, "par", true).substr(0, 5)));
  pair.CutPeer();
  CZBString message;
  int type = 0;
  EXPECT_EQ(pair.ws.RecvMessage(message, type, 5000), ZB_E_READ);
  EXPECT_EQ(pair.ws.GetPeerCloseCode(), ZB_WS_CLOSE_ABNORMAL);
  EXPECT_TRUE(pair.ws.IsClosed());
}

TEST(WSMessage, OutputThatCannotDrainIsKeptWholeAndFirst) {
  RawPeer pair;
  ASSERT_TRUE(pair.OpenServerSide());
  // Small buffers on both ends (the peer's window still above one segment,
  // so the kernel does not stall the stream), far below the message.
  LoopbackServer::SetBuffers(pair.Peer(), 262144, 0);
  // Our send buffer is set to 64 KiB and the peer's receive buffer to 256 KiB, so the 8 MiB
  // message cannot be handed to the kernel in one go.
  LoopbackServer::SetBuffers(static_cast<int>(pair.Socket()->GetSocket()), 0, 65536);
  const std::string big = BinOf(8u << 20);
  // The peer reads nothing yet: the message is taken, most of it waits.
  ASSERT_EQ(pair.ws.SendBinary(big.data(), static_cast<unsigned int>(big.size()), 0),
            static_cast<int>(big.size()));
  // A full length from SendBinary means the message was accepted, not that it was written.
  // GetPending tells how much still waits, and the caller has to go on calling Flush.
  size_t pending = pair.ws.GetPending();
  EXPECT_GT(pending, 0u);
  // A later message is refused while that output waits, so a retry cannot
  // send it twice.
  EXPECT_EQ(pair.ws.SendText("next", 4, 0), ZB_E_TIMEOUT);
  // The refused call may have moved some of the old output along, but it must not have added its
  // own bytes.
  EXPECT_LE(pair.ws.GetPending(), pending);
  std::string got;
  // The count is made of a 10 byte header, the payload, and 6 bytes for the frame of "next". The
  // reader needs its own thread, because Flush can make progress only while the peer reads.
  std::thread reader([&] { got = LoopbackServer::RecvCount(pair.Peer(), 10 + big.size() + 6, 10000); });
  int r = ZB_E_TIMEOUT;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r == ZB_E_TIMEOUT && std::chrono::steady_clock::now() < end) r = pair.ws.Flush(200);
  EXPECT_EQ(r, ZB_OK);
  EXPECT_EQ(pair.ws.GetPending(), 0u);
  // With nothing pending the same message is now taken, and the peer must find it once, right
  // after the large one.
  EXPECT_EQ(pair.ws.SendText("next", 4, 5000), 4);
  reader.join();
  ASSERT_EQ(got.size(), 10 + big.size() + 6);
  // The length 8388608 is 0x800000, written as 00 00 00 00 00 80 00 00. The string is given its
  // size of 10 because the zeros would end it early.
  EXPECT_EQ(got.substr(0, 10), std::string("\x82\x7f\0\0\0\0\0\x80\0\0", 10));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB of bytes twice.
  EXPECT_TRUE(got.compare(10, big.size(), big) == 0);
  EXPECT_EQ(got.substr(10 + big.size()), "\x81\x04next");
}

// ---- Python's websockets as the peer ----

TEST(WSMessagePython, ServerSideEchoesEverySizeFragmentsAndPings) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  LoopbackServer server;
  ChildProcess python;
  ASSERT_TRUE(
      python.Start({kPython, "-c", kPythonClient, WSUrl("ws", "127.0.0.1", server.Port(), "/echo"), "full"}));
  WSPtr socket = AcceptUpgraded(server);
  ASSERT_TRUE(socket) << python.Output();
  CZBNetWebSocket ws;
  ASSERT_EQ(ws.Attach(socket.get()), ZB_OK);
  socket.reset();  // the message layer keeps its own reference
  EXPECT_EQ(Echo(ws), ZB_E_READ) << python.Output();
  EXPECT_EQ(python.Wait(20000), 0) << python.Output();
  for (size_t n : kSizes)
    EXPECT_NE(python.Output().find("SIZE " + std::to_string(n) + " OK"), std::string::npos);
  EXPECT_NE(python.Output().find("FRAGMENTS OK"), std::string::npos) << python.Output();
  EXPECT_NE(python.Output().find("PONG OK"), std::string::npos) << python.Output();
  EXPECT_NE(python.Output().find("CLOSED 1000 \n"), std::string::npos) << python.Output();
  EXPECT_EQ(ws.GetPongCount(), 1u);
  EXPECT_EQ(ws.GetPeerCloseCode(), 1000);
  EXPECT_STREQ(ws.GetPeerCloseReason(), "done");
}

// Codes that may travel in a close frame, including 3000 and 4999, the two ends of the range left
// to libraries and applications. 1005 and 1006 cannot be here, since Close refuses them.
const int kCloseCodes[] = {1000, 1001, 1003, 1007, 1008, 1009, 1011, 3000, 4999};

TEST(WSMessagePython, ServerSideCloseCodesEitherWay) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  for (int code : kCloseCodes) {
    for (bool pythonCloses : {true, false}) {
      SCOPED_TRACE(std::to_string(code) + (pythonCloses ? " from Python" : " from us"));
      LoopbackServer server;
      ChildProcess python;
      std::string url = WSUrl("ws", "127.0.0.1", server.Port(), "/");
      std::string reason = "reason " + std::to_string(code);
      ASSERT_TRUE(pythonCloses ? python.Start({kPython, "-c", kPythonClient, url, "close",
                                               std::to_string(code), reason})
                               : python.Start({kPython, "-c", kPythonClient, url, "wait"}));
      WSPtr socket = AcceptUpgraded(server);
      ASSERT_TRUE(socket) << python.Output();
      CZBNetWebSocket ws;
      ASSERT_EQ(ws.Attach(socket.get()), ZB_OK);
      if (pythonCloses) {
        EXPECT_EQ(Echo(ws), ZB_E_READ);
        EXPECT_EQ(ws.GetPeerCloseCode(), code);
        EXPECT_EQ(ws.GetPeerCloseReason(), reason);
        EXPECT_EQ(ws.GetSentCloseCode(), code);
        EXPECT_EQ(python.Wait(20000), 0) << python.Output();
        EXPECT_NE(python.Output().find("CLOSED " + std::to_string(code) + " \n"), std::string::npos)
            << python.Output();
      } else {
        EXPECT_EQ(ws.Close(code, "from server", 10000), ZB_OK);
        EXPECT_EQ(ws.GetPeerCloseCode(), code);  // Python answers with ours
        EXPECT_EQ(python.Wait(20000), 0) << python.Output();
        EXPECT_NE(python.Output().find("CLOSED " + std::to_string(code) + " from server\n"),
                  std::string::npos)
            << python.Output();
      }
      EXPECT_TRUE(ws.IsClosed());
    }
  }
}

TEST(WSMessagePython, OversizedMessageFromPythonCloses1009) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  LoopbackServer server;
  ChildProcess python;
  ASSERT_TRUE(python.Start(
      {kPython, "-c", kPythonClient, WSUrl("ws", "127.0.0.1", server.Port(), "/"), "big", "70000"}));
  WSPtr socket = AcceptUpgraded(server);
  ASSERT_TRUE(socket) << python.Output();
  CZBNetWebSocket ws;
  ASSERT_EQ(ws.SetMaxMessage(65536), ZB_OK);
  ASSERT_EQ(ws.Attach(socket.get()), ZB_OK);
  CZBString message;
  int type = 0;
  EXPECT_EQ(ws.RecvMessage(message, type, 10000), ZB_E_NO_ROOM);
  EXPECT_EQ(ws.GetSentCloseCode(), ZB_WS_CLOSE_TOO_BIG);
  EXPECT_EQ(python.Wait(20000), 0) << python.Output();
  EXPECT_NE(python.Output().find("CLOSED 1009"), std::string::npos) << python.Output();
}

// A WebSocket handed over by the HTTP server, as a host gets it.
class HostServer : public IZBNETHTTPServer {
 public:
  // Delete runs here while the lock, the condition and ws still exist, since members are destroyed
  // after the destructor's body.
  ~HostServer() override { Delete(); }
  int OnWEBSRequest(IZBNETHTTPSession*, IZBHTTPSocket* socket) override {
    std::lock_guard<std::mutex> guard(m_lock);
    // The upgrade has to be answered first, because Attach refuses a handshake that is not
    // complete. A failure of either step is kept for WaitAttached, while the callback itself
    // returns ZB_OK.
    m_result = socket->Accept(200, nullptr, nullptr, 1000) > 0 ? ws.Attach(socket) : ZB_E_FAILED;
    m_called = true;
    m_cv.notify_all();
    return ZB_OK;
  }
  // The OnWEBSRequest result, once it ran within timeoutMs; ZB_E_TIMEOUT.
  int WaitAttached(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The flag in the predicate covers the case where the request came before the test began to
    // wait; a bare wait would miss that notification.
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_called; }))
      return ZB_E_TIMEOUT;
    return m_result;
  }

  // The hand-over goes through m_lock: the test may touch it once WaitAttached has returned ZB_OK,
  // and not before.
  CZBNetWebSocket ws;  // used by the request thread, then by the test's

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_called = false;
  int m_result = ZB_E_FAILED;
};

TEST(WSMessagePython, HostUsesTheSocketFromOnWEBSRequest) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  const unsigned short port = FreePort();
  DebugCatcher lines;
  HostServer server;
  ASSERT_EQ(server.Create(1, 0, 0), ZB_OK);
  ASSERT_EQ(server.HTTPStart(port, ZB_AF_INET, false, 0), ZB_OK);
  ASSERT_TRUE(lines.WaitFor("INETHTTPServer(IPv4:" + std::to_string(port) + ")---->Listen OK.", 10000))
      << lines.Text();
  ChildProcess python;
  ASSERT_TRUE(python.Start(
      {kPython, "-c", kPythonClient, WSUrl("ws", "127.0.0.1", port, "/host"), "close", "1000", "host done"}));
  ASSERT_EQ(server.WaitAttached(20000), ZB_OK) << python.Output();
  EXPECT_EQ(Echo(server.ws), ZB_E_READ);
  EXPECT_EQ(server.ws.GetPeerCloseCode(), 1000);
  EXPECT_STREQ(server.ws.GetPeerCloseReason(), "host done");
  EXPECT_EQ(python.Wait(20000), 0) << python.Output();
  EXPECT_NE(python.Output().find("CLOSED 1000"), std::string::npos) << python.Output();
}

// Our client side against Python's server.
class PythonServer : public ::testing::Test {
 protected:
  void Start(bool tls = false) {
    ASSERT_TRUE(tls ? m_python.Start({kPython, "-c", kPythonServer, CA().ServerCert(), CA().ServerKey()})
                    : m_python.Start({kPython, "-c", kPythonServer}));
    // The script lets the system choose the port and prints it. No line within 15 seconds should
    // fail the check below, as atoi gives 0 for text without a number.
    m_port = std::atoi(m_python.WaitLine("PORT ", 15000).c_str());
    ASSERT_GT(m_port, 0) << m_python.Output();
    // Kept for Open, which picks the scheme and the host name by it.
    m_tls = tls;
  }
  void TearDown() override {
    // The script waits for the end of its input, so closing it is the signal to stop. Waiting
    // first would use up the whole 10 seconds.
    m_python.CloseInput();
    m_python.Wait(10000);
  }
  static const TestCA& CA() {
    // Made at the first call and shared by later tests in the process. A plain Start does not
    // evaluate the TLS branch, so it does not create the certificates.
    static TestCA ca;
    return ca;
  }

  // A connected client on path, attached to ws.
  void Open(CZBNetWebSocket& ws, const std::string& path) {
    WSPtr socket = NewWS(true);
    std::string url = WSUrl(m_tls ? "wss" : "ws", m_tls ? "localhost" : "127.0.0.1",
                            static_cast<unsigned short>(m_port), path);
    ASSERT_EQ(socket->Connect(url.c_str(), nullptr, nullptr, 10000), ZB_OK) << m_python.Output();
    ASSERT_EQ(ws.Attach(socket.get()), ZB_OK);
  }

  void EchoEverySize(CZBNetWebSocket& ws) {
    CZBString message;
    int type = 0;
    for (size_t n : kSizes) {
      for (int kind : {ZB_WS_TEXT, ZB_WS_BINARY}) {
        SCOPED_TRACE(std::to_string(n) + (kind == ZB_WS_TEXT ? " text" : " binary"));
        std::string payload = kind == ZB_WS_TEXT ? TextOf(n) : BinOf(n);
        ASSERT_EQ(ws.SendMessage(kind, payload.data(), static_cast<unsigned int>(n), 10000),
                  static_cast<int>(n));
        ASSERT_EQ(ws.RecvMessage(message, type, 20000), static_cast<int>(n)) << m_python.Output();
        EXPECT_EQ(type, kind);
        EXPECT_TRUE(WSText(message) == payload);
      }
    }
  }

  ChildProcess m_python;
  int m_port = 0;
  bool m_tls = false;
};

TEST_F(PythonServer, ClientEchoesEverySizeFragmentsAndPings) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  Start();
  CZBNetWebSocket ws;
  Open(ws, "/echo");
  EchoEverySize(ws);
  CZBString message;
  int type = 0;
  // Our fragments, a character split between two, come back joined.
  ASSERT_EQ(ws.SendFragment(ZB_WS_TEXT, "frag-one tw\xc3", 12, false, 1000), 12);
  ASSERT_EQ(ws.SendFragment(ZB_WS_TEXT, "\xa9", 1, false, 1000), 1);
  ASSERT_EQ(ws.SendFragment(ZB_WS_TEXT, " end", 4, true, 1000), 4);
  EXPECT_EQ(ws.RecvMessage(message, type, 10000), 17);
  EXPECT_EQ(WSText(message), "frag-one tw\xc3\xa9 end");
  // Our ping: Python's pong is counted while the next message is read.
  ASSERT_EQ(ws.SendPing("cping", 5, 1000), 5);
  ASSERT_EQ(ws.SendText("after ping", 10, 1000), 10);
  EXPECT_EQ(ws.RecvMessage(message, type, 10000), 10);
  EXPECT_EQ(ws.GetPongCount(), 1u);
  EXPECT_EQ(ws.Close(ZB_WS_CLOSE_NORMAL, "client bye", 10000), ZB_OK);
  EXPECT_TRUE(m_python.WaitOutput("SERVERGOT 1000 client bye", 10000)) << m_python.Output();

  // Python's fragmented messages, joined.
  CZBNetWebSocket frag;
  Open(frag, "/fragments");
  ASSERT_EQ(frag.SendText("go", 2, 1000), 2);
  EXPECT_EQ(frag.RecvMessage(message, type, 10000), 14);
  EXPECT_EQ(type, ZB_WS_TEXT);
  EXPECT_EQ(WSText(message), "one tw\xc3\xa9 three");
  EXPECT_EQ(frag.RecvMessage(message, type, 10000), 3);
  EXPECT_EQ(type, ZB_WS_BINARY);
  EXPECT_EQ(WSText(message), "\x01\x02\x03");
  EXPECT_EQ(frag.Close(ZB_WS_CLOSE_NORMAL, nullptr, 10000), ZB_OK);

  // Python's ping is answered while we wait for a message.
  CZBNetWebSocket ping;
  Open(ping, "/ping");
  ASSERT_EQ(ping.SendText("go", 2, 1000), 2);
  EXPECT_EQ(ping.RecvMessage(message, type, 15000), 6) << m_python.Output();
  EXPECT_EQ(WSText(message), "PONGED");
  EXPECT_EQ(ping.Close(ZB_WS_CLOSE_NORMAL, nullptr, 10000), ZB_OK);
}

TEST_F(PythonServer, ClientCloseCodesEitherWay) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  Start();
  for (int code : kCloseCodes) {
    SCOPED_TRACE(code);
    CZBString message;
    int type = 0;
    CZBNetWebSocket ours;
    Open(ours, "/echo");
    ASSERT_EQ(ours.SendText("hi", 2, 1000), 2);
    ASSERT_EQ(ours.RecvMessage(message, type, 10000), 2);
    EXPECT_EQ(ours.Close(code, "client bye", 10000), ZB_OK);
    // Python repeats our code in its answer, and Close returns after that answer has been read.
    EXPECT_EQ(ours.GetPeerCloseCode(), code);
    // The code differs in each round, so a line printed in an earlier round cannot satisfy this
    // wait.
    EXPECT_TRUE(m_python.WaitOutput("SERVERGOT " + std::to_string(code) + " client bye\n", 10000))
        << m_python.Output();

    CZBNetWebSocket theirs;
    // The number in the path is the code Python will close with. It does so after the first
    // message, which is why "hi" is sent.
    Open(theirs, "/close/" + std::to_string(code));
    ASSERT_EQ(theirs.SendText("hi", 2, 1000), 2);
    EXPECT_EQ(theirs.RecvMessage(message, type, 10000), ZB_E_READ);
    EXPECT_EQ(theirs.GetPeerCloseCode(), code);
    EXPECT_STREQ(theirs.GetPeerCloseReason(), "server bye");
    EXPECT_EQ(theirs.GetSentCloseCode(), code);
    // The script prints the frame it got from us, a code without a reason, so a space and the line
    // end follow the number.
    EXPECT_TRUE(m_python.WaitOutput("SERVERGOT " + std::to_string(code) + " \n", 10000)) << m_python.Output();
  }
}

TEST_F(PythonServer, SecureClientEchoesEverySize) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  ASSERT_TRUE(CA().IsReady());
  // Has to be set before Open, because the client checks the server's certificate during connect
  // and the test's own CA is not known otherwise.
  DEDOVIzerSetSSLTrust(CA().CAFile().c_str(), nullptr);
  Start(true);
  CZBNetWebSocket ws;
  Open(ws, "/echo");
  EchoEverySize(ws);
  // Both close frames also pass through TLS, so the handshake is covered there as well as the
  // data.
  EXPECT_EQ(ws.Close(ZB_WS_CLOSE_NORMAL, "tls bye", 10000), ZB_OK);
  EXPECT_TRUE(m_python.WaitOutput("SERVERGOT 1000 tls bye", 10000)) << m_python.Output();
  // The trust setting belongs to no object here, so it is put back for the tests that run after
  // this one.
  DEDOVIzerSetSSLTrust(nullptr, nullptr);
}

}  // namespace
