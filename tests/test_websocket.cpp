// WebSocket opening handshake on both sides: the accept value, Python's
// websockets package as the peer of our server side and of our client side
// (plain and TLS), refusals, and odd answers from a scripted peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "DEDovIzerSSL.h"
#include "DebugCatcher.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPCommand.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBHTTPCommand.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBString.h"
#include "TestCA.h"
#include "WEBSocket.h"
#include "WSTestPeer.h"

namespace {

// Connects to argv[1], sends "hello", prints what comes back, closes.
const char kPythonClient[] = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=10, close_timeout=5, compression=None) as ws:
        await ws.send("hello")
        print("GOT", await asyncio.wait_for(ws.recv(), 10), flush=True)
asyncio.run(main())
)";

// Serves on 127.0.0.1 (TLS with argv[1], argv[2] when given), prints the
// port, answers each message m with "echo:" + m, and ends with its stdin.
const char kPythonServer[] = R"(
import asyncio, ssl, sys, websockets
async def handler(ws, path=None):
    async for message in ws:
        await ws.send("echo:" + message)
async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, compression=None)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()
asyncio.run(main())
)";

// Constructed on the first call, so tests that use no TLS certificate do not need it.
const TestCA& CA() {
  static TestCA ca;
  return ca;
}

// Reads exactly n bytes through sock within 5 s; fewer on failure.
std::string ReadExactly(IZBHTTPSocket* sock, size_t n) {
  // The caller compares the size or the content, since a timeout and a failed read both show only
  // as a short string.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    // Asking for no more than is missing leaves the bytes of a following frame in the socket for
    // the next call.
    int r = sock->Recv(buf, static_cast<unsigned int>(std::min(sizeof buf, n - got.size())), 200);
    if (r < 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::string Unmask(const std::string& frame) {
  // Expects a masked frame with a 2-byte header: the mask is in bytes 2 to 5 and the payload
  // starts at byte 6. That layout holds for payloads up to 125 bytes; a frame too short for the
  // mask gives an empty string.
  if (frame.size() < 6) return std::string();
  std::string out;
  // The mask repeats every 4 bytes: frame[6] is combined with frame[2], frame[9] with frame[5],
  // and frame[10] with frame[2] again.
  for (size_t i = 6; i < frame.size(); ++i) out += static_cast<char>(frame[i] ^ frame[2 + (i - 6) % 4]);
  return out;
}

// Reads a request head through sock into request; true when complete.
bool ReadRequest(IZBHTTPSocket* sock, IZBNETHTTPCommand* request) {
  // Reads and parses in turns. ParseRequest returns 0 while the head is incomplete, which keeps
  // the loop going; a positive result ends it with true and a negative one with false.
  CZBString buf;
  buf.Init(8192);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (sock->Recv(buf, 200) < 0) return false;
    int r = request->ParseRequest(buf.GetData(), static_cast<int>(buf.GetLength()));
    if (r != 0) return r > 0;
  }
  return false;
}

// A failure turns into an empty string, which equals no real accept value and so fails the
// comparison or the handshake that uses it.
std::string AcceptValue(const std::string& key) {
  CZBString v;
  return IWEBSocket::MakeAcceptValue(key.c_str(), v) == ZB_OK ? std::string(v.GetData()) : std::string();
}

// The Sec-WebSocket-Key value of a request text.
std::string KeyOf(const std::string& request) {
  // The search is case-sensitive and expects one space after the colon, which is how our client
  // writes the line. A value without a line end runs to the end of the text.
  const std::string label = "Sec-WebSocket-Key: ";
  size_t at = request.find(label);
  if (at == std::string::npos) return std::string();
  at += label.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

// The key and its accept value are the worked pair of RFC 6455, so the result is checked against
// an outside source and not against our own code.
TEST(WEBSocket, AcceptValueOfTheWorkedExample) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  CZBString out;
  EXPECT_EQ(IWEBSocket::MakeAcceptValue(nullptr, out), ZB_E_INVALID_ARG);
}

// The rows share one transport: a refused upgrade has to leave it usable for the next row, and
// only the last row is accepted. A missing version line is reported as version 0.
TEST(WEBSocket, AcceptUpgradeChecksVersionAndKey) {
  struct Row {
    const char* note;
    const char* lines;
    int expected;
    const char* message;
  } rows[] = {
      {"version 8", "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n",
       ZB_E_UNSUPPORTED, "Invalid WEBSocket Version( version = 8)"},
      {"no version", "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n", ZB_E_UNSUPPORTED,
       "Invalid WEBSocket Version( version = 0)"},
      {"no key", "Sec-WebSocket-Version: 13\r\n", ZB_E_UNSUPPORTED, "Invalid WEBSocket Key."},
      {"valid", "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n", ZB_OK,
       "Accept a new websocket(/chat?room=1)"},
  };
  LoopbackServer server;
  ScopedFd peer(LoopbackServer::ConnectTo(server.Port()));
  SocketPtr transport = AcceptPlain(server);
  ASSERT_TRUE(transport);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    IZBNETHTTPCommand request;
    std::string text =
        std::string("GET /chat?room=1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n") + row.lines + "\r\n";
    ASSERT_GT(request.ParseRequest(text.data(), static_cast<int>(text.size())), 0);
    DebugCatcher lines;
    // A new WebSocket for each row; it is released at the end of the row and gives back any
    // reference to the transport it took.
    WSPtr ws = NewWS(false);
    EXPECT_EQ(ws->AcceptUpgrade(transport.get(), &request), row.expected);
    EXPECT_TRUE(lines.Contains(row.message)) << lines.Text();
    if (row.expected != ZB_OK) {
      EXPECT_EQ(ws->GetSocket(), INVALID_SOCKET);
      continue;
    }
    // One reference is the test's and the other the WebSocket's, which lets a caller drop its own
    // after the upgrade.
    EXPECT_EQ(transport->GetRef(), 2);
    // The URL is made from the connection's own address and port and the request's path; the
    // request's "Host: x" does not appear in it.
    EXPECT_EQ(std::string(ws->GetUrl().GetUrl()), WSUrl("ws", "127.0.0.1", server.Port(), "/chat?room=1"));
    EXPECT_EQ(ws->AcceptUpgrade(transport.get(), &request), ZB_E_STATE);
    // AcceptUpgrade only checks the request and takes the transport. The socket counts as
    // connected after Accept has written the answer, and until then Recv gives ZB_E_STATE.
    EXPECT_FALSE(ws->IsConnect());
    char buf[8];
    EXPECT_EQ(ws->Recv(buf, sizeof buf, 0), ZB_E_STATE);
  }
  // The accepted WebSocket is gone with its row, so the test's reference is the last one.
  EXPECT_EQ(transport->GetRef(), 1);
  WSPtr client = NewWS(true);
  IZBNETHTTPCommand request;
  // The request is empty here: the client role alone is reason enough to refuse.
  EXPECT_EQ(client->AcceptUpgrade(transport.get(), &request), ZB_E_STATE);
}

// The order on the server side is: accept the transport, read the request, AcceptUpgrade, then
// Accept to write the answer. After that the caller builds and reads the frames itself, as Send
// and Recv pass raw bytes.
TEST(WEBSocket, ServerSideHandshakeWithPythonClient) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  LoopbackServer server;
  ChildProcess python;
  ASSERT_TRUE(python.Start({kPython, "-c", kPythonClient, WSUrl("ws", "127.0.0.1", server.Port(), "/live")}));
  SocketPtr transport = AcceptPlain(server);
  ASSERT_TRUE(transport) << python.Output();
  IZBNETHTTPCommand request;
  ASSERT_TRUE(ReadRequest(transport.get(), &request));
  ASSERT_TRUE(request.IsWEBSocket());

  WSPtr ws = NewWS(false);
  ASSERT_EQ(ws->AcceptUpgrade(transport.get(), &request), ZB_OK);
  transport.reset();  // the WebSocket holds its own reference
  // The 200 means "accept". The Python client goes on only after a 101 answer, so that is what has
  // to reach it. The result is the number of bytes written.
  EXPECT_GT(ws->Accept(200, "X-Test: yes\r\n", nullptr, 2000), 0);
  EXPECT_TRUE(ws->IsConnect());

  // Frames pass unchanged: the client's masked text frame, then ours.
  std::string frame = ReadExactly(ws.get(), 11);
  // 11 is a 2-byte header, a 4-byte mask and the 5 letters of "hello".
  ASSERT_EQ(frame.size(), 11u) << python.Output();
  // 0x81 is the final-fragment bit with the text opcode 1; the 0x85 below is the mask bit with
  // length 5.
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x85);
  EXPECT_EQ(Unmask(frame), "hello");
  CZBString reply;
  // A server's frame carries no mask, so 2 header bytes and 5 letters make 7.
  reply.AppendDAT("\x81\x05world", 7);
  EXPECT_EQ(ws->Send(reply, 2000), 7);
  EXPECT_TRUE(python.WaitOutput("GOT world", 10000)) << python.Output();
  // Its close frame, answered with ours.
  std::string close = ReadExactly(ws.get(), 8);
  // A masked close frame with a status code: 2 header bytes, 4 of mask and 2 of code.
  ASSERT_EQ(close.size(), 8u) << python.Output();
  EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
  // The payload 0x03 0xe8 is 1000, the code for a normal close.
  EXPECT_EQ(ws->Send("\x88\x02\x03\xe8", 4, 2000), 4);
  // ws stays in scope during the wait below, so it has to be closed explicitly; otherwise the
  // client could sit out its close_timeout of 5 s.
  ws->Close();  // the server ends the TCP connection first
  EXPECT_EQ(python.Wait(10000), 0) << python.Output();
}

// Accept with a status other than success answers the request as a plain HTTP refusal. The
// WebSocket keeps its transport for the write but does not become connected.
TEST(WEBSocket, RefusalWritesStatusAndStaysUnconnected) {
  LoopbackServer server;
  ScopedFd peer(LoopbackServer::ConnectTo(server.Port()));
  SocketPtr transport = AcceptPlain(server);
  IZBNETHTTPCommand request;
  std::string text =
      "GET /x HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "a2V5a2V5a2V5a2V5a2V5aw==\r\n\r\n";
  ASSERT_GT(request.ParseRequest(text.data(), static_cast<int>(text.size())), 0);
  WSPtr ws = NewWS(false);
  EXPECT_EQ(ws->Accept(200, nullptr, nullptr, 100), ZB_E_STATE);  // no transport yet
  ASSERT_EQ(ws->AcceptUpgrade(transport.get(), &request), ZB_OK);
  // The status text comes from the same table the server uses, and the extra lines bring their own
  // line end, so a single empty line closes the head.
  std::string expected =
      std::string("HTTP/1.1 404 ") + CZBHTTPCommand::GetError(404) + "\r\nX-Why: no\r\n\r\n";
  EXPECT_EQ(ws->Accept(404, "X-Why: no\r\n", nullptr, 1000), static_cast<int>(expected.size()));
  EXPECT_EQ(LoopbackServer::RecvCount(peer.Get(), expected.size()), expected);
  EXPECT_FALSE(ws->IsConnect());
  CZBString data;
  data.Init(16);
  EXPECT_EQ(ws->Recv(data, 0), ZB_E_STATE);
  // Before the handshake is complete Send returns 0 where Recv returns ZB_E_STATE, so callers
  // cannot test both in the same way.
  EXPECT_EQ(ws->Send("x", 1, 0), 0);
}

// Our client connects by URL to a real server, sends one frame and compares the echo byte for
// byte.
TEST(WEBSocket, ClientSideHandshakeWithPythonServer) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  ChildProcess python;
  ASSERT_TRUE(python.Start({kPython, "-c", kPythonServer}));
  int port = std::atoi(python.WaitLine("PORT ", 10000).c_str());
  ASSERT_GT(port, 0) << python.Output();
  WSPtr ws = NewWS(true);
  ASSERT_EQ(ws->Connect(WSUrl("ws", "127.0.0.1", static_cast<unsigned short>(port), "/echo").c_str(), "u",
                        "p", 5000),
            ZB_OK)
      << python.Output();
  EXPECT_TRUE(ws->IsConnect());
  EXPECT_FALSE(ws->IsSSL());
  // A connected socket refuses a second Connect; the echo below shows that the first connection
  // still works.
  EXPECT_EQ(ws->Connect("ws://127.0.0.1:1/", nullptr, nullptr, 100), ZB_E_STATE);
  std::string frame = WSFrame(0x81, "hi");
  EXPECT_EQ(ws->Send(frame.data(), static_cast<unsigned int>(frame.size()), 2000),
            static_cast<int>(frame.size()));
  // The answer is an unmasked frame: 2 header bytes, then "echo:hi" with 7 characters, 9 in all.
  EXPECT_EQ(ReadExactly(ws.get(), 9), std::string("\x81\x07", 2) + "echo:hi");
  // The Python server runs until the end of its input, so this lets the process finish.
  python.CloseInput();
}

// The trusted CA is the same for both rows and only the certificate differs, so a refusal comes
// from the name in the URL.
TEST(WEBSocket, SecureClientChecksTheUrlHostNameOfAPythonServer) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  struct Row {
    const char* note;
    std::string cert, key;
    int expected;
  } rows[] = {
      {"certificate for localhost", CA().ServerCert(), CA().ServerKey(), ZB_OK},
      {"certificate for another name", CA().WrongNameCert(), CA().WrongNameKey(), ZB_E_FAILED},
  };
  ASSERT_TRUE(CA().IsReady());
  // Process-wide and therefore reset after the loop, so that later tests get the default trust
  // back.
  DEDOVIzerSetSSLTrust(CA().CAFile().c_str(), nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    ChildProcess python;
    ASSERT_TRUE(python.Start({kPython, "-c", kPythonServer, row.cert, row.key}));
    int port = std::atoi(python.WaitLine("PORT ", 10000).c_str());
    ASSERT_GT(port, 0) << python.Output();
    WSPtr ws = NewWS(true);
    // The name localhost comes from the URL alone; the test makes no separate call to set it for
    // the certificate check.
    int r = ws->Connect(WSUrl("wss", "localhost", static_cast<unsigned short>(port), "/").c_str(), nullptr,
                        nullptr, 5000);
    EXPECT_EQ(r, row.expected) << python.Output();
    if (r == ZB_OK) {
      std::string frame = WSFrame(0x81, "tls");
      EXPECT_EQ(ws->Send(frame.data(), static_cast<unsigned int>(frame.size()), 2000),
                static_cast<int>(frame.size()));
      // 2 header bytes and the 8 characters of "echo:tls".
      EXPECT_EQ(ReadExactly(ws.get(), 10), std::string("\x81\x08", 2) + "echo:tls");
    } else {
      EXPECT_EQ(ws->GetSocket(), INVALID_SOCKET);
    }
    python.CloseInput();
  }
  DEDOVIzerSetSSLTrust(nullptr, nullptr);
}

// One socket goes through all the refusals, so each of them has to leave it ready for another
// attempt. A URL that parses but has the wrong scheme gives ZB_E_UNSUPPORTED, text that is no URL
// ZB_E_BAD_ADDRESS.
TEST(WEBSocket, ClientConnectRefusesBadUrls) {
  WSPtr ws = NewWS(true);
  EXPECT_EQ(ws->Connect("http://127.0.0.1:80/", nullptr, nullptr, 100), ZB_E_UNSUPPORTED);
  EXPECT_EQ(ws->Connect("not a url", nullptr, nullptr, 100), ZB_E_BAD_ADDRESS);
  EXPECT_EQ(ws->Connect(nullptr, nullptr, nullptr, 100), ZB_E_BAD_ADDRESS);
  CZBSocketAddress a, b;
  // The calls with bare addresses or a bare handle are not available on a WebSocket: a client
  // needs a URL and a server goes through AcceptUpgrade.
  EXPECT_EQ(ws->Connect(a, b, 100), ZB_E_UNSUPPORTED);
  EXPECT_EQ(ws->Accept(0ULL, 100), ZB_E_UNSUPPORTED);
  const unsigned short closedPort = FreePort();  // nothing listens there
  EXPECT_EQ(ws->Connect(WSUrl("ws", "127.0.0.1", closedPort, "/").c_str(), nullptr, nullptr, 1000),
            ZB_E_FAILED);
  EXPECT_EQ(ws->GetSocket(), INVALID_SOCKET);
  WSPtr server = NewWS(false);
  EXPECT_EQ(server->Connect("ws://127.0.0.1:80/", nullptr, nullptr, 100), ZB_E_STATE);
}

// A scripted server: the client's request is read, then answer is written
// ("{ACCEPT}" replaced by the right value), whole or byte by byte.
class ScriptedPeer : public ::testing::Test {
 protected:
  // One thread plays both sides, so the client uses zero timeouts and is driven step by step. The
  // fixture ends with the request read and no answer sent.
  void SetUp() override {
    ASSERT_TRUE(m_server.IsOpen());
    m_ws = NewWS(true);
    // With a zero timeout the connection may be complete already or still under way, so both codes
    // are fine.
    int r = m_ws->Connect(WSUrl("ws", "127.0.0.1", m_server.Port(), "/path?q=1").c_str(), "user", "pw", 0);
    ASSERT_TRUE(r == ZB_OK || r == ZB_E_PENDING) << r;
    m_peer.Reset(m_server.Accept(5000));
    ASSERT_TRUE(m_peer.IsValid());
    char buf[8];
    EXPECT_EQ(m_ws->Recv(buf, sizeof buf, 0), ZB_E_STATE);
    // The request has to be out after this step, as the next line reads it from the peer. ZB_OK
    // here does not mean connected.
    EXPECT_EQ(m_ws->WaitConnect(0), ZB_OK);
    m_request = LoopbackServer::RecvUntil(m_peer.Get(), "\r\n\r\n");
  }

  // The accept value depends on the random key of this connection's request, so it is filled in at
  // run time. The 8 is the length of "{ACCEPT}"; text without the mark is returned unchanged.
  std::string Answer(std::string text) const {
    size_t at = text.find("{ACCEPT}");
    if (at != std::string::npos) text.replace(at, 8, AcceptValue(KeyOf(m_request)));
    return text;
  }

  LoopbackServer m_server;
  ScopedFd m_peer;
  WSPtr m_ws;
  // Kept for the key in it, which Answer needs, and for the checks of the request lines.
  std::string m_request;
};

const char kGood[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: {ACCEPT}\r\n\r\n";

TEST_F(ScriptedPeer, RequestCarriesTheHandshakeLines) {
  // rfind with position 0 can match only at the start, so this checks that the request begins with
  // the line.
  EXPECT_EQ(m_request.rfind("GET /path?q=1 HTTP/1.1\r\n", 0), 0u) << m_request;
  for (const char* line :
       {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n", "Sec-WebSocket-Version: 13\r\n"})
    EXPECT_NE(m_request.find(line), std::string::npos) << line;
  // The Host line names the port because it is not the default one. In the key check below, 16
  // bytes make 6 groups of 3, the last one padded, and 6 times 4 characters is 24.
  EXPECT_NE(m_request.find("Host: 127.0.0.1:" + std::to_string(m_server.Port()) + "\r\n"), std::string::npos);
  // A 16-byte nonce in Base64.
  EXPECT_EQ(KeyOf(m_request).size(), 24u);
}

// A refusal or a wrong accept value gives ZB_E_FAILED, text that is not HTTP gives ZB_E_BAD_DATA,
// and a close before any answer gives ZB_E_READ.
TEST_F(ScriptedPeer, AnswersThatCompleteOrFailTheHandshake) {
  struct Row {
    const char* note;
    std::string answer;
    bool bytewise;
    bool closeAfter;
    int expected;
  } rows[] = {
      {"101 with data behind it", std::string(kGood) + "EXTRA", false, false, ZB_OK},
      {"101 in single bytes", kGood, true, false, ZB_OK},
      {"403 refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, false, ZB_E_FAILED},
      {"wrong accept value",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\r\n\r\n", false,
       false, ZB_E_FAILED},
      {"garbage", "\x16\x03garbage\r\n\r\n", false, false, ZB_E_BAD_DATA},
      {"closed without an answer", "", false, true, ZB_E_READ},
  };
  // Only the first row may use this fixture's connection; later rows redo
  // the set-up.
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    // Makes a new client, accepts its connection in place of the old one and reads the new
    // request, whose key the next answer needs. The listener is kept.
    if (!first) SetUp();
    first = false;
    std::string answer = Answer(row.answer);
    if (row.bytewise) {
      // Stops before the last byte: after each earlier one the handshake has to be unfinished but
      // not failed. The last byte is then sent by the code shared with the other rows.
      for (size_t i = 0; i + 1 < answer.size(); ++i) {
        ASSERT_TRUE(LoopbackServer::SendAll(m_peer.Get(), answer.substr(i, 1)));
        ASSERT_EQ(m_ws->WaitConnect(0), ZB_OK);
        ASSERT_FALSE(m_ws->IsConnect()) << i;
      }
      answer = answer.substr(answer.size() - 1);
    }
    ASSERT_TRUE(answer.empty() || LoopbackServer::SendAll(m_peer.Get(), answer));
    if (row.closeAfter) m_peer.Reset();
    EXPECT_EQ(m_ws->WaitConnect(2000), row.expected);
    EXPECT_EQ(m_ws->IsConnect(), row.expected == ZB_OK);
    // Only these rows check that the socket is closed; for the other failures the code and
    // IsConnect() are compared.
    if (row.expected == ZB_E_FAILED) {
      EXPECT_EQ(m_ws->GetSocket(), INVALID_SOCKET);
    }
  }
}

// Bytes that arrive in the same read as the answer belong to the first frame. The WebSocket has to
// keep them and hand them out before it reads the transport again.
TEST_F(ScriptedPeer, BytesBehindTheAnswerComeFirst) {
  ASSERT_TRUE(LoopbackServer::SendAll(m_peer.Get(), Answer(kGood) + "EXTRA"));
  ASSERT_EQ(m_ws->WaitConnect(2000), ZB_OK);
  // Sent before any Recv, so data taken from the transport too early would show up ahead of
  // "EXTRA".
  ASSERT_TRUE(LoopbackServer::SendAll(m_peer.Get(), "LATER"));
  char buf[3];
  // The small buffer takes only part of the kept bytes, so the rest has to be kept for the next
  // call.
  EXPECT_EQ(m_ws->Recv(buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "EXT");
  CZBString rest;
  rest.Init(64);
  // Only the 2 kept bytes are returned, although "LATER" may already have arrived; kept and new
  // data are not joined in one call.
  EXPECT_EQ(m_ws->Recv(rest, 1000), 2);
  EXPECT_EQ(std::string(rest.GetData()), "RA");
  EXPECT_EQ(ReadExactly(m_ws.get(), 5), "LATER");
}

TEST_F(ScriptedPeer, UnfinishedHandshakeContinuesWithoutResendingTheRequest) {
  // In the plain client a wait that runs out gives ZB_OK and leaves the handshake open, so the
  // caller can wait again.
  EXPECT_EQ(m_ws->WaitConnect(200), ZB_OK);
  EXPECT_FALSE(m_ws->IsConnect());
  ASSERT_TRUE(LoopbackServer::SendAll(m_peer.Get(), Answer(kGood)));
  EXPECT_EQ(m_ws->WaitConnect(2000), ZB_OK);
  EXPECT_TRUE(m_ws->IsConnect());
  // Closing also ends the stream the peer reads, so a second request would be the only thing left
  // to find there.
  m_ws->Close();
  EXPECT_EQ(m_ws->GetSocket(), INVALID_SOCKET);
  // Everything the client wrote is one request.
  EXPECT_EQ(LoopbackServer::RecvCount(m_peer.Get(), 1, 1000), "");
}

// The TLS handshake is what stalls here, before any WebSocket request can be sent.
TEST(WEBSocket, SecureClientSurvivesTruncatedTLSRecord) {
  LoopbackServer server;
  WSPtr ws = NewWS(true);
  int r = ws->Connect(WSUrl("wss", "127.0.0.1", server.Port(), "/").c_str(), nullptr, nullptr, 0);
  ASSERT_TRUE(r == ZB_OK || r == ZB_E_PENDING) << r;
  ScopedFd peer(server.Accept(5000));
  ASSERT_TRUE(peer.IsValid());
  // A server hello record header announcing 512 bytes, then 10 of them.
  ASSERT_TRUE(
      LoopbackServer::SendAll(peer.Get(), std::string("\x16\x03\x03\x02\x00", 5) + std::string(10, 'x')));
  // Only 10 of the 512 announced bytes came, so the TLS layer keeps waiting. Unlike the plain
  // handshake, the wait then ends in ZB_E_TIMEOUT and the socket is closed.
  EXPECT_EQ(ws->WaitConnect(300), ZB_E_TIMEOUT);
  EXPECT_FALSE(ws->IsConnect());
  EXPECT_EQ(ws->GetSocket(), INVALID_SOCKET);
}

}  // namespace
