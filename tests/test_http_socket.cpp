// The plain TCP socket behind IZBHTTPSocket, on real loopback connections.
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DebugCatcher.h"
#include "IZBHTTPSocket.h"
#include "LoopbackServer.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBString.h"
#include "TestNet.h"

namespace {

// The pointer owns one reference, not the object itself: destroying it calls Release, and the
// socket goes away only when that was the last reference.
struct ReleaseSocket {
  void operator()(IZBHTTPSocket* s) const {
    if (s) s->Release();
  }
};
using SocketPtr = std::unique_ptr<IZBHTTPSocket, ReleaseSocket>;

SocketPtr Make(bool client) {
  return SocketPtr(IZBHTTPSocket::CreateObject("http", client));
}

// The period of 251 does not divide the usual power-of-two block sizes, so a lost or repeated
// block shifts the values: byte 4096 holds 80 (4096 - 16 * 251), not 0 again.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Every test must leave the descriptor count as it found it.
class HTTPSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { m_fds = LoopbackServer::FdCount(); }
  // TearDown runs after the test body's locals are destroyed, so every SocketPtr and ScopedFd in
  // it has already closed its descriptor when the counts are compared.
  void TearDown() override { EXPECT_EQ(LoopbackServer::FdCount(), m_fds) << "descriptor leak"; }

  // A client socket connected to server, and the accepted peer descriptor.
  SocketPtr ConnectClient(LoopbackServer& server, ScopedFd* peer) {
    // The checks here are EXPECT because ASSERT needs a function returning void. A caller that
    // depends on the connection has to check IsConnect itself.
    SocketPtr c = Make(true);
    EXPECT_EQ(c->Connect(server.Address().c_str(), nullptr, nullptr, 5000), ZB_OK);
    // Connecting before accepting works on one thread: the kernel finishes the handshake through
    // the listener's backlog.
    peer->Reset(server.Accept());
    EXPECT_TRUE(peer->IsValid());
    return c;
  }

 private:
  int m_fds = 0;
};

TEST_F(HTTPSocketTest, CreateObjectIgnoresCaseAndRejectsUnknownSchemes) {
  const struct {
    const char* scheme;
    bool client;
  } made[] = {{"http", true}, {"HTTP", false}, {"hTtP", true}};
  for (const auto& m : made) {
    SCOPED_TRACE(m.scheme);
    SocketPtr s(IZBHTTPSocket::CreateObject(m.scheme, m.client));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->IsClient(), m.client);
    EXPECT_FALSE(s->IsConnect());
    EXPECT_FALSE(s->IsSSL());
    EXPECT_EQ(s->GetSocket(), INVALID_SOCKET);
    // A new object starts with one reference, the one SocketPtr gives back.
    EXPECT_EQ(s->GetRef(), 1);
  }
  // The cast gives all list elements the type const char*; with a bare nullptr the list's element
  // type could not be deduced.
  for (const char* scheme : {static_cast<const char*>(nullptr), "", "ftp", "htt", "http "}) {
    SCOPED_TRACE(scheme ? scheme : "(null)");
    EXPECT_EQ(IZBHTTPSocket::CreateObject(scheme, true), nullptr);
  }
}

// Deriving from HTTPSocketTest keeps the descriptor check and ConnectClient for the runs with each
// address family.
class HTTPSocketFamilyTest : public HTTPSocketTest, public ::testing::WithParamInterface<int> {};

TEST_P(HTTPSocketFamilyTest, ConnectAcceptAndExchange) {
  LoopbackServer server(GetParam());
  ASSERT_TRUE(server.IsOpen());
  ScopedFd peer;
  SocketPtr client = ConnectClient(server, &peer);
  ASSERT_TRUE(client->IsConnect());
  EXPECT_EQ(client->WaitConnect(0), ZB_OK);

  SocketPtr srv = Make(false);
  ASSERT_EQ(srv->Accept(static_cast<unsigned long long>(peer.Get()), 100), ZB_OK);
  // Released only after Accept has succeeded. If the ASSERT above fails, peer still owns the
  // descriptor and closes it; without this release both objects would close it.
  int fd = peer.Release();  // owned by srv now
  EXPECT_TRUE(srv->IsConnect());
  EXPECT_EQ(srv->GetSocket(), static_cast<unsigned long long>(fd));
  // Both refusals leave the held handles working, as the exchange further down still uses them.
  EXPECT_EQ(srv->Accept(static_cast<unsigned long long>(fd), 100), ZB_E_STATE) << "second Accept";
  EXPECT_EQ(client->Connect(server.Address().c_str(), nullptr, nullptr, 100), ZB_E_STATE) << "handle held";

  CZBSocketAddress cl, cp, sl, sp;
  ASSERT_TRUE(client->GetAddressL(cl));
  ASSERT_TRUE(client->GetAddressP(cp));
  ASSERT_TRUE(srv->GetAddressL(sl));
  ASSERT_TRUE(srv->GetAddressP(sp));
  // The two ends must mirror each other: what one side calls local is the other side's peer
  // address.
  EXPECT_TRUE(cl.IsEqual(sp));
  EXPECT_TRUE(cp.IsEqual(sl));
  EXPECT_EQ(cp.GetPort(), server.Port());
  EXPECT_EQ(cp.GetFamily(), GetParam());

  ASSERT_EQ(client->Send("ping", 4, 1000), 4);
  CZBString in;
  // Recv fills only the room the buffer already has, so without this allocation it would return 0
  // instead of 4.
  ASSERT_NE(in.AllocBuffer(64), nullptr);
  ASSERT_EQ(srv->Recv(in, 5000), 4);
  EXPECT_EQ(std::string(in.GetData(), in.GetLength()), "ping");

  CZBString out("pong!");
  ASSERT_EQ(srv->Send(out, 1000), 5);
  // Send takes the bytes it wrote out of the buffer, so a complete send leaves it empty.
  EXPECT_EQ(out.GetLength(), 0u);
  char buf[16];
  ASSERT_EQ(client->Recv(buf, sizeof(buf), 5000), 5);
  EXPECT_EQ(std::string(buf, 5), "pong!");
  // On an open connection 0 means that no data is waiting; a close by the peer is reported as
  // ZB_E_READ instead.
  EXPECT_EQ(client->Recv(buf, sizeof(buf)), 0) << "nothing more to read";
}

INSTANTIATE_TEST_SUITE_P(Families, HTTPSocketFamilyTest, ::testing::Values(ZB_AF_INET, ZB_AF_INET6),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == ZB_AF_INET ? "IPv4" : "IPv6");
                         });

TEST_F(HTTPSocketTest, AcceptRules) {
  LoopbackServer server;
  ScopedFd client(LoopbackServer::ConnectTo(server.Port()));
  ScopedFd peer(server.Accept());
  ASSERT_TRUE(peer.IsValid());

  SocketPtr c = Make(true);
  // The refused handle stays with peer, which is why peer is not released here and still closes
  // it.
  EXPECT_EQ(c->Accept(static_cast<unsigned long long>(peer.Get()), 100), ZB_E_STATE);
  EXPECT_EQ(c->GetSocket(), INVALID_SOCKET) << "a client socket adopts nothing";
  EXPECT_EQ(c->Accept(200, nullptr, nullptr, 100), ZB_E_UNSUPPORTED);
  SocketPtr s = Make(false);
  EXPECT_EQ(s->Accept(INVALID_SOCKET, 100), ZB_E_INVALID_ARG);
  EXPECT_FALSE(s->IsConnect());
}

TEST_F(HTTPSocketTest, OperationsWithoutHandle) {
  SocketPtr s = Make(true);
  char buf[8];
  CZBString room;
  // With room in the buffer, ZB_E_STATE below can only come from the missing handle; a buffer
  // without room would make Recv return 0 on a connected socket.
  ASSERT_NE(room.AllocBuffer(16), nullptr);
  CZBString data("abc");
  CZBSocketAddress a;
  EXPECT_EQ(s->WaitConnect(0), ZB_E_STATE);
  EXPECT_EQ(s->Send("x", 1), ZB_E_STATE);
  EXPECT_EQ(s->Send("x", 1, 10), ZB_E_STATE);
  EXPECT_EQ(s->Send(data, 10), ZB_E_STATE);
  EXPECT_EQ(data.GetLength(), 3u) << "a failed send keeps the buffer";
  EXPECT_EQ(s->Recv(buf, sizeof(buf)), ZB_E_STATE);
  EXPECT_EQ(s->Recv(buf, sizeof(buf), 10), ZB_E_STATE);
  EXPECT_EQ(s->Recv(room, 10), ZB_E_STATE);
  EXPECT_FALSE(s->GetAddressL(a));
  EXPECT_FALSE(s->GetAddressP(a));
  // An empty buffer is done before the socket is looked at.
  CZBString empty;
  EXPECT_EQ(s->Send(empty, 10), 0);
  EXPECT_EQ(s->Close(), ZB_OK);
}

TEST_F(HTTPSocketTest, AddressesThatDoNotResolve) {
  SocketPtr s = Make(true);
  // The .invalid domain is reserved and never resolves, and 99999 is above the highest port,
  // 65535. One socket serves all four rounds, which works because a failed Connect leaves no
  // handle behind; a held one would give ZB_E_STATE.
  for (const char* text :
       {"nosuchhost.invalid:80", "127.0.0.1:99999", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(text ? text : "(null)");
    EXPECT_EQ(s->Connect(text, "user", "password", 100), ZB_E_BAD_ADDRESS);
    EXPECT_EQ(s->GetSocket(), INVALID_SOCKET);
  }
  CZBSocketAddress local, unset;
  EXPECT_EQ(s->Connect(local, unset, 100), ZB_E_BAD_ADDRESS);
}

TEST_F(HTTPSocketTest, RefusedConnectFailsAndCloses) {
  std::string address;
  {
    LoopbackServer gone;  // a port that was just in use and is closed now
    address = gone.Address();
  }
  DebugCatcher catcher;
  SocketPtr s = Make(true);
  EXPECT_EQ(s->Connect(address.c_str(), nullptr, nullptr, 5000), ZB_E_FAILED);
  EXPECT_EQ(s->GetSocket(), INVALID_SOCKET);
  EXPECT_FALSE(s->IsConnect());
  // The reason, on the calling thread and at the end of the debug line.
  const std::string reason = "connect to " + address + ": " + ZBSystemErrorText(kSockErrRefused);
  EXPECT_EQ(ZBErrorReason(), reason);
  EXPECT_TRUE(catcher.Contains("Connect Error(" + std::to_string(kSockErrRefused) + ") " + reason + "\n"))
      << catcher.Text();
}

TEST_F(HTTPSocketTest, ConnectInProgress) {
  // A listener with backlog 0 takes one connection; further handshakes stay
  // unanswered while nobody accepts, so their connect remains in progress.
  LoopbackServer server(ZB_AF_INET, 0);
  ASSERT_TRUE(server.IsOpen());
  std::vector<SocketPtr> fillers;
  SocketPtr pending;
  for (int i = 0; i < 8 && !pending; ++i) {
    SocketPtr s = Make(true);
    int r = s->Connect(server.Address().c_str(), nullptr, nullptr, 0);
    if (r == ZB_E_PENDING)
      pending = std::move(s);
    else
      fillers.push_back(std::move(s));
  }
  if (!pending) GTEST_SKIP() << "no connect stayed in progress here";
  unsigned long long fd = pending->GetSocket();
  EXPECT_EQ(pending->WaitConnect(0), ZB_E_PENDING);
  EXPECT_TRUE(LoopbackServer::IsOpenFd(fd));
  EXPECT_EQ(pending->WaitConnect(20), ZB_E_TIMEOUT);
  EXPECT_EQ(ZBErrorReason(), "connect to " + server.Address() + ": no answer within 20 ms");
  EXPECT_EQ(pending->GetSocket(), fd) << "the caller may wait again";
  EXPECT_FALSE(pending->IsConnect());
  EXPECT_EQ(pending->Close(), ZB_OK);
  EXPECT_FALSE(LoopbackServer::IsOpenFd(fd));
}

TEST_F(HTTPSocketTest, SendTimeoutLeavesExactlyTheUnsentBytes) {
  LoopbackServer server;
  ScopedFd peer;
  SocketPtr client = ConnectClient(server, &peer);
  ASSERT_TRUE(client->IsConnect());

  // More than both socket buffers can hold, even with receive autotuning.
  const std::string all = Pattern(16 << 20);
  CZBString data;
  ASSERT_EQ(data.AppendDAT(all.data(), all.size()), static_cast<int>(all.size()));
  // The peer reads nothing: the socket buffers fill and progress stops.
  ASSERT_EQ(client->Send(data, 200), ZB_E_TIMEOUT);
  const size_t left = data.GetLength();
  ASSERT_GT(left, 0u);
  // Some bytes must have gone out and some must remain, or the comparison of the tail would prove
  // nothing. If 4 MiB were sent, left would be 12 MiB and the buffer would now begin with byte
  // 4194304 of the pattern.
  ASSERT_LT(left, all.size());
  const size_t sent = all.size() - left;
  EXPECT_EQ(std::string(data.GetData(), left), all.substr(sent)) << "the unsent tail stays";

  // What went out arrives once, in order; the rest then follows.
  std::string got = LoopbackServer::RecvCount(peer.Get(), sent);
  ASSERT_EQ(got.size(), sent);
  EXPECT_TRUE(got == all.substr(0, sent));
  std::string rest;
  // The remainder can again exceed what the socket buffers hold, so someone must read while Send
  // runs, or it would time out like the first call.
  std::thread reader([&] { rest = LoopbackServer::RecvCount(peer.Get(), left); });
  int r = client->Send(data, 5000);
  // Joined before any check: rest is written by the thread until then, and leaving the test with a
  // joinable thread would terminate the process.
  reader.join();
  // The result counts the bytes of this call only, not those sent before the earlier timeout.
  EXPECT_EQ(r, static_cast<int>(left));
  EXPECT_EQ(data.GetLength(), 0u);
  EXPECT_TRUE(rest == all.substr(sent));
}

TEST_F(HTTPSocketTest, ZeroTimeoutSendWritesWhatFits) {
  LoopbackServer server;
  ScopedFd peer;
  SocketPtr client = ConnectClient(server, &peer);
  const std::string all = Pattern(16 << 20);
  CZBString data;
  data.AppendDAT(all.data(), all.size());
  // Each call takes what fits now; once the socket is full a call takes
  // nothing and returns at once instead of waiting.
  int r = client->Send(data, 0);
  ASSERT_GT(r, 0);
  size_t total = static_cast<size_t>(r);
  // The bound keeps the test finite if the socket should go on accepting data.
  for (int i = 0; i < 10000 && r > 0; ++i) {
    r = client->Send(data, 0);
    ASSERT_GE(r, 0);
    total += static_cast<size_t>(r);
  }
  EXPECT_EQ(r, 0);
  // Sending an empty buffer also returns 0, so this shows that the 0 above came from a full socket
  // and not from running out of data.
  ASSERT_LT(total, all.size());
  EXPECT_EQ(data.GetLength(), all.size() - total);
  EXPECT_TRUE(std::string(data.GetData(), data.GetLength()) == all.substr(total));
}

TEST_F(HTTPSocketTest, PeerCloseGivesReadAndWriteFailures) {
  LoopbackServer server;
  ScopedFd peer;
  SocketPtr client = ConnectClient(server, &peer);
  ASSERT_TRUE(LoopbackServer::SendAll(peer.Get(), "abc"));
  peer.Reset();

  // Bytes sent before the close are still delivered, then the close shows.
  char buf[8];
  ASSERT_EQ(client->Recv(buf, sizeof(buf), 5000), 3);
  EXPECT_EQ(client->Recv(buf, sizeof(buf), 5000), ZB_E_READ);
  EXPECT_TRUE(client->IsConnect()) << "the handle stays until Close";

  // Writing to the closed peer fails (a reset comes back) without SIGPIPE.
  const std::string chunk(65536, 'x');
  int r = 0;
  // The first writes may succeed, because they only reach the local socket buffer before the
  // peer's reset arrives. The loop therefore goes on until a call fails, for at most 200 chunks.
  for (int i = 0; i < 200 && r >= 0; ++i)
    r = client->Send(chunk.data(), static_cast<unsigned>(chunk.size()), 1000);
  EXPECT_EQ(r, ZB_E_WRITE);
}

TEST_F(HTTPSocketTest, RecvIntoBufferNeedsRoom) {
  LoopbackServer server;
  ScopedFd peer;
  SocketPtr client = ConnectClient(server, &peer);
  ASSERT_TRUE(LoopbackServer::SendAll(peer.Get(), "abc"));

  CZBString none;
  // Having no room is not an error: the call returns 0 and leaves the waiting bytes in the socket.
  EXPECT_EQ(client->Recv(none, 100), 0);
  CZBString full;
  ASSERT_TRUE(full.Init(8));
  while (full.GetSpace() > 0) full.AppendDAT("z", 1);
  EXPECT_EQ(client->Recv(full, 100), 0);

  // Nothing was consumed: the bytes are still there, appended after "q".
  CZBString some("q");
  ASSERT_NE(some.AllocBuffer(16), nullptr);
  ASSERT_EQ(client->Recv(some, 5000), 3);
  // The string comparison also needs a terminating zero behind the appended bytes, so Recv must
  // keep the buffer terminated.
  EXPECT_STREQ(some.GetData(), "qabc");
}

TEST_F(HTTPSocketTest, LastReleaseClosesTheHandle) {
  LoopbackServer server;
  ScopedFd peer;
  // A raw pointer, because the test counts the references by hand; a SocketPtr would release once
  // more at the end.
  IZBHTTPSocket* client = IZBHTTPSocket::CreateObject("http", true);
  ASSERT_EQ(client->Connect(server.Address().c_str(), nullptr, nullptr, 5000), ZB_OK);
  peer.Reset(server.Accept());
  unsigned long long fd = client->GetSocket();
  ASSERT_TRUE(LoopbackServer::IsOpenFd(fd));

  EXPECT_EQ(client->AddRef(), 2);
  EXPECT_EQ(client->Release(), 1);
  EXPECT_TRUE(LoopbackServer::IsOpenFd(fd));
  // After this call the object is gone, so the checks below use only the descriptor number saved
  // earlier.
  EXPECT_EQ(client->Release(), 0);
  EXPECT_FALSE(LoopbackServer::IsOpenFd(fd));
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(peer.Get()));

  // The server side closes its adopted handle the same way.
  ScopedFd other(LoopbackServer::ConnectTo(server.Port()));
  // Held as a plain number rather than in a ScopedFd, since srv takes it over and closes it.
  int accepted = server.Accept();
  ASSERT_GE(accepted, 0);
  IZBHTTPSocket* srv = IZBHTTPSocket::CreateObject("http", false);
  ASSERT_EQ(srv->Accept(static_cast<unsigned long long>(accepted), 100), ZB_OK);
  EXPECT_EQ(srv->Release(), 0);
  EXPECT_FALSE(LoopbackServer::IsOpenFd(static_cast<unsigned long long>(accepted)));
}

TEST_F(HTTPSocketTest, OpenFailurePrintsTraceLine) {
  // With no descriptor left (on Windows: no Winsock) the socket cannot be
  // opened.
  DebugCatcher catcher;
  SocketPtr s = Make(true);
  // The sanitizer build checks each virtual call's object, and its first
  // check of a type needs a descriptor: make it here, before the limit.
  (void)s->IsSSL();
  int r;
  {
    NoNewSockets none;
    // Without the limit in force Connect could still fail for another reason, such as a refused
    // connection, and the result code alone would not tell the difference.
    ASSERT_TRUE(none.IsActive());
    r = s->Connect("127.0.0.1:9", nullptr, nullptr, 100);
  }
  EXPECT_EQ(r, ZB_E_FAILED);
  EXPECT_EQ(s->GetSocket(), INVALID_SOCKET);
  // The text stops before the line number, so edits to the socket's source do not break this
  // check.
  EXPECT_TRUE(catcher.Contains("====>(Func = IHTTPSocket::Connect, line = ")) << catcher.Text();
}

}  // namespace
