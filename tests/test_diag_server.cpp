// The diagnostic server: listener configuration and binding (a port it
// cannot open fails the start), the application attach rules, dispatch by
// URI prefix, the reasons that end a session, the idle timeout, the take-over
// of a connection and the credentials that guard every route.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DebugCatcher.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "REZevu/ZBAdapter.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBHTTPAuthen.h"
#include "REZevu/ZBHTTPSession.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBTime.h"
#include "TestNet.h"
#include "VEDirServer.h"
#include "Wait.h"
#include "ZBNETServer.h"

namespace {

std::string ListenOK(const char* family, unsigned short port) {
  return std::string("VEDIRServer(") + family + ":" + std::to_string(port) + ")---->Listen OK.";
}

// An application: answers with its tag, the URI and the request body, or
// takes the connection over.
class App : public CZBObject {
 public:
  explicit App(const char* tag, bool takeOver = false) : m_tag(tag), m_takeOver(takeOver) {}
  ~App() override {
    if (m_taken) m_taken.load()->Release();
  }

  int OnRequest(CZBObject* sender, unsigned int code, void* param1, void* param2) {
    auto* session = static_cast<CZBHTTPSession*>(param1);
    EXPECT_NE(sender, nullptr);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(*static_cast<int*>(param2), 0);
    ++m_calls;
    if (m_takeOver) {
      session->AddRef();
      m_taken = session;
      *static_cast<int*>(param2) = ZB_E_TAKEN_OVER;
      return 0;
    }
    CZBHTTPCommand& resp = session->GetResp();
    resp.SetStatus(200);
    resp.SetContentType("text/plain");
    std::string body = m_tag + ":" + session->GetRequ().GetURI();
    if (session->GetRequ().GetContent().GetLength())
      body += std::string(":") + session->GetRequ().GetContent().GetData();
    resp.GetContent().AppendSTR(body.c_str());
    return 0;
  }

  std::string m_tag;
  bool m_takeOver;
  std::atomic<CZBHTTPSession*> m_taken{nullptr};
  std::atomic<int> m_calls{0};
};

const ZBSignalProc kOnRequest = static_cast<ZBSignalProc>(&App::OnRequest);

// A Basic Authorization value built by the base library's helper.
std::string Basic(const char* user, const char* password) {
  CZBHTTPAuthen auth(user, password);
  CZBString out;
  return auth.BuildBasic(out) ? out.GetData() : "";
}

class DiagServer : public ::testing::Test {
 protected:
  void TearDown() override { ZBNETSStop(); }

  // Starts on 127.0.0.1 at a port the OS handed out (and with "ipv6=true"
  // its next one). Another process may take the port first, which the start
  // reports: a few tries, then the test is skipped with the reason.
  void StartLoopback(const std::string& rest = "/", const std::string& user = "") {
    for (int attempt = 0; attempt < 8; ++attempt) {
      port = FreePort();
      ASSERT_NE(port, 0);
      if (port == 65535) continue;  // no next port
      std::string uri = "http://" + user + "127.0.0.1:" + std::to_string(port) + rest;
      int r = ZBNETSStart(uri.c_str());
      if (r == ZB_OK) {
        ASSERT_TRUE(catcher.Contains(ListenOK("IPv4", port)));
        return;
      }
      ASSERT_EQ(r, ZB_E_FAILED);
      ASSERT_TRUE(catcher.Contains("---->Listen Fail."));
      catcher.Clear();
    }
    if (rest.find("ipv6=true") != std::string::npos) GTEST_SKIP() << "no free loopback port pair in 8 tries";
    FAIL() << "no free loopback port in 8 tries";
  }

  int Connect() { return LoopbackServer::ConnectTo(port); }

  DebugCatcher catcher;
  unsigned short port = 0;
};

TEST(DiagServerConfig, ListenersFollowTheUrl) {
  // Configure opens nothing: the rows may name any port or address.
  struct Row {
    const char* uri;
    int result;
    unsigned short v4port;
    const char* v4host;
    unsigned short v6port;
    const char* v6host;
  };
  const Row rows[] = {
      {nullptr, ZB_OK, 8001, "0.0.0.0", 0, "::"},
      {"http://0.0.0.0/", ZB_OK, 8001, "0.0.0.0", 0, "::"},
      {"http://0.0.0.0:9000/status?ipv6=true", ZB_OK, 9000, "0.0.0.0", 9001, "::"},
      {"http://[::]:9000/ipv6=true", ZB_OK, 9000, "0.0.0.0", 9001, "::"},
      {"http://127.0.0.1:9000/", ZB_OK, 9000, "127.0.0.1", 0, "::1"},
      {"http://localhost:9000/?ipv6=true", ZB_OK, 9000, "127.0.0.1", 9001, "::1"},
      {"http://[::1]:9000/?ipv6=true", ZB_OK, 9000, "127.0.0.1", 9001, "::1"},
      {"http://10.1.2.3:9000/?ipv6=true", ZB_OK, 9000, "10.1.2.3", 0, nullptr},
      {"http://[2001:db8::1]:9000/", ZB_OK, 0, nullptr, 9000, "2001:db8::1"},
      {"http://127.0.0.1:65535/?ipv6=true", ZB_OK, 65535, "127.0.0.1", 0, "::1"},
      {"http://127.0.0.1:0/?ipv6=true", ZB_OK, 0, "127.0.0.1", 0, "::1"},
      {"http://u:s%40cret@127.0.0.1:9000/", ZB_OK, 9000, "127.0.0.1", 0, "::1"},
      {"127.0.0.1:9000", ZB_E_INVALID_ARG, 0, nullptr, 0, nullptr},
      // User information that Basic credentials cannot carry.
      {"http://:secret@127.0.0.1:9000/", ZB_E_INVALID_ARG, 0, nullptr, 0, nullptr},
      {"http://a%3Ab:secret@127.0.0.1:9000/", ZB_E_INVALID_ARG, 0, nullptr, 0, nullptr},
      {"http://u:bad%zz@127.0.0.1:9000/", ZB_E_INVALID_ARG, 0, nullptr, 0, nullptr},
      {"http://u:%0a@127.0.0.1:9000/", ZB_E_INVALID_ARG, 0, nullptr, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri ? row.uri : "(null)");
    CZBNetServer server;
    ASSERT_EQ(server.Configure(row.uri), row.result);
    if (row.result != ZB_OK) continue;
    const CZBSocketAddress& v4 = server.GetAddress(ZB_AF_INET);
    const CZBSocketAddress& v6 = server.GetAddress(ZB_AF_INET6);
    char text[ZB_ADDRSTRLEN];
    EXPECT_EQ(v4.GetPort(), row.v4port);
    if (row.v4host) {
      EXPECT_STREQ(v4.ToString(text, false), row.v4host);
    }
    EXPECT_EQ(v6.GetPort(), row.v6port);
    if (row.v6host) {
      EXPECT_STREQ(v6.ToString(text, false), row.v6host);
    }
  }
}

// A loopback host must not be reachable through the machine's other
// addresses; the any-address must.
TEST_F(DiagServer, LoopbackHostBindsLoopbackOnly) {
  std::string other;
  std::vector<ZBAdapterInfo> adapters;
  ZBGetAdapters(adapters);
  for (const ZBAdapterInfo& a : adapters) {
    in_addr in{};
    if (inet_pton(AF_INET, a.ip, &in) == 1 && in.s_addr != 0 && (ntohl(in.s_addr) >> 24) != 127) {
      other = a.ip;
      break;
    }
  }
  if (other.empty()) GTEST_SKIP() << "no non-loopback IPv4 address here";

  struct Row {
    const char* host;
    bool reachable;
  };
  for (const Row& row : {Row{"127.0.0.1", false}, Row{"0.0.0.0", true}}) {
    SCOPED_TRACE(row.host);
    port = FreePort();
    std::string uri = std::string("http://") + row.host + ":" + std::to_string(port) + "/";
    ASSERT_EQ(ZBNETSStart(uri.c_str()), ZB_OK);
    ScopedFd fd(static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, other.c_str(), &to.sin_addr);
    // Windows tries a refused connect again for about two seconds before it
    // says so; only the result counts here.
    bool connected = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    EXPECT_EQ(connected, row.reachable);
    ScopedFd local(Connect());
    EXPECT_TRUE(local.IsValid());
    ZBNETSStop();
  }
}

TEST_F(DiagServer, Ipv6OpensOnTheNextPort) {
  if (!LoopbackServer(ZB_AF_INET6).IsOpen()) GTEST_SKIP() << "no IPv6 loopback";
  StartLoopback("/?ipv6=true");
  if (IsSkipped()) return;
  const unsigned short port6 = static_cast<unsigned short>(port + 1);
  EXPECT_TRUE(catcher.Contains(ListenOK("IPv6", port6)));
  ScopedFd fd(LoopbackServer::ConnectTo(port6, ZB_AF_INET6));
  ASSERT_TRUE(fd.IsValid());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET /none HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadResponse(fd.Get()).status, 400);
  // And only when asked for: IPv4 alone otherwise.
  ZBNETSStop();
  catcher.Clear();
  StartLoopback("/");
  ScopedFd v6(LoopbackServer::ConnectTo(static_cast<unsigned short>(port + 1), ZB_AF_INET6));
  EXPECT_FALSE(v6.IsValid());
  EXPECT_FALSE(catcher.Contains("IPv6"));
}

// A port that is not free fails the start, and nothing stays behind: a
// listener opened before the failing one is closed again, and the next start
// on a free port works.
TEST_F(DiagServer, StartFailsOnAPortItCannotOpen) {
  LoopbackServer held;
  EXPECT_EQ(ZBNETSStart(("http://127.0.0.1:" + std::to_string(held.Port()) + "/").c_str()), ZB_E_FAILED);
  EXPECT_TRUE(catcher.Contains("VEDIRServer(IPv4:" + std::to_string(held.Port()) + ")---->Listen Fail."));
  EXPECT_EQ(CZBNetServer::GetSessionCount(), ZB_E_STATE);

  LoopbackServer held6(ZB_AF_INET6);
  if (held6.IsOpen() && held6.Port() > 1) {
    catcher.Clear();
    const unsigned short below = static_cast<unsigned short>(held6.Port() - 1);
    EXPECT_EQ(ZBNETSStart(("http://127.0.0.1:" + std::to_string(below) + "/?ipv6=true").c_str()),
              ZB_E_FAILED);
    // The port below is someone else's only by chance; when it was ours,
    // it must be closed again.
    if (catcher.Contains(ListenOK("IPv4", below))) {
      EXPECT_TRUE(
          catcher.Contains("VEDIRServer(IPv6:" + std::to_string(held6.Port()) + ")---->Listen Fail."));
      ScopedFd left(LoopbackServer::ConnectTo(below));
      EXPECT_FALSE(left.IsValid());
    }
  }
  catcher.Clear();
  StartLoopback();
}

TEST_F(DiagServer, StartAttachDetachRules) {
  App a("a");
  EXPECT_EQ(ZBNETSAttach("/a", &a, kOnRequest), ZB_E_STATE);
  EXPECT_EQ(ZBNETSDetach("/a"), ZB_E_STATE);
  StartLoopback();
  EXPECT_EQ(ZBNETSStart("http://127.0.0.1:1/"), ZB_E_STATE);

  EXPECT_EQ(ZBNETSAttach(nullptr, &a, kOnRequest), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBNETSAttach("/a", nullptr, kOnRequest), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBNETSAttach("/a", &a, nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBNETSAttach("", &a, kOnRequest), ZB_E_INVALID_ARG);

  EXPECT_EQ(ZBNETSAttach("/ab", &a, kOnRequest), ZB_OK);
  EXPECT_EQ(ZBNETSAttach("/a", &a, kOnRequest), ZB_OK);  // a shorter prefix may join
  EXPECT_EQ(ZBNETSAttach("/ab", &a, kOnRequest), ZB_E_STATE);
  EXPECT_EQ(ZBNETSAttach("/a/b", &a, kOnRequest), ZB_E_STATE);

  EXPECT_EQ(ZBNETSDetach(nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBNETSDetach("/b"), ZB_E_NOT_FOUND);
  EXPECT_EQ(ZBNETSDetach("/abc"), ZB_OK);  // the first prefix of it: /ab
  EXPECT_EQ(ZBNETSDetach("/abc"), ZB_OK);  // then /a
  EXPECT_EQ(ZBNETSDetach("/abc"), ZB_E_NOT_FOUND);

  EXPECT_EQ(ZBNETSStop(), ZB_OK);
  EXPECT_EQ(ZBNETSStop(), ZB_OK);
  EXPECT_EQ(CZBNetServer::GetSessionCount(), ZB_E_STATE);
  catcher.Clear();
  StartLoopback();  // again after a stop
}

TEST_F(DiagServer, DispatchesByPrefixOnOneConnection) {
  StartLoopback();
  App ab("ab"), a("a"), log("log");
  ASSERT_EQ(ZBNETSAttach("/ab", &ab, kOnRequest), ZB_OK);
  ASSERT_EQ(ZBNETSAttach("/a", &a, kOnRequest), ZB_OK);
  ASSERT_EQ(ZBNETSAttach("/getlog", &log, kOnRequest), ZB_OK);

  struct Row {
    const char* request;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"GET /abc HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ab:/abc"},
      {"GET /ab?q=/a HTTP/1.1\r\n\r\n", 200, "ab:/ab?q=/a"},
      {"GET /ax/y?z HTTP/1.1\r\n\r\n", 200, "a:/ax/y?z"},
      {"GET /b HTTP/1.1\r\n\r\n", 400, ""},
      {"GET /?/ab HTTP/1.1\r\n\r\n", 400, ""},  // the query is not the path
      {"GET /getlog?x=1 HTTP/1.1\r\n\r\n", 200, "log:/getlog?x=1"},
      {"POST /getlog HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, "log:/getlog:hello"},
      {"HEAD /getlog HTTP/1.1\r\n\r\n", 200, "log:/getlog"},
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(fd.IsValid());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.request));
    Response reply = ReadResponse(fd.Get());
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    if (row.status == 400) {
      EXPECT_NE(reply.head.find("Content-Length: 0\r\n"), std::string::npos);
    }
  }
  // Two requests in one write are both answered.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET /b HTTP/1.1\r\n\r\nGET /abc HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadResponse(fd.Get()).status, 400);
  EXPECT_EQ(ReadResponse(fd.Get()).body, "ab:/abc");
  EXPECT_EQ(CZBNetServer::GetSessionCount(), 1);
  EXPECT_EQ(CZBNetServer::GetLogCount(), 0);
  EXPECT_FALSE(catcher.Contains("Removed."));
}

TEST_F(DiagServer, FaultsEndOnlyTheirSession) {
  StartLoopback();
  struct Row {
    const char* name;
    std::string bytes;
    bool closeWrite;
    const char* reason;
  };
  const Row rows[] = {
      {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "Chunked is not supported"},
      {"bad head", "GET\r\n\r\n", false, "Invalid request"},
      {"endless head", "GET / HTTP/1.1\r\n" + std::string(70000, 'x'), false, "Invalid request"},
      {"huge body", "POST /a HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nab", false, "Invalid content"},
      {"half a head, then gone", "GET / HTTP/1.1\r\n", true, "Peer closed"},
  };
  // A session that is fine throughout.
  ScopedFd keep(Connect());
  ASSERT_TRUE(keep.IsValid());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    catcher.Clear();
    ScopedFd fd(Connect());
    ASSERT_TRUE(fd.IsValid());
    // The server may close while the bytes are still going out.
    LoopbackServer::SendAll(fd.Get(), row.bytes);
    if (row.closeWrite) SockShutdown(fd.Get(), SHUT_WR);
    EXPECT_TRUE(catcher.WaitFor(std::string("Removed. Reason = ") + row.reason));
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }
  ASSERT_TRUE(LoopbackServer::SendAll(keep.Get(), "GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadResponse(keep.Get()).status, 400);
}

TEST_F(DiagServer, SilentSessionTimesOut) {
  CZBTestClock clock;
  port = FreePort();
  ASSERT_EQ(ZBNETSStart(("http://127.0.0.1:" + std::to_string(port) + "/").c_str()), ZB_OK);
  clock.Advance(10);
  ASSERT_TRUE(catcher.WaitFor(ListenOK("IPv4", port)));
  ScopedFd fd(Connect());
  ASSERT_TRUE(fd.IsValid());
  ASSERT_TRUE(catcher.WaitFor("): Start."));
  // Every request restarts the 5 s.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(4999);
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET /x HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(ReadResponse(fd.Get()).status, 400);
  }
  EXPECT_FALSE(catcher.Contains("Removed."));
  clock.Advance(5000);
  EXPECT_TRUE(catcher.WaitFor("Removed. Reason = Timeout"));
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

TEST_F(DiagServer, ApplicationTakesTheConnectionOver) {
  StartLoopback();
  App app("mine", true);
  ASSERT_EQ(ZBNETSAttach("/own", &app, kOnRequest), ZB_OK);
  ScopedFd fd(Connect());
  ASSERT_TRUE(fd.IsValid());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET /own/x HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(catcher.WaitFor("Removed. Reason = Application take over."));
  ASSERT_TRUE(WaitUntil([] { return CZBNetServer::GetSessionCount() == 0; }));

  // The server sent nothing; the application answers on its own.
  CZBHTTPSession* session = app.m_taken.load();
  ASSERT_NE(session, nullptr);
  CZBHTTPCommand& resp = session->GetResp();
  resp.SetStatus(200);
  resp.SetContentLength(2);
  ASSERT_EQ(session->SendResp(), ZB_OK);
  ASSERT_EQ(session->SendRespContent("ok", 2), 2);
  Response reply = ReadResponse(fd.Get());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  app.m_taken = nullptr;
  session->Release();
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

// Credentials in the start URL guard every route, the log included; a
// refused request is answered 401 on a connection that stays usable.
TEST_F(DiagServer, CredentialsGuardEveryRoute) {
  StartLoopback("/", "diag:p%40ss@");  // the secret is "p@ss"
  if (IsSkipped()) return;
  App app("a");
  ASSERT_EQ(ZBNETSAttach("/a", &app, kOnRequest), ZB_OK);
  const std::string right = Basic("diag", "p@ss");
  struct Row {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"no credentials", "GET /a HTTP/1.1\r\n\r\n", 401, ""},
      {"right", "GET /a HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n", 200, "a:/a"},
      {"scheme in lower case", "GET /a HTTP/1.1\r\nAuthorization: basic " + right.substr(6) + "\r\n\r\n", 200,
       "a:/a"},
      {"wrong password", "GET /a HTTP/1.1\r\nAuthorization: " + Basic("diag", "p@sS") + "\r\n\r\n", 401, ""},
      {"password cut short", "GET /a HTTP/1.1\r\nAuthorization: " + Basic("diag", "p@s") + "\r\n\r\n", 401,
       ""},
      {"password too long", "GET /a HTTP/1.1\r\nAuthorization: " + Basic("diag", "p@ss1") + "\r\n\r\n", 401,
       ""},
      {"empty password", "GET /a HTTP/1.1\r\nAuthorization: " + Basic("diag", "") + "\r\n\r\n", 401, ""},
      {"wrong user", "GET /a HTTP/1.1\r\nAuthorization: " + Basic("diak", "p@ss") + "\r\n\r\n", 401, ""},
      {"the escape as written", "GET /a HTTP/1.1\r\nAuthorization: " + Basic("diag", "p%40ss") + "\r\n\r\n",
       401, ""},
      {"another scheme", "GET /a HTTP/1.1\r\nAuthorization: Bearer " + right.substr(6) + "\r\n\r\n", 401, ""},
      {"log without credentials", "GET /getlog HTTP/1.1\r\n\r\n", 401, ""},
      {"body without credentials", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 401, ""},
      {"unattached path, right", "GET /b HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n", 400, ""},
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(fd.IsValid());
  int calls = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.request));
    Response reply = ReadResponse(fd.Get());
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    const bool challenged =
        reply.head.find("\r\nWWW-Authenticate: Basic realm=\"DEDovIzer diagnostics\"\r\n") !=
        std::string::npos;
    EXPECT_EQ(challenged, row.status == 401) << reply.head;
    if (row.status == 200) ++calls;
    EXPECT_EQ(app.m_calls.load(), calls);  // a refused request reaches no route
  }
  EXPECT_EQ(CZBNetServer::GetLogCount(), 0);
  EXPECT_EQ(CZBNetServer::GetSessionCount(), 1);

  // With the right credentials the log streams.
  ScopedFd log(Connect());
  ASSERT_TRUE(log.IsValid());
  ASSERT_TRUE(
      LoopbackServer::SendAll(log.Get(), "GET /getlog HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n"));
  EXPECT_EQ(ReadResponse(log.Get()).status, 200);
  EXPECT_TRUE(WaitUntil([] { return CZBNetServer::GetLogCount() == 1; }));
  // The secret never reaches the debug output, which the log streams.
  EXPECT_EQ(catcher.Text().find("p%40ss"), std::string::npos);
  EXPECT_EQ(catcher.Text().find("p@ss"), std::string::npos);
  EXPECT_TRUE(catcher.Contains("uri = http://127.0.0.1:" + std::to_string(port) + "/"));
}

}  // namespace
