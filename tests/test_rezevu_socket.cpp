// Socket address, socket wrappers, poll set and URL of the base library, on
// real loopback sockets.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackServer.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBSocketSET.h"
#include "REZevu/ZBUrl.h"
#include "TempDir.h"
#include "TestNet.h"
#include "Wait.h"

namespace {

// Exercises the network basics of the library against the real system: address text, socket calls,
// readiness waits, sending files and URL splitting. Address and URL tests run over tables in which
// failed rows must leave an empty object. The socket tests open raw handles through CZBSocket,
// give them to ScopedFd for closing, and wait for readiness before each step that depends on the
// other end. Pair supplies a connected client and peer, PageFile a file with known bytes. Where
// Windows and POSIX differ in what can be observed, the test has a branch or a twin for each.
struct AddressCase {
  const char* text;
  int family;  // family asked for (0: any)
  bool ok;
  int expectFamily;
  // Expected from ToString by default, with the port even when it is 0 and with brackets around
  // IPv6. Empty for a text that must be refused.
  const char* withPort;
  const char* withoutPort;
  bool any;
  bool loopback;
};

// A text without a port gives port 0, and bare "::1" is read as an address and not as a host and
// port. localhost with no family asked for is expected as IPv4. The family acts as a filter: a
// literal of the other family fails instead of being converted, and so does a family number that
// is not known, such as 7.
const AddressCase kAddressCases[] = {
    {"1.2.3.4:80", 0, true, ZB_AF_INET, "1.2.3.4:80", "1.2.3.4", false, false},
    {"1.2.3.4", 0, true, ZB_AF_INET, "1.2.3.4:0", "1.2.3.4", false, false},
    {"0.0.0.0:8001", 0, true, ZB_AF_INET, "0.0.0.0:8001", "0.0.0.0", true, false},
    {"127.0.0.5:1", ZB_AF_INET, true, ZB_AF_INET, "127.0.0.5:1", "127.0.0.5", false, true},
    {"[::1]:8080", 0, true, ZB_AF_INET6, "[::1]:8080", "::1", false, true},
    {"[::1]", 0, true, ZB_AF_INET6, "[::1]:0", "::1", false, true},
    {"::1", 0, true, ZB_AF_INET6, "[::1]:0", "::1", false, true},
    {"[2001:db8::5]:65535", AF_INET6 /* the OS's own value */, true, ZB_AF_INET6, "[2001:db8::5]:65535",
     "2001:db8::5", false, false},
    {"[::]:443", 0, true, ZB_AF_INET6, "[::]:443", "::", true, false},
    {"localhost:0", 0, true, ZB_AF_INET, "127.0.0.1:0", "127.0.0.1", false, true},
    {"localhost:8001", ZB_AF_INET, true, ZB_AF_INET, "127.0.0.1:8001", "127.0.0.1", false, true},
    // Failures: bad ports, broken brackets, empty parts, family mismatch,
    // names that do not resolve.
    {"", 0, false, 0, "", "", false, false},
    {"1.2.3.4:65536", 0, false, 0, "", "", false, false},
    {"1.2.3.4:", 0, false, 0, "", "", false, false},
    {"1.2.3.4:8a", 0, false, 0, "", "", false, false},
    {"1.2.3.4:-1", 0, false, 0, "", "", false, false},
    {":80", 0, false, 0, "", "", false, false},
    {"[::1", 0, false, 0, "", "", false, false},
    {"[::1]x", 0, false, 0, "", "", false, false},
    {"[]:80", 0, false, 0, "", "", false, false},
    {"1.2.3.4:80", ZB_AF_INET6, false, 0, "", "", false, false},
    {"[::1]:80", ZB_AF_INET, false, 0, "", "", false, false},
    {"1.2.3.4:80", 7, false, 0, "", "", false, false},
    {"nosuchhost.invalid:80", 0, false, 0, "", "", false, false},
    {"nosuchhost.invalid", 0, false, 0, "", "", false, false},
};

TEST(SocketAddress, ParsesAndPrintsTextForms) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' family " + std::to_string(c.family));
    CZBSocketAddress a;
    // The object is checked even when Parse fails: it must then be invalid, print as empty text in
    // both forms and have length 0.
    EXPECT_EQ(a.Parse(c.text, c.family), c.ok);
    EXPECT_EQ(a.IsValid(), c.ok);
    char text[ZB_ADDRSTRLEN];
    EXPECT_STREQ(a.ToString(text), c.withPort);
    EXPECT_STREQ(a.ToString(text, false), c.withoutPort);
    EXPECT_EQ(a.IsAny(), c.any);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    if (c.ok) {
      EXPECT_EQ(a.GetFamily(), c.expectFamily);
      // The text form reads back to the same address.
      CZBSocketAddress again(a.ToString(text));
      EXPECT_TRUE(again.IsEqual(a));
    } else {
      EXPECT_EQ(a.GetLength(), 0u);
    }
  }
  // The cast selects the constructor that takes text. Null counts as a text that cannot be parsed.
  CZBSocketAddress none(static_cast<const char*>(nullptr));
  EXPECT_FALSE(none.IsValid());
}

// A family alone gives the any-address with port 0. The system's AF_INET6 is accepted as well, but
// GetFamily reports the library's own ZB_AF_INET6, whatever the two values are on a platform.
TEST(SocketAddress, InitSetPortAndFailedAssignment) {
  struct {
    int family;
    bool ok;
    int expectFamily;
    const char* text;
  } rows[] = {
      {ZB_AF_INET, true, ZB_AF_INET, "0.0.0.0:443"},
      {ZB_AF_INET6, true, ZB_AF_INET6, "[::]:443"},
      {AF_INET6, true, ZB_AF_INET6, "[::]:443"},
      {0, false, 0, ""},
      {5, false, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.family);
    CZBSocketAddress a(r.family);
    EXPECT_EQ(a.IsValid(), r.ok);
    EXPECT_EQ(a.IsAny(), r.ok);
    // Called on the invalid rows too: setting a port must not turn an unset address into something
    // printable.
    a.SetPort(443);
    char text[ZB_ADDRSTRLEN];
    EXPECT_STREQ(a.ToString(text), r.text);
    if (r.ok) {
      EXPECT_EQ(a.GetFamily(), r.expectFamily);
    }
  }

  // An address set up for a family and then assigned a text that does not
  // resolve is left unset, not as the old any-address.
  CZBSocketAddress target(ZB_AF_INET);
  target = "nosuchhost.invalid";
  EXPECT_FALSE(target.IsValid());
  // The failed assignment does not spoil the object. A later good text sets it again, here with
  // port 0 until SetPort.
  target = "10.1.2.3";
  target.SetPort(554);
  CZBString out;
  target.ToString(out);
  EXPECT_STREQ(out.GetData(), "10.1.2.3:554");

  CZBSocketAddress copy(target);
  EXPECT_TRUE(copy.IsEqual(target));
  // The port is part of equality, so the same host with 555 instead of 554 is a different address.
  copy.SetPort(555);
  EXPECT_FALSE(copy.IsEqual(target));
  // Given separately from the port, an IPv6 host needs no brackets. The result equals the one
  // parsed from the bracketed text.
  CZBSocketAddress byHost("::1", 80);
  EXPECT_TRUE(byHost.IsEqual(CZBSocketAddress("[::1]:80")));
}

// IsAddressLiteral takes a bare address and nothing else. Brackets are allowed around IPv6 but not
// around IPv4, and a port, a zone or a leading space makes the text no literal. "192.0.2" is
// refused too, although some system parsers accept such short forms.
TEST(SocketAddress, AddressLiteralsAreNeverLookedUp) {
  struct {
    const char* text;
    int family;  // 0: not a literal
  } rows[] = {
      {"192.0.2.7", ZB_AF_INET},
      {"0.0.0.0", ZB_AF_INET},
      {"255.255.255.255", ZB_AF_INET},
      {"::1", ZB_AF_INET6},
      {"[::1]", ZB_AF_INET6},
      {"2001:db8::5", ZB_AF_INET6},
      {"[2001:db8:0:0:1:0:0:1]", ZB_AF_INET6},
      {"::ffff:192.0.2.7", ZB_AF_INET6},
      {"localhost", 0},
      {"camera.example.test", 0},
      {"192.0.2", 0},
      {"256.0.0.1", 0},
      {"192.0.2.7:80", 0},
      {"[::1]:80", 0},
      {"[192.0.2.7]", 0},
      {"[::1", 0},
      {"::1]", 0},
      {"[]", 0},
      {"fe80::1%eth0", 0},
      {" 192.0.2.7", 0},
      {"", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // -1 is no family, so the check below can tell that a refused text leaves the caller's
    // variable untouched.
    int family = -1;
    EXPECT_EQ(CZBSocketAddress::IsAddressLiteral(r.text, &family), r.family != 0);
    EXPECT_EQ(family, r.family != 0 ? r.family : -1);
    EXPECT_EQ(CZBSocketAddress::IsAddressLiteral(r.text), r.family != 0);
  }
  EXPECT_FALSE(CZBSocketAddress::IsAddressLiteral(nullptr));
}

// True when the socket is non-blocking and is not passed on to child processes. On POSIX these are
// two different sets of flags: O_NONBLOCK belongs to the open file and is read with F_GETFL,
// FD_CLOEXEC belongs to the descriptor and is read with F_GETFD.
bool IsNonBlockingCloexec(ZBSOCKET s) {
#ifdef _WIN32
  // Winsock cannot read a socket's blocking mode back; the would-block
  // results of Accept and Recv below show it. Not inherited by children
  // stands for close-on-exec.
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags) && !(flags & HANDLE_FLAG_INHERIT);
#else
  int fd = static_cast<int>(s);
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
#endif
}

TEST(Socket, IPv4AndIPv6ListenersShareAPort) {
  CZBSocketAddress v4(ZB_AF_INET);
  // The address has port 0, so the system picks a free one. TCPOpen writes it back to v4, and the
  // second listener and the clients below depend on that.
  ZBSOCKET a = CZBSocket::TCPOpen(v4);
  ASSERT_NE(a, INVALID_SOCKET);
  ScopedFd fa(static_cast<int>(a));
  ASSERT_NE(v4.GetPort(), 0) << "TCPOpen reports the bound port";
  ASSERT_EQ(CZBSocket::Listen(a, 64), 0);

  CZBSocketAddress v6(ZB_AF_INET6);
  v6.SetPort(v4.GetPort());
  // This works only if the IPv6 socket keeps to IPv6. One that also took IPv4 connections would
  // collide with the listener already bound to the port.
  ZBSOCKET b = CZBSocket::TCPOpen(v6);
  ASSERT_NE(b, INVALID_SOCKET) << "errno " << CZBSocket::GetLastError();
  ScopedFd fb(static_cast<int>(b));
  ASSERT_EQ(CZBSocket::Listen(b, 64), 0);
  EXPECT_TRUE(IsNonBlockingCloexec(a));
  EXPECT_TRUE(IsNonBlockingCloexec(b));

  // Each family reaches its own listener.
  ScopedFd c4(LoopbackServer::ConnectTo(v4.GetPort(), ZB_AF_INET));
  ScopedFd c6(LoopbackServer::ConnectTo(v4.GetPort(), ZB_AF_INET6));
  ASSERT_TRUE(c4.IsValid());
  ASSERT_TRUE(c6.IsValid());
  // The wait comes before Accept because the listeners are non-blocking. An Accept that came too
  // early would fail with would-block.
  ASSERT_TRUE(LoopbackServer::WaitReadable(fa.Get(), 5000));
  ASSERT_TRUE(LoopbackServer::WaitReadable(fb.Get(), 5000));
  CZBSocketAddress p4, p6;
  ScopedFd s4(static_cast<int>(CZBSocket::Accept(a, &p4)));
  ScopedFd s6(static_cast<int>(CZBSocket::Accept(b, &p6)));
  ASSERT_TRUE(s4.IsValid());
  ASSERT_TRUE(s6.IsValid());
  // The peer must appear as plain IPv4 and not as an IPv6 address with an IPv4 tail.
  EXPECT_EQ(p4.GetFamily(), ZB_AF_INET);
  EXPECT_EQ(p6.GetFamily(), ZB_AF_INET6);

  // A second listener of the same family on that port is refused.
  CZBSocketAddress dup(ZB_AF_INET);
  dup.SetPort(v4.GetPort());
  ZBSOCKET d = CZBSocket::TCPOpen(dup);
  // ScopedFd marks "nothing held" with -1, so INVALID_SOCKET is translated explicitly and not
  // merely cast.
  ScopedFd fd(d == INVALID_SOCKET ? -1 : static_cast<int>(d));
  // Systems may refuse the port at bind or only at listen, so either failure is accepted.
  EXPECT_TRUE(d == INVALID_SOCKET || CZBSocket::Listen(d, 64) != 0);
}

TEST(Socket, ConnectAcceptSendRecv) {
  CZBSocketAddress listenAddr("127.0.0.1:0");
  ZBSOCKET l = CZBSocket::TCPOpen(listenAddr);
  ASSERT_NE(l, INVALID_SOCKET);
  ScopedFd fl(static_cast<int>(l));
  ASSERT_EQ(CZBSocket::Listen(l), 0);

  // Nobody has connected yet. The call must return at once, and the would-block code is what
  // separates "no one there" from a real failure. The peer argument may be null.
  EXPECT_EQ(CZBSocket::Accept(l, nullptr), INVALID_SOCKET);
  EXPECT_TRUE(CZBSocket::IsWouldBlock(CZBSocket::GetLastError()));

  // The client is bound as well, to the any-address and a port chosen by the system. That port is
  // compared further down.
  CZBSocketAddress local(ZB_AF_INET);
  ZBSOCKET c = CZBSocket::TCPOpen(local);
  ASSERT_NE(c, INVALID_SOCKET);
  ScopedFd fc(static_cast<int>(c));
  int r = CZBSocket::Connect(c, listenAddr);
  // A non-blocking connect may finish at once or still be under way. IsWouldBlock must recognise
  // the code the platform uses for the second case.
  ASSERT_TRUE(r == 0 || CZBSocket::IsWouldBlock(CZBSocket::GetLastError()));

  CZBSocketSET pending(l, true, false);
  ASSERT_GT(pending.Wait(5000), 0);
  ASSERT_TRUE(pending.CheckRecv(l));
  CZBSocketAddress peer;
  ZBSOCKET s = CZBSocket::Accept(l, &peer);
  ASSERT_NE(s, INVALID_SOCKET);
  ScopedFd fs(static_cast<int>(s));
  EXPECT_TRUE(IsNonBlockingCloexec(s));
  CZBSocketAddress clientName;
  ASSERT_EQ(clientName.SetSocketName(c), 0);
  EXPECT_TRUE(peer.IsEqual(clientName));
  EXPECT_EQ(clientName.GetPort(), local.GetPort());

  CZBSocketSET connected(c, false, true);
  ASSERT_GT(connected.Wait(5000), 0);
  // Writable only says that the connect has ended, as a failed one makes the socket writable too.
  // The pending socket error tells the two apart.
  EXPECT_EQ(CZBSocket::GetSocketError(c), 0);
  ASSERT_EQ(CZBSocket::Send(c, "hello", 5), 5);
  ASSERT_TRUE(LoopbackServer::WaitReadable(fs.Get(), 5000));
  char buf[16];
  ASSERT_EQ(CZBSocket::Recv(s, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // The five bytes are used up, so an open connection without data gives -1 and would-block. This
  // differs from the 0 below, which means that the peer has closed.
  EXPECT_EQ(CZBSocket::Recv(s, buf, sizeof(buf)), -1);
  EXPECT_TRUE(CZBSocket::IsWouldBlock(CZBSocket::GetLastError()));

  // Closes the client. The end of the stream makes the accepted side readable, and Recv then
  // returns 0.
  fc.Reset();
  ASSERT_TRUE(LoopbackServer::WaitReadable(fs.Get(), 5000));
  EXPECT_EQ(CZBSocket::Recv(s, buf, sizeof(buf)), 0);
}

TEST(Socket, OptionsReachTheSocket) {
  CZBSocketAddress a(ZB_AF_INET);
  ZBSOCKET s = CZBSocket::TCPOpen(a);
  ASSERT_NE(s, INVALID_SOCKET);
  ScopedFd fs(static_cast<int>(s));
  int v = 0;

  ASSERT_EQ(CZBSocket::SetBuffers(s, 131072, 65536), 0);
  SockGetOpt(fs.Get(), SOL_SOCKET, SO_RCVBUF, &v);
  // At least and not exactly, since a system may grant more than was asked for. Linux, for one,
  // doubles the value.
  EXPECT_GE(v, 131072);
  SockGetOpt(fs.Get(), SOL_SOCKET, SO_SNDBUF, &v);
  EXPECT_GE(v, 65536);
  // Catches the receive size ending up on the send side: doubled by Linux, 65536 gives 131072,
  // which passes, while 131072 would give 262144, which does not.
  EXPECT_LT(v, 131072 * 2);
  ASSERT_EQ(CZBSocket::SetNoDelay(s, true), 0);
  SockGetOpt(fs.Get(), IPPROTO_TCP, TCP_NODELAY, &v);
  EXPECT_NE(v, 0);
  ASSERT_EQ(CZBSocket::SetKeepAlive(s, true), 0);
  SockGetOpt(fs.Get(), SOL_SOCKET, SO_KEEPALIVE, &v);
  EXPECT_NE(v, 0);
  // TCPOpen hands out non-blocking sockets, so blocking mode is switched on first and then off
  // again to see both directions.
  ASSERT_EQ(CZBSocket::EnableBlock(s, true), 0);
#ifndef _WIN32
  // Winsock cannot read the mode back (ConnectAcceptSendRecv sees it work).
  EXPECT_FALSE(fcntl(fs.Get(), F_GETFL) & O_NONBLOCK);
#endif
  ASSERT_EQ(CZBSocket::EnableBlock(s, false), 0);
#ifndef _WIN32
  EXPECT_TRUE(fcntl(fs.Get(), F_GETFL) & O_NONBLOCK);
#endif
  EXPECT_EQ(CZBSocket::SetNoDelay(INVALID_SOCKET, true), -1);
}

// A connected pair on loopback: client (ours) and the accepted peer.
struct Pair {
  // Declared first, so it exists before the constructor body connects to it and is destroyed after
  // both ends are closed.
  LoopbackServer server;
  ScopedFd client;
  ScopedFd peer;
  // Connecting before accepting works in one thread, because the system completes the connection
  // in the listener's queue. A failure leaves an invalid end, which is why the tests check both
  // before going on.
  Pair() {
    client.Reset(LoopbackServer::ConnectTo(server.Port()));
    peer.Reset(server.Accept());
  }
  ZBSOCKET c() const { return static_cast<ZBSOCKET>(client.Get()); }
};

TEST(SocketSet, InterestReadinessAndFailures) {
  Pair p;
  ASSERT_TRUE(p.client.IsValid() && p.peer.IsValid());
  CZBSocketSET set;
  // An invalid socket is refused with its own code and does not enter the set.
  EXPECT_EQ(set.Select(INVALID_SOCKET, true, true), -4);

  // Nothing to read yet: a zero wait only polls.
  ASSERT_EQ(set.Select(p.c(), true, false), 0);
  EXPECT_EQ(set.Wait(0), 0);
  EXPECT_FALSE(set.CheckRecv(p.c()));

  // Selecting again replaces the interest.
  set.Select(p.c(), false, true);
  // An idle connected socket has room in its send buffer, so it is ready for writing at once, even
  // with a wait of 0.
  EXPECT_EQ(set.Wait(0), 1);
  EXPECT_TRUE(set.CheckSend(p.c()));
  EXPECT_FALSE(set.CheckRecv(p.c()));
  set.Select(p.c(), true, false);
  EXPECT_EQ(set.Wait(0), 0);
  // The socket is still writable, but that is no longer asked for. Readiness from the earlier wait
  // must not linger either.
  EXPECT_FALSE(set.CheckSend(p.c()));

  // Neither interest removes the socket.
  set.Select(p.c(), false, false);
  EXPECT_EQ(set.GetCount(), 0u);
  set.Select(p.c(), true, false);

  // A peer that resets makes the socket readable so the read sees the fault.
  LoopbackServer::CloseReset(p.peer.Release());
  ASSERT_EQ(set.Wait(5000), 1);
  EXPECT_TRUE(set.CheckRecv(p.c()));
  char b;
#ifdef _WIN32
  // Windows reports the reset (WSAECONNRESET); Wine reads it as an orderly
  // close (0, no error). Either way the read ends the connection.
  const int got = CZBSocket::Recv(p.c(), &b, 1);
  EXPECT_TRUE(got == 0 || (got == -1 && CZBSocket::GetLastError() == kSockErrReset)) << got;
#else
  EXPECT_EQ(CZBSocket::Recv(p.c(), &b, 1), -1);
#endif

  // A descriptor that is not open makes the wait fail.
  int fds[2];
  ASSERT_TRUE(SockPair(fds));
  // Both ends are closed before the set is made, which leaves a number that refers to nothing. No
  // descriptor is opened in between, as it could be given the same number.
  SockClose(fds[1]);
  SockClose(fds[0]);
  CZBSocketSET stale(static_cast<ZBSOCKET>(fds[0]), true, false);
  // poll itself does not fail for a closed descriptor but flags that entry and counts it as ready.
  // The set has to turn this into an error, or a caller would take it for readiness.
  EXPECT_LT(stale.Wait(0), 0);
  set.Reset();
  EXPECT_EQ(set.GetCount(), 0u);
}

// ---- Files straight to a socket ----

// A file of size patterned bytes in a private folder, open for reading.
struct PageFile {
  // Declared before fd, so the file is closed before the folder object is destroyed. Windows does
  // not normally delete a file that is still open.
  TempDir dir;
  std::string bytes;
  std::unique_ptr<FileFd> fd;
  explicit PageFile(size_t size) {
    // The letters repeat every 26 bytes, and the second term shifts them by one more after each
    // 251. Byte 251 is therefore 'q' where the plain pattern would give 'p'. Data sent from a
    // wrong offset is thus unlikely to look right.
    for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>('a' + (i * 7 + i / 251) % 26));
    std::string path = dir.File("page.bin");
    // If the file cannot be written, fd stays null and IsValid is false, which the tests check
    // before they use it.
    if (WriteBytes(path, bytes)) fd = std::make_unique<FileFd>(path);
  }
  bool IsValid() const { return fd && fd->IsValid(); }
  int Get() const { return fd ? fd->Get() : -1; }
};

// SendFile returns how many bytes the socket took, 0 when it is full, or an error. It may take
// less than asked, so the test advances the offset itself. The range of 100 bytes from 99990 shows
// the end of the file: 10 bytes go out, then the call for the other 90 fails.
TEST(Socket, SendFileSendsTheAskedRange) {
  PageFile file(100000);
  ASSERT_TRUE(file.IsValid());
  struct {
    const char* note;
    unsigned long long offset;
    size_t length;
    size_t sent;  // bytes of the range that go out
    int next;     // the call after them, for one more byte
  } rows[] = {
      {"whole file", 0, 100000, 100000, ZB_E_FAILED},     {"middle range", 1000, 5000, 5000, 1},
      {"runs past the end", 99990, 100, 10, ZB_E_FAILED}, {"offset at the end", 100000, 1, 0, ZB_E_FAILED},
      {"offset past the end", 200000, 1, 0, ZB_E_FAILED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.note);
    Pair p;
    ASSERT_TRUE(p.client.IsValid() && p.peer.IsValid());
    ASSERT_EQ(CZBSocket::EnableBlock(p.c(), false), 0);
    std::string got;
    // Reads from the peer what has been sent but not yet collected. With offset 1000, 5000 bytes
    // sent and 2000 already in got, it asks for 6000 - 1000 - 2000 = 3000. Asking for exactly that
    // many matters, since more would wait for bytes that are not coming.
    auto drain = [&](unsigned long long upTo) {
      size_t count = static_cast<size_t>(upTo - r.offset) - got.size();
      if (count) got += LoopbackServer::RecvCount(p.peer.Get(), count);
    };
    unsigned long long at = r.offset;
    size_t left = r.length;
    int result = 1;
    // Until the range is out or a call fails; the peer reads when the
    // socket is full.
    for (int round = 0; left > 0 && result >= 0 && round < 10000; ++round) {
      result = CZBSocket::SendFile(p.c(), file.Get(), at, left);
      if (result > 0) {
        at += static_cast<unsigned long long>(result);
        left -= static_cast<size_t>(result);
      } else if (result == 0) {
        drain(at);
      }
    }
    // If the range went out whole, one more byte is requested to see what lies behind it: an error
    // at the end of the file, 1 in the middle. If not, the loop ended on an error, and that is the
    // result to compare.
    int next = left == 0 ? CZBSocket::SendFile(p.c(), file.Get(), at, 1) : result;
    EXPECT_EQ(at - r.offset, r.sent);
    EXPECT_EQ(next, r.next);
    // The extra byte is on its way too. Counting it lets drain collect it and includes it in the
    // comparison below.
    if (next == 1) ++at;
    drain(at);
    EXPECT_EQ(got.size(), at - r.offset);
    // substr throws when its start lies beyond the string, so an offset of 200000 is cut to the
    // size of 100000, and the comparison is between two empty strings.
    EXPECT_TRUE(got == file.bytes.substr(std::min<size_t>(r.offset, file.bytes.size()), got.size()))
        << "the bytes differ from the file's";
    // The file's own position is never moved.
    EXPECT_EQ(file.fd->Position(), 0);
  }
}

TEST(Socket, SendFileRefusesWhatIsNoSocketOrFile) {
  PageFile file(10);
  Pair p;
  ASSERT_TRUE(file.IsValid() && p.client.IsValid());
  EXPECT_EQ(CZBSocket::SendFile(INVALID_SOCKET, file.Get(), 0, 10), ZB_E_INVALID_ARG);
  EXPECT_EQ(CZBSocket::SendFile(p.c(), -1, 0, 10), ZB_E_INVALID_ARG);
  EXPECT_EQ(CZBSocket::SendFile(p.c(), file.Get(), 0, 0), ZB_E_INVALID_ARG);
  // The largest 64-bit value does not fit a signed file offset. It must be refused as an argument
  // and not wrap to a negative position.
  EXPECT_EQ(CZBSocket::SendFile(p.c(), file.Get(), ~0ULL, 10), ZB_E_INVALID_ARG);
  // A descriptor that is not a readable file: the send fails, it does not
  // block. On Windows the file is a C runtime descriptor, which a socket
  // never is: a file open for writing only stands in.
#ifdef _WIN32
  FileFd writeOnly(file.dir.File("page.bin"), true);
  ASSERT_TRUE(writeOnly.IsValid());
  EXPECT_EQ(CZBSocket::SendFile(p.c(), writeOnly.Get(), 0, 10), ZB_E_WRITE);
#else
  // The socket itself is passed as the file. It has no content that could be read at an offset.
  EXPECT_EQ(CZBSocket::SendFile(p.c(), p.c(), 0, 10), ZB_E_WRITE);
#endif
}

TEST(Socket, SendFileToAFullSocketWouldBlock) {
  // 1048576 bytes, far more than the small buffers set below are meant to hold.
  PageFile file(1 << 20);
  ASSERT_TRUE(file.IsValid());
  Pair p;
  ASSERT_TRUE(p.client.IsValid() && p.peer.IsValid());
  ASSERT_EQ(CZBSocket::EnableBlock(p.c(), false), 0);
  // A small send buffer here and a small receive buffer at the peer make the connection fill up
  // early. With large defaults the system might swallow the whole file.
  ASSERT_EQ(CZBSocket::SetBuffers(p.c(), 0, 4096), 0);
  LoopbackServer::SetBuffers(p.peer.Get(), 4096, 0);
  // The peer reads nothing: the socket fills within the file's size.
  unsigned long long at = 0;
  int r = 1;
  while (r > 0 && at < file.bytes.size()) {
    r = CZBSocket::SendFile(p.c(), file.Get(), at, file.bytes.size() - at);
    // Only a positive result moves the offset. The 0 that ends the loop leaves it at the first
    // byte the socket did not take.
    if (r > 0) at += static_cast<unsigned long long>(r);
  }
  ASSERT_EQ(r, 0) << "the socket took the whole file";
  ASSERT_GT(at, 0u);
  // Read before any other socket call, which could replace the code. A result of 0 must come with
  // would-block, so a caller knows to wait for the socket to become writable.
  EXPECT_TRUE(CZBSocket::IsWouldBlock(CZBSocket::GetLastError()));
  // Once the peer reads, the socket takes more.
  std::string got = LoopbackServer::RecvCount(p.peer.Get(), static_cast<size_t>(at));
  // Everything reported as sent has arrived and in order, so resuming at this offset neither skips
  // nor repeats a byte.
  EXPECT_TRUE(got == file.bytes.substr(0, static_cast<size_t>(at)));
  CZBSocketSET writable(p.c(), false, true);
  ASSERT_GT(writable.Wait(5000), 0);
  EXPECT_GT(CZBSocket::SendFile(p.c(), file.Get(), at, file.bytes.size() - at), 0);
}

#ifdef _WIN32
// Windows has no SIGPIPE: the library's result is what is left to check. A
// send to a reset peer fails with ZB_E_WRITE and a reset or abort code.
TEST(Socket, SendFileToAResetPeerRaisesNoSIGPIPE) {
  PageFile file(4096);
  ASSERT_TRUE(file.IsValid());
  Pair p;
  ASSERT_TRUE(p.client.IsValid() && p.peer.IsValid());
  ASSERT_EQ(CZBSocket::EnableBlock(p.c(), false), 0);
  LoopbackServer::CloseReset(p.peer.Release());
  // Waits until the reset has reached the client. Before that, a send could still be accepted by
  // the local buffer and succeed.
  ASSERT_TRUE(LoopbackServer::WaitReadable(p.client.Get(), 5000));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(CZBSocket::SendFile(p.c(), file.Get(), 0, file.bytes.size()), ZB_E_WRITE);
    const int err = CZBSocket::GetLastError();
    EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED) << "error " << err;
  }
}
#else
// Global because a signal handler receives nothing but the signal number. It is set to 0 for each
// of the two rounds.
int g_pipeSignals = 0;
void CountPipe(int) {
  ++g_pipeSignals;
}

// A raised signal stays pending only while it is blocked, so this is how a SIGPIPE shows that the
// handler has not been given.
bool PipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// A peer that reset the connection: the sends fail with ZB_E_WRITE, no
// SIGPIPE reaches the thread, and its signal mask is as before.
TEST(Socket, SendFileToAResetPeerRaisesNoSIGPIPE) {
  PageFile file(4096);
  ASSERT_TRUE(file.IsValid());
  struct sigaction count = {};
  struct sigaction old = {};
  count.sa_handler = CountPipe;
  sigemptyset(&count.sa_mask);
  // The handler is installed for the whole process and replaced again at the end. With the default
  // action a stray SIGPIPE would kill the test program instead of being counted.
  ASSERT_EQ(sigaction(SIGPIPE, &count, &old), 0);
  for (bool blockedByCaller : {false, true}) {
    SCOPED_TRACE(blockedByCaller ? "SIGPIPE blocked by the caller" : "SIGPIPE open");
    g_pipeSignals = 0;
    sigset_t pipe, before, after;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Puts the thread into a known state for the round, whatever the mask was when the test began.
    pthread_sigmask(blockedByCaller ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
    // With a null set nothing is changed, and the call only reads the current mask. The same form
    // is used after the sends.
    pthread_sigmask(SIG_BLOCK, nullptr, &before);

    Pair p;
    ASSERT_TRUE(p.client.IsValid() && p.peer.IsValid());
    ASSERT_EQ(CZBSocket::EnableBlock(p.c(), false), 0);
    LoopbackServer::CloseReset(p.peer.Release());
    ASSERT_TRUE(LoopbackServer::WaitReadable(p.client.Get(), 5000));
    bool sawPipe = false;
    // The first send on a reset connection usually reports the reset, and later ones report EPIPE,
    // which is the case that raises SIGPIPE. One send could therefore pass without touching what
    // is tested, so several are made and sawPipe confirms that EPIPE came up.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(CZBSocket::SendFile(p.c(), file.Get(), 0, file.bytes.size()), ZB_E_WRITE);
      sawPipe = sawPipe || CZBSocket::GetLastError() == EPIPE;
    }
    EXPECT_TRUE(sawPipe) << "no send reached the broken-pipe case";
    EXPECT_EQ(g_pipeSignals, 0);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    // SendFile may change the mask while it works, but it has to leave SIGPIPE blocked or open as
    // it found it.
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    // A caller that blocks SIGPIPE itself finds it pending, as after its own
    // writes; one that does not finds none.
    EXPECT_EQ(PipePending(), blockedByCaller);
    // The pending signal is taken out before SIGPIPE is unblocked. Otherwise it would be delivered
    // at that moment, and the last count would be 1. The zero timeout keeps sigtimedwait from
    // waiting.
    if (PipePending()) {
      timespec zero{};
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    // Checked again after unblocking, when a signal that had been held back would have reached the
    // handler.
    EXPECT_EQ(g_pipeSignals, 0);
  }
  sigaction(SIGPIPE, &old, nullptr);
}
#endif

#ifdef _WIN32
// Winsock's select takes at most FD_SETSIZE (64) sockets, whatever their
// values: a set well above that count still waits on every one of them.
TEST(SocketSet, DescriptorsAboveSelectLimit) {
  LoopbackServer server;
  ASSERT_TRUE(server.IsOpen());
  std::vector<ScopedFd> clients, peers;
  // 64 + 36 = 100 connections. Both vectors keep them open until the test ends.
  for (int i = 0; i < FD_SETSIZE + 36; ++i) {
    clients.emplace_back(LoopbackServer::ConnectTo(server.Port()));
    peers.emplace_back(server.Accept());
    ASSERT_TRUE(clients.back().IsValid() && peers.back().IsValid()) << i;
  }
  CZBSocketSET set;
  for (const ScopedFd& c : clients) set.Select(static_cast<ZBSOCKET>(c.Get()), true, false);
  // Only every other peer writes: the rest must stay unready.
  for (size_t i = 0; i < peers.size(); i += 2) ASSERT_TRUE(LoopbackServer::SendAll(peers[i].Get(), "x"));
  // The peers with even index write, 0 to 98, so (100 + 1) / 2 = 50 sockets become readable.
  const int expected = static_cast<int>((peers.size() + 1) / 2);
  // The bytes arrive one connection after another, so an early wait may count fewer than 50. The
  // wait is repeated until the number is right.
  EXPECT_TRUE(WaitUntil([&] { return set.Wait(0) == expected; }));
  for (size_t i = 0; i < clients.size(); ++i)
    EXPECT_EQ(set.CheckRecv(static_cast<ZBSOCKET>(clients[i].Get())), i % 2 == 0) << i;
}
#else
// select keeps descriptors in a bit set of FD_SETSIZE entries, commonly 1024, indexed by their
// value. On POSIX a single high number is therefore enough to pass its limit, and no large set is
// needed.
TEST(SocketSet, DescriptorsAboveSelectLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const rlim_t need = 2100;
  // An ordinary process cannot go above its hard limit, so the test is skipped there and does not
  // fail.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < need) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = old;
  if (raised.rlim_cur < need) raised.rlim_cur = need;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  Pair p;
  ASSERT_TRUE(p.client.IsValid() && p.peer.IsValid());
  // Gives the lowest free descriptor from 2048 up, as a second name for the client's socket. 2100
  // descriptors leave room for it.
  ScopedFd high(fcntl(p.client.Get(), F_DUPFD_CLOEXEC, 2048));
  ASSERT_GE(high.Get(), 2048);
  ASSERT_TRUE(LoopbackServer::SendAll(p.peer.Get(), "x"));
  CZBSocketSET set;
  set.Select(static_cast<ZBSOCKET>(p.client.Get()), false, true);
  set.Select(static_cast<ZBSOCKET>(high.Get()), true, false);
  // Both entries lead to the same connection but are counted separately: the low number is ready
  // to write, the high one has the byte to read.
  EXPECT_EQ(set.Wait(5000), 2);
  EXPECT_TRUE(set.CheckRecv(static_cast<ZBSOCKET>(high.Get())));
  // The high descriptor is closed first, then the old limit is put back for the tests that follow.
  high.Reset();
  setrlimit(RLIMIT_NOFILE, &old);
}
#endif

// A URL and the parts it must split into. The text parts are plain strings, with "" for one that
// is absent.
struct UrlCase {
  const char* url;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  // Host and port as written but without the user part. IPv6 keeps its brackets here, while host
  // has none.
  const char* hostport;
  // The port in the URL, or the default of the scheme: 80 for http and ws, 443 for https and wss.
  // A scheme without a known default, such as ftp here, gives 0.
  unsigned short port;
  // Tells a written port from a default one. "host:" with nothing after the colon counts as not
  // written.
  bool hasport;
  const char* path;
};

// The scheme is turned to lower case, but the host keeps its spelling. An @ or a colon after the
// first slash belongs to the path and does not start a user or a port.
const UrlCase kUrlCases[] = {
    {"http://example.com", "http", "", "", "example.com", "example.com", 80, false, "/"},
    {"HTTPS://Example.com:8443/a/b?x=1#frag", "https", "", "", "Example.com", "Example.com:8443", 8443, true,
     "/a/b?x=1"},
    {"ws://u:p@host:81/chat", "ws", "u", "p", "host", "host:81", 81, true, "/chat"},
    {"wss://host", "wss", "", "", "host", "host", 443, false, "/"},
    {"http://user@host/", "http", "user", "", "host", "host", 80, false, "/"},
    {"http://[::1]:8080/x", "http", "", "", "::1", "[::1]:8080", 8080, true, "/x"},
    {"https://[2001:db8::1]", "https", "", "", "2001:db8::1", "[2001:db8::1]", 443, false, "/"},
    {"http://host?q=1", "http", "", "", "host", "host", 80, false, "/?q=1"},
    {"http://host:/p", "http", "", "", "host", "host", 80, false, "/p"},
    {"http://h/p:q@x", "http", "", "", "h", "h", 80, false, "/p:q@x"},
    {"rtsp://cam:554/live", "rtsp", "", "", "cam", "cam:554", 554, true, "/live"},
    {"ftp://host", "ftp", "", "", "host", "host", 0, false, "/"},
    {"http://0.0.0.0:9000/?ipv6=true", "http", "", "", "0.0.0.0", "0.0.0.0:9000", 9000, true, "/?ipv6=true"},
};

// Not accepted.
const char* const kBadUrls[] = {
    "",
    "example.com",
    "example.com:80/x",
    "://host",
    "1http://host",
    "ht tp://host",
    "http://",
    "http:///path",
    "http://:80",
    "http://user@/",
    "http://host:65536",
    "http://host:8a",
    "http://a:b:c/",
    "http://[::1",
    "http://[::1]x",
    "http://[]:80",
    "http://h ost/",
    "http://host/a b",
    "http://host/\r\nX-Injected: 1",
};

TEST(Url, SplitsParts) {
  for (const UrlCase& c : kUrlCases) {
    SCOPED_TRACE(c.url);
    CZBUrl u;
    ASSERT_TRUE(u.Parse(c.url));
    EXPECT_TRUE(u.IsValid());
    // The whole text is returned unchanged, including the fragment and the upper-case scheme that
    // the parts no longer show.
    EXPECT_STREQ(u.GetUrl(), c.url);
    EXPECT_STREQ(u.GetScheme(), c.scheme);
    EXPECT_STREQ(u.GetUser(), c.user);
    EXPECT_STREQ(u.GetPassword(), c.password);
    EXPECT_STREQ(u.GetHost(), c.host);
    EXPECT_STREQ(u.GetHostPort(), c.hostport);
    EXPECT_EQ(u.GetPort(), c.port);
    EXPECT_EQ(u.HasPort(), c.hasport);
    EXPECT_STREQ(u.GetPath(), c.path);
  }
}

TEST(Url, RejectsMalformedText) {
  for (const char* text : kBadUrls) {
    SCOPED_TRACE(text);
    CZBUrl u;
    EXPECT_FALSE(u.Parse(text));
    EXPECT_FALSE(u.IsValid());
    EXPECT_STREQ(u.GetUrl(), "");
    EXPECT_STREQ(u.GetHost(), "");
    EXPECT_EQ(u.GetPort(), 0);
  }
  EXPECT_FALSE(CZBUrl().Parse(nullptr));
}

TEST(Url, ReparseClearsAndCopiesAreIndependent) {
  CZBUrl a("ws://u:p@host:81/chat");
  CZBUrl copy(a);
  // The old value had a user, a password, a port and a path, so whatever a failed assignment did
  // not clear would show here. The copy made before must still have its own.
  a = "not a url";
  EXPECT_FALSE(a.IsValid());
  EXPECT_STREQ(a.GetUser(), "");
  EXPECT_STREQ(a.GetPath(), "");
  EXPECT_FALSE(a.HasPort());
  EXPECT_STREQ(copy.GetHostPort(), "host:81");
  EXPECT_STREQ(copy.GetPassword(), "p");
  a = "http://other";
  // The new URL names no user. The one from the first URL must not shine through after two
  // assignments.
  EXPECT_STREQ(a.GetUser(), "");
  EXPECT_EQ(a.GetPort(), 80);
}

}  // namespace

#ifndef _WIN32
// Listening sockets that all asked for port sharing take one port, and the
// system spreads new connections among them; a socket that did not ask is
// refused that port.
TEST(Socket, ReusePortListenersShareAPortAndBothAccept) {
  CZBSocketAddress first("127.0.0.1:0");
  ZBSOCKET a = CZBSocket::TCPOpen(first, true);
  ASSERT_NE(a, INVALID_SOCKET) << ZBErrorReason();
  ScopedFd fa(static_cast<int>(a));
  CZBSocketAddress second("127.0.0.1:0");
  // The first open took a port chosen by the system. The second must ask for that very number,
  // since 0 would give it another one.
  second.SetPort(first.GetPort());
  ZBSOCKET b = CZBSocket::TCPOpen(second, true);
  ASSERT_NE(b, INVALID_SOCKET) << ZBErrorReason();
  ScopedFd fb(static_cast<int>(b));
  ASSERT_EQ(CZBSocket::Listen(a), 0);
  ASSERT_EQ(CZBSocket::Listen(b), 0);

  CZBSocketAddress plain("127.0.0.1:0");
  plain.SetPort(first.GetPort());
  ZBSOCKET c = CZBSocket::TCPOpen(plain);
  // Takes ownership in case the open succeeds after all, so that the socket is closed even when
  // the check fails.
  ScopedFd fc(c == INVALID_SOCKET ? -1 : static_cast<int>(c));
  EXPECT_EQ(c, INVALID_SOCKET) << "a socket that did not ask for sharing";

  // The system picks a listener by a hash of each connection's addresses:
  // connect until both have accepted one (64 all on one socket would be a
  // chance of 2^-63).
  std::vector<ScopedFd> ends;
  int accepted[2] = {0, 0};
  // Ends as soon as both counts are above zero, so it normally takes a few connections and not 64.
  for (int i = 0; i < 64 && (accepted[0] == 0 || accepted[1] == 0); ++i) {
    ends.emplace_back(LoopbackServer::ConnectTo(first.GetPort()));
    ASSERT_TRUE(ends.back().IsValid());
    pollfd both[2] = {{fa.Get(), POLLIN, 0}, {fb.Get(), POLLIN, 0}};
    ASSERT_GT(::poll(both, 2, 5000), 0);
    // Each round makes one connection, so one listener has it and the loop stops after the first
    // Accept.
    for (int k = 0; k < 2; ++k) {
      if (!(both[k].revents & POLLIN)) continue;
      ZBSOCKET s = CZBSocket::Accept(k == 0 ? a : b);
      ASSERT_NE(s, INVALID_SOCKET);
      // The accepted ends are kept next to the clients, so the connections stay open while more
      // are made.
      ends.emplace_back(static_cast<int>(s));
      ++accepted[k];
      break;
    }
  }
  EXPECT_GT(accepted[0], 0);
  EXPECT_GT(accepted[1], 0);
}
#else
TEST(Socket, ReusePortIsNotAvailableOnWindows) {
  // The socket passed is invalid, yet the answer is "unsupported" and not a complaint about the
  // argument.
  EXPECT_EQ(CZBSocket::SetReusePort(INVALID_SOCKET), ZB_E_UNSUPPORTED);
  EXPECT_NE(std::string(ZBErrorReason()).find("not available on Windows"), std::string::npos);
  CZBSocketAddress any("127.0.0.1:0");
  // The request for sharing is not dropped silently: no socket is returned, and the error code
  // names the reason.
  EXPECT_EQ(CZBSocket::TCPOpen(any, true), INVALID_SOCKET);
  EXPECT_EQ(CZBSocket::GetLastError(), WSAEOPNOTSUPP);
}
#endif
