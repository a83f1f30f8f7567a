// Why a call failed, as a host reads it: ZBErrorReason() on the thread that
// made the call, after HTTPStart on a taken port or with unusable TLS files,
// and after a client session's exchange that was refused, not trusted or
// made to the wrong name; the failure's debug line ends with the same text.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DEDovIzerSSL.h"
#include "DebugCatcher.h"
#include "HTTPSocketSSL.h"
#include "IZBNETHTTPSession.h"
#include "LoopbackServer.h"
#include "REZevu/ZBError.h"
#include "TempDir.h"
#include "TestCA.h"
#include "TestNet.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

#ifdef _WIN32
constexpr int kSockErrInUse = WSAEADDRINUSE;
#else
constexpr int kSockErrInUse = EADDRINUSE;
#endif

struct SessionReleaser {
  void operator()(IZBNETHTTPSession* s) const {
    if (s) s->Release();
  }
};
using SessionPtr = std::unique_ptr<IZBNETHTTPSession, SessionReleaser>;

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// One GET through a new client session: its result, and the reason it left.
struct Fetched {
  int result;
  std::string reason;
  int status;
};
Fetched Fetch(const std::string& url) {
  SessionPtr s(IZBNETHTTPSession::CreateSession(0));
  if (!s || s->Open(url.c_str(), nullptr, nullptr) != ZB_OK) return {ZB_E_INVALID_ARG, "", 0};
  int r = s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, 5000);
  return {r, ZBErrorReason(), r == ZB_OK ? s->GetCommandRecv()->GetStatus() : 0};
}

TEST(FailureReasons, HTTPStartOnATakenPortSaysWhyOnTheCallersThread) {
  DebugCatcher debug;
  LoopbackServer taken;  // 127.0.0.1:port is in use, so the any-address is too
  const std::string port = std::to_string(taken.Port());
  TestServer server;
  ASSERT_EQ(server.Create(1, 0, 0), ZB_OK);
  ZBSetErrorReason("left over from before");
  ASSERT_EQ(server.HTTPStart(taken.Port(), ZB_AF_INET, false, 0), ZB_E_FAILED);
  const std::string reason = "listen on 0.0.0.0:" + port + ": " + ZBSystemErrorText(kSockErrInUse);
  EXPECT_EQ(ZBErrorReason(), reason);
  EXPECT_TRUE(debug.Contains("INETHTTPServer(IPv4:" + port + ")---->Listen Fail. " + reason + "\n"))
      << debug.Text();
  // The reason is this thread's alone.
  std::string other = "unset";
  std::thread([&] { other = ZBErrorReason(); }).join();
  EXPECT_EQ(other, "");
  // A call that works clears it.
  EXPECT_EQ(server.HTTPStart(FreePort(), ZB_AF_INET, false, 0), ZB_OK);
  EXPECT_STREQ(ZBErrorReason(), "");
  EXPECT_EQ(server.HTTPStart(0, ZB_AF_INET, false, 0), ZB_E_NO_ROOM);
  EXPECT_STREQ(ZBErrorReason(), "HTTP listener on port 0: every listener slot of the server is taken");
}

// The certificate and key of an HTTPS listener are checked when it starts;
// a failed start keeps nothing, so the corrected files work on the next.
// Then the client side of the same server: trust, name and refusal.
TEST(FailureReasons, HTTPSStartChecksTheFilesAndClientsSayWhyTheyDoNotConnect) {
  static TestCA ca;
  ASSERT_TRUE(ca.IsReady());
  TempDir dir;
  const std::string missing = dir.File("none.pem"), text = dir.File("notes.txt");
  std::ofstream(text) << "this is not a certificate\n";
  // As in a process that has started no HTTPS listener yet.
  IHTTPSocketSSL::HTTPSInvalidate();
  struct Row {
    const char* note;
    std::string cert, key;
    int result;
    std::string reason;  // the start of ZBErrorReason()
    const char* cause;   // OpenSSL's words that follow it
    std::string file;    // the file whose load line fails
  } rows[] = {
      {"missing certificate", missing, ca.AddressOnlyKey(), ZB_E_FAILED,
       "HTTPS certificate " + missing + ": ", "No such file or directory", missing},
      {"certificate not PEM", text, ca.AddressOnlyKey(), ZB_E_FAILED, "HTTPS certificate " + text + ": ",
       "no start line", text},
      {"key of another certificate", ca.AddressOnlyCert(), ca.ServerKey(), ZB_E_FAILED,
       "HTTPS private key " + ca.ServerKey() + " (for certificate " + ca.AddressOnlyCert() + "): ",
       "key values mismatch", ca.ServerKey()},
      {"corrected", ca.AddressOnlyCert(), ca.AddressOnlyKey(), ZB_OK, "", "", ""},
  };
  DebugCatcher debug;
  const int descriptors = LoopbackServer::FdCount();
  {
    TestServer server;
    ASSERT_EQ(server.Create(1, 0, 0), ZB_OK);
    unsigned short port = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.note);
      ASSERT_EQ(DEDOVIzerSetSSLFiles(row.cert.c_str(), row.key.c_str()), ZB_OK);
      port = FreePort();
      debug.Clear();
      ASSERT_EQ(server.HTTPStart(port, ZB_AF_INET, true, 0), row.result);
      const std::string reason = ZBErrorReason();
      if (row.result == ZB_OK) {
        EXPECT_EQ(reason, "");
        break;
      }
      EXPECT_TRUE(StartsWith(reason, row.reason)) << reason;
      EXPECT_NE(reason.find(row.cause, row.reason.size()), std::string::npos) << reason;
      // The lines say it too: the file's own line, then the listener's.
      EXPECT_TRUE(debug.Contains("file = " + row.file + ", ret = 0 " + row.cause)) << debug.Text();
      EXPECT_TRUE(
          debug.Contains("INETHTTPServer(IPv4:" + std::to_string(port) + ")---->Listen Fail. " + reason))
          << debug.Text();
      // Nothing listens, and no slot is kept.
      EXPECT_FALSE(ScopedFd(LoopbackServer::ConnectTo(port)).IsValid());
      EXPECT_EQ(server.HTTPStop(port, ZB_AF_INET), ZB_E_NOT_FOUND);
    }
    ASSERT_TRUE(debug.WaitFor(ListenLine(port)));
    server.onRequest = [](IZBNETHTTPSession* s) { return s->HTTPDone(200); };

    const std::string at = "127.0.0.1:" + std::to_string(port);
    const std::string gone = "127.0.0.1:" + std::to_string(FreePort());
    const std::string missing = ca.CAFile() + ".missing";
    struct Client {
      const char* note;
      const std::string& trust;
      std::string url;
      int result;
      std::string reason;
    } clients[] = {
        {"trusted, by address", ca.CAFile(), "https://" + at + "/", ZB_OK, ""},
        {"untrusted", ca.OtherCAFile(), "https://" + at + "/", ZB_E_FAILED,
         "TLS handshake with " + at + ": certificate verify failed (unable to get local issuer certificate)"},
        {"name not in the certificate", ca.CAFile(), "https://localhost:" + std::to_string(port) + "/",
         ZB_E_FAILED,
         "TLS handshake with localhost:" + std::to_string(port) +
             ": certificate verify failed (hostname mismatch)"},
        {"trust file missing", missing, "https://" + at + "/", ZB_E_FAILED,
         "TLS handshake with " + at +
             ": certificate verify failed (unable to get local issuer certificate); trust store not loaded "
             "(file " +
             missing},
        {"refused", ca.CAFile(), "https://" + gone + "/", ZB_E_FAILED,
         "connect to " + gone + ": " + ZBSystemErrorText(kSockErrRefused)},
    };
    for (const Client& c : clients) {
      SCOPED_TRACE(c.note);
      ASSERT_EQ(DEDOVIzerSetSSLTrust(c.trust.c_str(), nullptr), ZB_OK);
      Fetched got = Fetch(c.url);
      EXPECT_EQ(got.result, c.result);
      // The missing file's row ends with OpenSSL's words and a bracket.
      EXPECT_EQ(got.reason.substr(0, c.reason.size()), c.reason);
      EXPECT_EQ(got.reason.size() > c.reason.size(), c.trust == missing) << got.reason;
      if (c.result == ZB_OK) {
        EXPECT_EQ(got.status, 200);
      }
    }
    // Every connection the clients made has ended on the server too.
    EXPECT_TRUE(WaitUntil([&] { return server.Manager()->GetSessionCount() == 0; }));
  }
  // Nothing the failed starts opened is left: not more descriptors than
  // before the server (its workers' own are gone with it).
  EXPECT_LE(LoopbackServer::FdCount(), descriptors);
  DEDOVIzerSetSSLTrust(nullptr, nullptr);
  DEDOVIzerSetSSLFiles(nullptr, nullptr);
  IHTTPSocketSSL::HTTPSInvalidate();
}

}  // namespace
