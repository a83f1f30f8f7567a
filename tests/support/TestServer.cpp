#include "TestServer.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <cstdlib>

#include "HTTPWire.h"
#include "Wait.h"

unsigned int TestWorkers() {
  const char* text = std::getenv("DEDOVIZER_TEST_WORKERS");
  return text ? static_cast<unsigned int>(std::atoi(text)) : 1;
}

std::string ListenLine(unsigned short port, int family) {
  return std::string("INETHTTPServer(") + (family == ZB_AF_INET6 ? "IPv6" : "IPv4") + ":" +
         std::to_string(port) + ")---->Listen OK.";
}

bool ServerHasReadAll(int client, int server) {
#ifdef _WIN32
  // Winsock has no count of unacknowledged bytes (SIO_TCP_INFO is missing
  // before Windows 10 version 1703 and under Wine). A loopback send has
  // reached the peer's receive queue when it returns, under Wine as on
  // Linux, so the server's unread count alone decides.
  (void)client;
  u_long unread = 1;
  return ioctlsocket(static_cast<SOCKET>(server), FIONREAD, &unread) == 0 && unread == 0;
#else
  int unacked = -1, unread = -1;
  if (ioctl(client, SIOCOUTQ, &unacked) != 0 || ioctl(server, FIONREAD, &unread) != 0) return false;
  return unacked == 0 && unread == 0;
#endif
}

size_t UnreadBytes(int fd) {
#ifdef _WIN32
  u_long unread = 0;
  return ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &unread) == 0 ? unread : 0;
#else
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 ? static_cast<size_t>(unread) : 0;
#endif
}

int TestServer::OnHTTPRequest(IZBNETHTTPSession* s) {
  int r = onRequest(s, ZB_E_UNSUPPORTED);
  ++handled;
  return r;
}

int TestServer::OnWEBSRequest(IZBNETHTTPSession* s, IZBHTTPSocket* socket) {
  ++websCalls;
  return onWebs(s, socket, ZB_E_UNSUPPORTED);
}

int TestServer::OnRTSPRequest(IZBNETHTTPSession* s, IZBHTTPSocket* socket) {
  return onRtsp(s, socket, ZB_E_UNSUPPORTED);
}

int TestServer::OnPolling(unsigned int& wait) {
  offered = wait;
  if (wait < lowestOffered.load()) lowestOffered = wait;
  if (unsigned int w = hostWait.load()) wait = w;
  ++cycles;
  return 0;
}

void ServerTest::Start(int family) {
  m_family = family;
  m_port = FreePort(family);
  ASSERT_EQ(m_server.Create(4, 0, 0), 0);
  ASSERT_EQ(m_server.HTTPStart(m_port, family, false, 0), 0);
  ASSERT_TRUE(m_debug.WaitFor(ListenLine(m_port, family)));
  // One request per worker: sessions go to the workers in turn.
  m_server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };
  for (size_t i = 0; i < m_server.Manager()->GetWorkerCount(); ++i) {
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/warm", true)));
    ASSERT_TRUE(ReadResponse(fd.Get()).complete);
    // The kept connection ends with the client's close. A session leaves the
    // list before it closes its socket: the count waits for the socket too.
    const int server = LoopbackServer::PeerFd(fd.Get());
    const std::string connection = LoopbackServer::ConnectionOf(server);
    ASSERT_FALSE(connection.empty());
    fd.Reset();
    ASSERT_TRUE(WaitUntil([&] { return LoopbackServer::ConnectionOf(server) != connection; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
  m_server.onRequest.Clear();
  m_server.handled = 0;
  m_baseline = LoopbackServer::FdCount();
}

void ServerTest::TearDown() {
  EXPECT_TRUE(m_server.onRequest.Clear()) << "a request handler still runs";
  EXPECT_TRUE(m_server.onWebs.Clear()) << "an upgrade handler still runs";
  EXPECT_TRUE(m_server.onRtsp.Clear()) << "a tunnel handler still runs";
  // The test's clients have closed with its locals, so every session ends
  // by itself, and with it every descriptor the server took for it.
  if (m_baseline >= 0 && m_server.Manager()) {
    // No more descriptors than at the baseline: a leak check. One the
    // library held then for a moment may have gone since.
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0 && LoopbackServer::FdCount() <= m_baseline; }, 10000))
        << Sessions() << " sessions left, " << LoopbackServer::FdCount() - m_baseline
        << " descriptors more than after the first requests";
  }
  m_baseline = -1;
  m_server.Delete();
  std::lock_guard<std::mutex> lock(m_keptLock);
  for (IZBNETHTTPSession* s : m_kept) s->Release();
  m_kept.clear();
}

std::string ServerTest::Url(const std::string& path) const {
  return "http://" + std::string(m_family == ZB_AF_INET6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(m_port) + path;
}

void ServerTest::Keep(IZBNETHTTPSession* s) {
  std::lock_guard<std::mutex> lock(m_keptLock);
  s->AddRef();
  m_kept.push_back(s);
}
