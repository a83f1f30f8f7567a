// TLS socket: real handshakes with openssl s_client / s_server and curl, our
// client against our server, server verification on the client side, the
// server's handshake budget and the failure paths that close the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DEDovIzerSSL.h"
#include "DebugCatcher.h"
#include "HTTPSocketSSL.h"
#include "IZBHTTPSocket.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBString.h"
#include "TestCA.h"
#include "TestNet.h"

#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "REZevu/ZBSsl.h"

namespace {

// One TestCA object, constructed on the first call, serves the tests of this file. SetUp checks
// IsReady() before a test body uses its certificate paths.
const TestCA& CA() {
  static TestCA ca;
  return ca;
}

// Sockets are reference counted, so the smart pointer gives back its one reference with Release()
// and does not delete the object.
struct Releaser {
  void operator()(IZBHTTPSocket* s) const {
    if (s) s->Release();
  }
};
using TLSPtr = std::unique_ptr<IHTTPSocketSSL, Releaser>;

// client picks the role: true for a socket that connects, false for one that accepts. The IsSSL()
// check guards the static_cast below: an object of another kind is released and null returned. A
// null from CreateObject comes out as an empty pointer.
TLSPtr NewTLS(bool client) {
  IZBHTTPSocket* s = IZBHTTPSocket::CreateObject("HTTPS", client);
  if (s && !s->IsSSL()) {
    s->Release();
    return nullptr;
  }
  return TLSPtr(static_cast<IHTTPSocketSSL*>(s));
}

// The process-wide server context built from cert and key for one test.
class ServerContext {
 public:
  // The order matters: the old context is dropped first, then the files are set, and
  // HTTPSCreateSSL reads them last. A constructor cannot use the ASSERT_ macros, so the code is
  // kept for the test to check through Result().
  ServerContext(const std::string& cert, const std::string& key) {
    IHTTPSocketSSL::HTTPSInvalidate();
    DEDOVIzerSetSSLFiles(cert.c_str(), key.c_str());
    m_result = IHTTPSocketSSL::HTTPSCreateSSL();
  }
  // Both settings are process-wide. Undoing them here also covers a test that leaves early through
  // a failed ASSERT.
  ~ServerContext() {
    IHTTPSocketSSL::HTTPSInvalidate();
    DEDOVIzerSetSSLFiles(nullptr, nullptr);
  }
  int Result() const { return m_result; }

 private:
  int m_result;
};

// The client trust store for one test (null: the default).
class Trust {
 public:
  // The setting is process-wide, so the object has to exist before the client connects and stay in
  // scope until the handshake is over.
  explicit Trust(const char* caFile) { DEDOVIzerSetSSLTrust(caFile, nullptr); }
  ~Trust() { DEDOVIzerSetSSLTrust(nullptr, nullptr); }
};

// Accepts one connection and gives it to the server socket; *fd gets the
// handle.
int AcceptTLS(LoopbackServer& server, IHTTPSocketSSL* sock, int* fd = nullptr) {
  // -100 is this helper's own result when the listener yields no connection; sock is then
  // untouched and *fd keeps the caller's value.
  int h = server.Accept(5000);
  if (h < 0) return -100;
  // On a blocking handle a read from a silent peer could hold the thread past any time limit, so
  // the mode is changed before the handshake starts.
  CZBSocket::EnableBlock(static_cast<ZBSOCKET>(h), false);
  if (fd) *fd = h;
  // The 100 given here is not the limit for a stalled handshake: the test of stalled handshakes
  // expects a reason that names 1000 ms.
  return sock->Accept(static_cast<unsigned long long>(h), 100);
}

int ConnectTLS(IHTTPSocketSSL* sock, unsigned short port, unsigned int timeout) {
  // The connection goes to an address, so a host name to check the certificate against has to come
  // from SetHostName. Without one the address itself is checked.
  CZBSocketAddress peer("127.0.0.1", port), local(ZB_AF_INET);
  return sock->Connect(local, peer, timeout);
}

// Reads into *got until it holds needle (returns 1) or a read fails (returns
// the code); 0 after 5 s without either.
int ReadUntil(IZBHTTPSocket* sock, const std::string& needle, std::string* got) {
  // Text already in *got counts: if it holds needle, the result is 1 without a read. The deadline
  // is tested between reads, so the call can last about one 200 ms read longer than 5 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got->find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return 0;
    char buf[4096];
    int r = sock->Recv(buf, sizeof buf, 200);
    if (r < 0) return r;
    // A read that returns 0 brought no data; it appends nothing and the loop goes on.
    got->append(buf, static_cast<size_t>(r));
  }
  return 1;
}

// Reads until a read fails; returns that code (0 after 5 s).
int ReadToEnd(IZBHTTPSocket* sock, std::string* got) {
  // The needle is text the peers here do not send, so ReadUntil can end only by a failed read or
  // by its deadline. The length 14 is 13 characters plus the literal's closing zero byte.
  return ReadUntil(sock, std::string("\xff\xfe never sent", 14), got);
}

// openssl s_server answering one connection with its status page; returns
// the port it listens on, 0 when it did not start.
unsigned short StartOpensslServer(ChildProcess& child, const std::string& cert, const std::string& key) {
  // Port 0 lets the system choose a free port, which avoids clashes with other programs; the real
  // number is then read from the ACCEPT line.
  if (!child.Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www",
                    "-naccept", "1"}))
    return 0;
  // atoi gives 0 for text without leading digits, so a server that printed no ACCEPT line is
  // reported as port 0.
  return static_cast<unsigned short>(std::atoi(child.WaitLine("ACCEPT 127.0.0.1:", 10000).c_str()));
}

class TLSSocket : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running. The variables are cleared so that
  // the environment of the machine cannot decide which CA a client trusts.
  void SetUp() override {
    ASSERT_TRUE(CA().IsReady());
    UnsetEnvVar("DEDOVIZER_SSL_CA_FILE");
    UnsetEnvVar("DEDOVIZER_SSL_CA_PATH");
  }
};

// Each row sets up one source of the file names and reads the choice from the debug lines. The
// first row fills the call and the environment with different pairs, so the line shows which of
// them won.
TEST_F(TLSSocket, ServerFilesComeFromTheCallThenTheEnvironmentThenTheDefault) {
  const std::string cert = CA().ServerCert(), key = CA().ServerKey();
  const std::string other = CA().WrongNameCert(), otherKey = CA().WrongNameKey();
  struct Row {
    const char* note;
    const char *setCert, *setKey, *envCert, *envKey;
    std::string expectCert, expectKey;
    // Expected both from loading the certificate and from checking the key; OpenSSL reports
    // success as 1.
    int certOk;
    int result;
  } rows[] = {
      {"call wins", cert.c_str(), key.c_str(), other.c_str(), otherKey.c_str(), cert, key, 1, ZB_OK},
      {"environment", nullptr, nullptr, other.c_str(), otherKey.c_str(), other, otherKey, 1, ZB_OK},
      // Not on this machine: no context is made from it.
      {"fixed default", nullptr, nullptr, nullptr, nullptr, "/mnt/mtd/Config/ssl/servcert.pem",
       "/mnt/mtd/Config/ssl/servkey.pem", 0, ZB_E_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    if (row.envCert) SetEnvVar("DEDOVIZER_SSL_CERT", row.envCert);
    if (row.envKey) SetEnvVar("DEDOVIZER_SSL_KEY", row.envKey);
    // The context is process-wide, so the one of the row before is dropped before this row builds
    // its own.
    IHTTPSocketSSL::HTTPSInvalidate();
    DEDOVIzerSetSSLFiles(row.setCert, row.setKey);
    DebugCatcher lines;
    EXPECT_EQ(IHTTPSocketSSL::HTTPSCreateSSL(), row.result);
    // Later rows depend on this: "fixed default" is reached only when the call and both variables
    // give nothing.
    UnsetEnvVar("DEDOVIZER_SSL_CERT");
    UnsetEnvVar("DEDOVIZER_SSL_KEY");
    DEDOVIzerSetSSLFiles(nullptr, nullptr);
    IHTTPSocketSSL::HTTPSInvalidate();
    EXPECT_TRUE(lines.Contains("SSL_CTX_use_certificate_file, file = " + row.expectCert +
                               ", ret = " + std::to_string(row.certOk)))
        << lines.Text();
    // The match is exact down to the tab here and the two spaces before ret in the next check, so
    // a change of the log text has to be made here too.
    EXPECT_TRUE(lines.Contains("SSL_CTX_use_PrivateKey_file,\tfile = " + row.expectKey)) << lines.Text();
    EXPECT_TRUE(lines.Contains("SSL_CTX_check_private_key,  ret = " + std::to_string(row.certOk)))
        << lines.Text();
  }
}

// Follows one connection from the handshake through data in both directions to the client's close,
// with openssl judging our certificate.
TEST_F(TLSSocket, ServerTalksToOpensslClientUntilItsOrderlyClose) {
  ServerContext ctx(CA().ServerCert(), CA().ServerKey());
  ASSERT_EQ(ctx.Result(), ZB_OK);
  LoopbackServer server;
  ASSERT_TRUE(server.IsOpen());
  ChildProcess client;
  // The client may connect before the server side accepts: the listening socket queues it. It
  // connects to the listener's address but checks the name localhost, and -verify_return_error
  // makes a bad certificate end the handshake.
  ASSERT_TRUE(
      client.Start({"openssl", "s_client", "-connect", server.Address(), "-CAfile", CA().CAFile(),
                    "-verify_return_error", "-verify_hostname", "localhost", "-servername", "localhost"}));
  TLSPtr sock = NewTLS(false);
  ASSERT_TRUE(sock);
  ASSERT_EQ(AcceptTLS(server, sock.get()), ZB_OK);
  EXPECT_TRUE(sock->IsConnect());

  CZBString hello("hello from the server\n");
  // 22 is the 21 characters of the text and its newline.
  EXPECT_EQ(sock->Send(hello, 2000), 22);
  EXPECT_TRUE(client.WaitOutput("hello from the server", 5000)) << client.Output();
  EXPECT_NE(client.Output().find("Verify return code: 0 (ok)"), std::string::npos) << client.Output();

  // On the end of its input s_client sends what it read, then close_notify.
  ASSERT_TRUE(client.Write("ping\n"));
  // The input is closed only after "ping" is written, so the line still reaches the server ahead
  // of the closing alert.
  client.CloseInput();
  std::string got;
  EXPECT_EQ(ReadUntil(sock.get(), "ping\n", &got), 1) << got;
  // "ping" is in got already, so this call reads on to the close, which Recv reports as ZB_E_READ
  // and not as 0. A 0 would mean that the 5 s ran out.
  EXPECT_EQ(ReadToEnd(sock.get(), &got), ZB_E_READ);
  EXPECT_EQ(client.Wait(5000), 0) << client.Output();
}

TEST_F(TLSSocket, ServerAnswersCurl) {
  SKIP_WITHOUT_PROGRAM("curl");
  ServerContext ctx(CA().ServerCert(), CA().ServerKey());
  LoopbackServer server;
  ChildProcess curl;
  ASSERT_TRUE(curl.Start({"curl", "-sS", "--max-time", "10", "--cacert", CA().CAFile(),
                          "https://127.0.0.1:" + std::to_string(server.Port()) + "/page"}));
  TLSPtr sock = NewTLS(false);
  ASSERT_EQ(AcceptTLS(server, sock.get()), ZB_OK) << curl.Output();
  std::string request;
  // A GET without a body ends at the first empty line, so nothing more has to be read before the
  // answer.
  ASSERT_EQ(ReadUntil(sock.get(), "\r\n\r\n", &request), 1);
  EXPECT_EQ(request.compare(0, 14, "GET /page HTTP"), 0) << request;
  // Content-Length is 11: "hello curl" has 10 characters and the newline is the last. With it curl
  // knows the body is complete without waiting for the connection to close.
  CZBString answer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello curl\n");
  EXPECT_GT(sock->Send(answer, 2000), 0);
  EXPECT_EQ(curl.Wait(10000), 0) << curl.Output();
  EXPECT_EQ(curl.Output(), "hello curl\n");
}

// Each row gives the server side a client that cannot finish the handshake. Silence has to end in
// ZB_E_TIMEOUT, wrong bytes or a close in ZB_E_FAILED, and in each case the handle has to be
// closed.
TEST_F(TLSSocket, FailedOrStalledServerHandshakeClosesTheSocket) {
  ServerContext ctx(CA().ServerCert(), CA().ServerKey());
  // A TLS handshake record header announcing 512 bytes, followed by 10.
  const std::string truncated = std::string("\x16\x03\x01\x02\x00", 5) + std::string(10, '\x01');
  struct Row {
    const char* note;
    // A std::string and not a char pointer, because the truncated record holds a zero byte that
    // would end a C string early.
    std::string bytes;
    bool closeAfter;
    int expected;
  } rows[] = {
      {"connects and sends nothing", "", false, ZB_E_TIMEOUT},
      {"truncated record, then silence", truncated, false, ZB_E_TIMEOUT},
      {"truncated record, then close", truncated, true, ZB_E_FAILED},
      {"plain HTTP instead of TLS", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, ZB_E_FAILED},
      {"closes at once", "", true, ZB_E_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    LoopbackServer server;
    // The client connects, sends and perhaps closes before the server accepts. The system keeps
    // the connection and its bytes, so one thread can play both sides.
    ScopedFd peer(LoopbackServer::ConnectTo(server.Port()));
    ASSERT_TRUE(peer.IsValid());
    ASSERT_TRUE(row.bytes.empty() || LoopbackServer::SendAll(peer.Get(), row.bytes));
    if (row.closeAfter) peer.Reset();
    DebugCatcher lines;
    TLSPtr sock = NewTLS(false);
    int fd = -1;
    EXPECT_EQ(AcceptTLS(server, sock.get(), &fd), row.expected);
    EXPECT_FALSE(sock->IsConnect());
    EXPECT_EQ(sock->GetSocket(), INVALID_SOCKET);
    // fd was copied before the handshake began, since the socket gives INVALID_SOCKET after the
    // failure and could not name the handle any more.
    EXPECT_FALSE(LoopbackServer::IsOpenFd(static_cast<unsigned long long>(fd)));
    // The reason names the client's address where it still has one.
    const std::string reason = ZBErrorReason();
    // 19 is the length of "TLS handshake with ".
    EXPECT_EQ(reason.compare(0, 19, "TLS handshake with "), 0) << reason;
    // In the timeout rows the client's handle is still open, so its port can be asked for and the
    // whole reason compared. The other rows check the start of the text only.
    if (row.expected == ZB_E_TIMEOUT) {
      EXPECT_TRUE(lines.Contains("IHTTPSocketSSL::OnConnect")) << lines.Text();
      CZBSocketAddress client;
      // The name of the client's own handle is the address and port that the server sees as its
      // peer.
      ASSERT_EQ(client.SetSocketName(static_cast<ZBSOCKET>(peer.Get())), ZB_OK);
      EXPECT_EQ(reason, "TLS handshake with 127.0.0.1:" + std::to_string(client.GetPort()) +
                            ": no answer within 1000 ms");
    }
  }
}

// The two refusals differ in who owns the handle afterwards: a socket of the wrong role leaves it
// with the caller, a server socket without a context closes it.
TEST_F(TLSSocket, AcceptRefusesClientSocketsAndMissingContext) {
  // Drops any server context, which the second half of the test needs to be absent.
  IHTTPSocketSSL::HTTPSInvalidate();
  LoopbackServer server;
  ScopedFd peer(LoopbackServer::ConnectTo(server.Port()));
  TLSPtr client = NewTLS(true);
  ScopedFd accepted(server.Accept(5000));
  ASSERT_TRUE(accepted.IsValid());
  // The wrong role is refused before the handle is taken over, so accepted still owns it and it
  // stays open.
  EXPECT_EQ(client->Accept(static_cast<unsigned long long>(accepted.Get()), 100), ZB_E_STATE);
  EXPECT_EQ(client->GetSocket(), INVALID_SOCKET);
  EXPECT_TRUE(LoopbackServer::IsOpenFd(static_cast<unsigned long long>(accepted.Get())));

  // Without a server context the handle is closed.
  TLSPtr sock = NewTLS(false);
  // Ownership passes to the socket here, which closes the handle even though Accept fails. If
  // accepted kept it, the handle would be closed twice, and its number may belong to something
  // else by then.
  int fd = accepted.Release();
  EXPECT_EQ(sock->Accept(static_cast<unsigned long long>(fd), 100), ZB_E_UNSUPPORTED);
  EXPECT_EQ(sock->GetSocket(), INVALID_SOCKET);
  EXPECT_FALSE(LoopbackServer::IsOpenFd(static_cast<unsigned long long>(fd)));
}

// Each row starts a fresh s_server with one certificate and connects with one choice of trust and
// host name. Accepted rows go on to fetch the status page; refused rows check the exact reason.
TEST_F(TLSSocket, ClientVerifiesServerCertificate) {
  struct Row {
    const char* note;
    std::string cert, key;
    const char* trust;     // DEDOVIzerSetSSLTrust file; null: the default
    const char* trustEnv;  // DEDOVIZER_SSL_CA_FILE; null: unset
    const char* host;      // SetHostName; null: check the address
    int expected;
    const char* reason;  // part of the debug line of a refusal
  };
  // The rows keep c_str() pointers into these two strings, so the strings have to outlive the
  // table.
  const std::string ca = CA().CAFile(), other = CA().OtherCAFile();
  const Row rows[] = {
      {"configured CA and name", CA().ServerCert(), CA().ServerKey(), ca.c_str(), nullptr, "localhost", ZB_OK,
       ""},
      {"address checked without a name", CA().ServerCert(), CA().ServerKey(), ca.c_str(), nullptr, nullptr,
       ZB_OK, ""},
      {"CA from the environment", CA().ServerCert(), CA().ServerKey(), nullptr, ca.c_str(), "localhost",
       ZB_OK, ""},
      {"name does not match", CA().WrongNameCert(), CA().WrongNameKey(), ca.c_str(), nullptr, "localhost",
       ZB_E_FAILED, "hostname mismatch"},
      {"address does not match", CA().WrongNameCert(), CA().WrongNameKey(), ca.c_str(), nullptr, nullptr,
       ZB_E_FAILED, "IP address mismatch"},
      {"unknown CA", CA().ServerCert(), CA().ServerKey(), other.c_str(), nullptr, "localhost", ZB_E_FAILED,
       "unable to get local issuer certificate"},
      {"system store does not know the test CA", CA().ServerCert(), CA().ServerKey(), nullptr, nullptr,
       "localhost", ZB_E_FAILED, "unable to get local issuer certificate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    Trust trust(row.trust);
    if (row.trustEnv) SetEnvVar("DEDOVIZER_SSL_CA_FILE", row.trustEnv);
    // The server ends after one connection (-naccept 1), so each row needs its own process and
    // port.
    ChildProcess server;
    unsigned short port = StartOpensslServer(server, row.cert, row.key);
    ASSERT_NE(port, 0) << server.Output();
    DebugCatcher lines;
    TLSPtr sock = NewTLS(true);
    // A null name is accepted too and turns the check to the peer's address.
    ASSERT_EQ(sock->SetHostName(row.host), ZB_OK);
    int r = ConnectTLS(sock.get(), port, 5000);
    // Unset before the ASSERT below, which would leave the test at once and keep the variable set.
    UnsetEnvVar("DEDOVIZER_SSL_CA_FILE");
    ASSERT_EQ(r, row.expected) << lines.Text();
    if (r != ZB_OK) {
      EXPECT_TRUE(lines.Contains(row.reason)) << lines.Text();
      // The caller's reason: OpenSSL's, with the verification result, and
      // the name (or the address) with the port.
      const std::string reason = std::string("TLS handshake with ") + (row.host ? row.host : "127.0.0.1") +
                                 ":" + std::to_string(port) + ": certificate verify failed (" + row.reason +
                                 ")";
      // For "name does not match" the text is "TLS handshake with localhost:<port>: certificate
      // verify failed (hostname mismatch)".
      EXPECT_EQ(ZBErrorReason(), reason);
      // The newline right after the reason means the debug line carries the same text as
      // ZBErrorReason() with nothing behind it.
      EXPECT_TRUE(lines.Contains("SSL_do_handshake error(1, 0) " + reason + "\n")) << lines.Text();
      EXPECT_EQ(sock->GetSocket(), INVALID_SOCKET);
      continue;
    }
    EXPECT_TRUE(sock->IsConnect());
    // 18 is 14 characters of request line and two line ends of 2 bytes each.
    ASSERT_EQ(sock->Send("GET / HTTP/1.0\r\n\r\n", 18, 2000), 18);
    std::string page;
    // s_server ends its page with close_notify: an orderly close.
    EXPECT_EQ(ReadToEnd(sock.get(), &page), ZB_E_READ);
    EXPECT_EQ(page.compare(0, 15, "HTTP/1.0 200 ok"), 0) << page;
  }
}

#ifdef _WIN32
// Windows: the default trust store of a client is the system's "ROOT"
// store (OpenSSL's own default there is an empty folder of its build).
TEST_F(TLSSocket, DefaultTrustIsTheWindowsRootStore) {
  // Holds a copy of each certificate's DER bytes, so the system store can be closed before the
  // comparison.
  std::vector<std::string> roots;
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(root, nullptr);
  // CertEnumCertificatesInStore frees the context passed to it, so the body must not free c, and a
  // loop that runs to null leaves nothing to free.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(root, nullptr); c;
       c = CertEnumCertificatesInStore(root, c))
    roots.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  CertCloseStore(root, 0);
  if (roots.empty()) GTEST_SKIP() << "the system's ROOT store is empty";
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(CZBSsl::LoadSystemTrust(ctx.get()));
  // Every root is there: each is found by its own subject.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // The store context serves for lookups only, so it is set up without a certificate or a chain to
  // verify.
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> look(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  ASSERT_TRUE(look && X509_STORE_CTX_init(look.get(), store, nullptr, nullptr) == 1);
  size_t found = 0;
  for (const std::string& der : roots) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets this separate p.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A root that OpenSSL cannot parse is not counted, and the final comparison then fails.
    if (!x) continue;
    // The returned object belongs to the caller and is freed below; X509_OBJECT_free accepts the
    // null of a failed lookup.
    X509_OBJECT* o = X509_STORE_CTX_get_obj_by_subject(look.get(), X509_LU_X509, X509_get_subject_name(x));
    if (o) ++found;
    X509_OBJECT_free(o);
    X509_free(x);
  }
  EXPECT_EQ(found, roots.size());
}
#endif

TEST_F(TLSSocket, OwnClientAndServerExchangeDataAndSeePendingBytes) {
  ServerContext ctx(CA().ServerCert(), CA().ServerKey());
  Trust trust(CA().CAFile().c_str());
  LoopbackServer server;
  const std::string message(1000, 'm');
  // The server needs its own thread because each side waits for the other during the handshake.
  // The lambda uses the locals by reference, so it has to be joined before they go.
  std::thread serverSide([&] {
    TLSPtr sock = NewTLS(false);
    int fd = -1;
    ASSERT_EQ(AcceptTLS(server, sock.get(), &fd), ZB_OK);
    // A socket that holds a connection refuses a second one untouched.
    EXPECT_EQ(sock->Accept(12345ULL, 100), ZB_E_STATE);
    EXPECT_EQ(sock->GetSocket(), static_cast<unsigned long long>(fd));
    EXPECT_TRUE(sock->IsConnect());
    // One write, one TLS record.
    EXPECT_EQ(sock->Send(message.data(), static_cast<unsigned int>(message.size()), 2000), 1000);
    std::string got;
    EXPECT_EQ(ReadUntil(sock.get(), "bye", &got), 1);
    // The client's last read still expects ZB_E_READ, the same code as for a close with an alert.
    sock->Close();  // quiet: no closing alert
  });

  TLSPtr sock = NewTLS(true);
  ASSERT_EQ(sock->SetHostName("localhost"), ZB_OK);
  ASSERT_EQ(ConnectTLS(sock.get(), server.Port(), 5000), ZB_OK);
  EXPECT_TRUE(sock->IsConnect());

  char buf[2000];
  int r = 0;
  // Recv may return 0 for a record that carries no application data, so the read is repeated, at
  // most 50 times 200 ms. The first data or an error ends the loop.
  for (int i = 0; i < 50 && r == 0; ++i) r = sock->Recv(buf, 10, 200);
  ASSERT_EQ(r, 10);
  // The rest of the record is decrypted already and invisible to select.
  EXPECT_TRUE(sock->HasPending());
  // The 1000 bytes fit in one record: 10 were taken above and the other 990 come in one call.
  EXPECT_EQ(sock->Recv(buf, sizeof buf, 2000), 990);
  EXPECT_FALSE(sock->HasPending());

  // The server waits for this text before it closes.
  EXPECT_EQ(sock->Send("bye", 3), 3);
  std::string rest;
  EXPECT_EQ(ReadToEnd(sock.get(), &rest), ZB_E_READ);
  serverSide.join();

  // A second Close is harmless and gives ZB_OK again, while sending, reading and waiting on a
  // closed socket give ZB_E_STATE.
  EXPECT_EQ(sock->Close(), ZB_OK);
  EXPECT_EQ(sock->Close(), ZB_OK);
  EXPECT_EQ(sock->Send("x", 1), ZB_E_STATE);
  EXPECT_EQ(sock->Recv(buf, sizeof buf, 10), ZB_E_STATE);
  EXPECT_EQ(sock->WaitConnect(10), ZB_E_STATE);
}

TEST_F(TLSSocket, SendReturnsPartialCountWhenPeerStopsReading) {
  ServerContext ctx(CA().ServerCert(), CA().ServerKey());
  Trust trust(CA().CAFile().c_str());
  LoopbackServer server;
  // Keeps the server's socket open but unread until the client's Send has returned. The 10 s limit
  // lets the thread end even without the signal.
  std::promise<void> done;
  std::thread serverSide([&] {
    TLSPtr sock = NewTLS(false);
    EXPECT_EQ(AcceptTLS(server, sock.get()), ZB_OK);
    done.get_future().wait_for(std::chrono::seconds(10));
  });
  TLSPtr sock = NewTLS(true);
  ASSERT_EQ(ConnectTLS(sock.get(), server.Port(), 5000), ZB_OK);
  // 64 MiB (67108864 bytes) is meant to be more than the socket buffers of both ends take, so the
  // write has to stop part way.
  const std::vector<char> big(64u << 20, 'b');
  int n = sock->Send(big.data(), static_cast<unsigned int>(big.size()));
  done.set_value();
  serverSide.join();
  // A client's stopped write returns the bytes that went out, so the count lies strictly between 0
  // and the full size.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(big.size()));
}

// A server write the socket could not take whole is retried from another
// address: an answer's output buffer may have been reallocated (a push
// appended to it) before the retry.
TEST_F(TLSSocket, ServerWriteRetriedFromAMovedBufferGoesOn) {
  ServerContext ctx(CA().ServerCert(), CA().ServerKey());
  Trust trust(CA().CAFile().c_str());
  LoopbackServer server;
  std::vector<char> sent(64u << 20);
  // The values repeat every 251 bytes, which no power of two is a multiple of, so a block of such
  // a size that is lost or sent twice shifts the pattern and shows.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
  // Carries the outcome of the server thread: the full size on success, -100 for a failed
  // handshake, -101 when the first write took everything and no retry was needed, or the error
  // code.
  std::promise<int> retried;
  std::promise<void> full;
  std::thread serverSide([&] {
    TLSPtr sock = NewTLS(false);
    if (AcceptTLS(server, sock.get()) != ZB_OK) {
      // Both promises are set on each way out, because the main thread waits for full without a
      // limit.
      full.set_value();
      retried.set_value(-100);
      return;
    }
    const unsigned int n = static_cast<unsigned int>(sent.size());
    auto first = std::make_unique<std::vector<char>>(sent);
    // The peer reads nothing yet: the write stops part way.
    int r = sock->Send(first->data(), n);
    full.set_value();
    // On the server side a write that stopped part way returns 0, not a partial count as on the
    // client. Any other value means there is nothing to retry.
    if (r != 0) {
      retried.set_value(r == static_cast<int>(n) ? -101 : r);
      return;
    }
    // The copy is made while the first buffer still exists, so the two addresses must differ; only
    // then is the first one freed.
    std::vector<char> moved(*first);
    first.reset();
    // The retry passes the same bytes and the full length again. OpenSSL takes a pending write
    // from another address only when its moving-buffer mode is on, and 0 means it is still
    // pending.
    for (int i = 0; i < 1000 && r == 0; ++i) r = sock->Send(moved.data(), n, 2000);
    retried.set_value(r);
  });
  TLSPtr sock = NewTLS(true);
  ASSERT_EQ(sock->SetHostName("localhost"), ZB_OK);
  ASSERT_EQ(ConnectTLS(sock.get(), server.Port(), 5000), ZB_OK);
  // Reading starts only after the first write has stopped; otherwise the server might get
  // everything out in one go.
  full.get_future().wait();
  std::string got;
  std::vector<char> buf(1 << 16);
  // 0 is also a record that held no data yet: only time ends the reading.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    int r = sock->Recv(buf.data(), static_cast<unsigned int>(buf.size()), 1000);
    if (r < 0) break;
    got.append(buf.data(), static_cast<size_t>(r));
  }
  serverSide.join();
  // The retried call reports the whole length, with the part sent by the first call included.
  EXPECT_EQ(retried.get_future().get(), static_cast<int>(sent.size()));
  ASSERT_EQ(got.size(), sent.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 64 MiB.
  EXPECT_TRUE(got.compare(0, got.size(), sent.data(), sent.size()) == 0);
}

// A zero timeout means "do one step and return": ZB_OK then says that nothing failed, and only
// IsConnect() tells whether the handshake is done.
TEST_F(TLSSocket, ClientHandshakeWithZeroTimeoutStaysPending) {
  Trust trust(CA().CAFile().c_str());
  LoopbackServer server;  // accepts in the kernel, never answers
  TLSPtr sock = NewTLS(true);
  ASSERT_EQ(sock->SetHostName("localhost"), ZB_OK);
  EXPECT_EQ(ConnectTLS(sock.get(), server.Port(), 0), ZB_OK);
  EXPECT_FALSE(sock->IsConnect());
  EXPECT_EQ(sock->WaitConnect(0), ZB_OK);
  EXPECT_FALSE(sock->IsConnect());
  char buf[16];
  // During the handshake both directions return 0, as for "nothing moved", and not an error.
  EXPECT_EQ(sock->Send("x", 1, 0), 0);
  EXPECT_EQ(sock->Recv(buf, sizeof buf, 0), 0);
  EXPECT_NE(sock->GetSocket(), INVALID_SOCKET);
  // A wait with a real limit is final: when it runs out, the socket is closed.
  EXPECT_EQ(sock->WaitConnect(300), ZB_E_TIMEOUT);
  EXPECT_EQ(sock->GetSocket(), INVALID_SOCKET);
}

}  // namespace
