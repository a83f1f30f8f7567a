// The client session end to end on loopback: against this library's own
// server, against Python's http.server (plain and TLS), and against raw
// sockets where a test needs byte-exact control of the answer.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "DEDovIzerSSL.h"
#include "DebugCatcher.h"
#include "FrameBuilder.h"
#include "HTTPSessionC.h"
#include "HTTPWire.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBCodec.h"
#include "REZevu/ZBError.h"
#include "TempDir.h"
#include "TestCA.h"
#include "TestNet.h"

namespace {

const unsigned int kWait = 5000;  // bound of every exchange that should succeed
const unsigned int kShort = 300;  // timeout of exchanges that are meant to run out

// Sessions are reference counted, so the smart pointer has to give back its reference with Release
// instead of deleting the object.
struct SessionReleaser {
  void operator()(IHTTPSessionC* s) const {
    if (s) s->Release();
  }
};
using SessionPtr = std::unique_ptr<IHTTPSessionC, SessionReleaser>;

// Takes over the first reference of the new session. The static_cast checks nothing: it relies on
// CreateSession(0) making a client session.
SessionPtr NewSession() {
  return SessionPtr(static_cast<IHTTPSessionC*>(IZBNETHTTPSession::CreateSession(0)));
}

// Copies by length, since a gzip body echoed by a server may contain zero bytes.
std::string Text(const CZBString& s) {
  return std::string(s.GetData(), s.GetLength());
}

// Looks up a head item of the last answer. A missing one gives "", which spares the callers a null
// check but makes it look the same as an empty one.
std::string Head(IZBNETHTTPSession* s, const char* name) {
  const char* v = s->GetCommandRecv()->GetHeadItem(name);
  return v ? v : "";
}

// One CA for the whole binary: the server context of the library is built
// once per process from its files.
TestCA& CA() {
  // Built on first use and kept until the process ends, so the files that the server context is
  // loaded from stay the same for all tests.
  static TestCA ca;
  return ca;
}

// Python's http.server with the routes the tests need. Every answer names
// its connection (X-Conn), and a line "CLOSED" follows each connection the
// server has shut.
const char kServerScript[] = R"PY(
import http.server, itertools, ssl, sys

conn_ids = itertools.count(1)
CHUNKS = [b"ab", b"cde", b"f" * 3000, b"tail"]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn = next(conn_ids)

    def log_message(self, *args):
        pass

    def reply(self, body, headers=()):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Conn", str(self.conn))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def stall(self):
        # Holds the connection until the client gives it up.
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True

    def raw(self, data, stall=True):
        self.wfile.write(data)
        self.wfile.flush()
        if stall:
            self.stall()

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def do_GET(self):
        p = self.path
        if p == "/keep":
            self.reply(b"hello")
        elif p == "/drop":
            self.reply(b"bye")
            self.close_connection = True
        elif p == "/close":
            self.reply(b"bye", [("Connection", "close")])
        elif p == "/chunked":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", False)
            for c in CHUNKS:
                self.chunk(c)
            self.raw(b"0\r\n\r\n", False)
        elif p == "/multipart":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n", False)
            for i in range(1, 4):
                part = b"part-%d" % i
                self.raw(b"--frame\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s\r\n"
                         % (len(part), part), False)
            self.stall()
        elif p == "/interim":
            self.raw(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal", False)
        elif p == "/interims":
            self.raw(b"HTTP/1.1 100 Continue\r\n\r\n" * 20)
        elif p == "/stall":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        elif p == "/stallhead":
            self.raw(b"HTTP/1.1 200 OK\r\n")
        elif p == "/garbage":
            self.raw(b"this is not a status line\r\n\r\n")
        elif p == "/badlength":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n")
        elif p == "/big":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + b"z" * 65536)
        elif p == "/hugehead":
            self.raw(b"HTTP/1.1 200 OK\r\nX-Big: " + b"h" * 40000 + b"\r\nContent-Length: 0\r\n\r\n")
        elif p == "/endless":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", False)
            try:
                while True:
                    self.chunk(b"e" * 65536)
            except OSError:
                self.close_connection = True
        else:
            self.send_error(404)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(n)
        self.reply(body, [("X-Got-Length", str(n)),
                          ("X-Got-Encoding", self.headers.get("Content-Encoding", "-")),
                          ("X-Got-Accept", self.headers.get("Accept-Encoding", "-"))])

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def shutdown_request(self, request):
        super().shutdown_request(request)
        print("CLOSED", flush=True)

srv = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("PORT %d" % srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// A server the tests talk to: its URLs and the id of the connection that
// answered the last exchange.
class Peer {
 public:
  // The tests hold a peer as unique_ptr<Peer>; without a virtual destructor the derived server
  // would not be shut down properly.
  virtual ~Peer() = default;
  virtual std::string Url(const std::string& path) const = 0;
};

// Runs the script above as a child process. The script binds port 0, so the system picks a free
// port, and prints the number, which Start reads.
class PythonPeer : public Peer {
 public:
  // With a certificate and key the server speaks TLS.
  bool Start(const std::string& cert = "", const std::string& key = "") {
    std::string script = m_dir.File("server.py");
    if (!WriteBytes(script, kServerScript)) return false;
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    // The script switches to TLS when it finds two further arguments, so certificate and key are
    // passed together or not at all.
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    m_tls = !cert.empty();
    if (!m_child.Start(argv)) return false;
    // The script prints this line after it has bound its socket, so a connection made afterwards
    // finds a listener. atoi turns a missing line into 0, which the return below reports as
    // failure.
    m_port = static_cast<unsigned short>(std::atoi(m_child.WaitLine("PORT ", 10000).c_str()));
    return m_port != 0;
  }
  std::string Url(const std::string& path) const override { return Url(path, "127.0.0.1"); }
  // The host can be chosen because TLS checks the certificate against the name in the URL: the
  // same server is reached as localhost and as 127.0.0.1.
  std::string Url(const std::string& path, const std::string& host) const {
    return (m_tls ? "https://" : "http://") + host + ":" + std::to_string(m_port) + path;
  }
  ChildProcess& Child() { return m_child; }

 private:
  TempDir m_dir;
  // Declared after the directory and therefore destroyed before it, so the script file outlives
  // the process that runs it.
  ChildProcess m_child;
  unsigned short m_port = 0;
  bool m_tls = false;
};

class TestServer : public IZBNETHTTPServer {
 public:
  // Delete runs while this class is still whole. Left to the base class, a late request could meet
  // an override and a function object that are already gone.
  ~TestServer() override { Delete(); }
  std::function<int(IZBNETHTTPSession*)> onRequest;
  // Requests are passed on to a function object, so a test can supply its answers as a lambda.
  // Without one they count as unsupported.
  int OnHTTPRequest(IZBNETHTTPSession* s) override { return onRequest ? onRequest(s) : ZB_E_UNSUPPORTED; }
};

// This library's server with /keep and /echo (the routes of the Python
// server) plus whatever a test adds with `extra`.
class OwnPeer : public Peer {
 public:
  // The server goes down first, then the kept sessions are released. Each Release here matches an
  // AddRef in Keep.
  ~OwnPeer() override {
    m_server.Delete();
    std::lock_guard<std::mutex> lock(m_lock);
    for (IZBNETHTTPSession* s : m_kept) s->Release();
  }

  bool Start(bool tls) {
    m_tls = tls;
    // The certificate files must be set before the server is created, because the process builds
    // its server context from them once.
    if (tls && DEDOVIzerSetSSLFiles(CA().ServerCert().c_str(), CA().ServerKey().c_str()) != 0) return false;
    m_port = FreePort();
    // Set before the server starts listening, so the first request already finds its handler.
    m_server.onRequest = [this](IZBNETHTTPSession* s) { return Answer(s); };
    if (m_server.Create(4, 0, 0) != 0 || m_server.HTTPStart(m_port, ZB_AF_INET, tls, 0) != 0) return false;
    // Waits for the line that names this very port, and so for the moment the server listens.
    // Without it a test could connect too early and be refused.
    return m_debug.WaitFor("INETHTTPServer(IPv4:" + std::to_string(m_port) + ")---->Listen OK.");
  }
  std::string Url(const std::string& path) const override {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + path;
  }
  // Keeps a session the server handed over, for a stream that outlives the
  // handler.
  void Keep(IZBNETHTTPSession* s) {
    // Keep is called from a handler on a server thread, while the destructor walks the list on the
    // test's thread.
    std::lock_guard<std::mutex> lock(m_lock);
    s->AddRef();
    m_kept.push_back(s);
  }

  // Called for routes that Answer does not know. Server threads read it without a lock, so it must
  // be set before Start.
  std::function<int(IZBNETHTTPSession*)> extra;

 private:
  // The handler behind every request to this peer. It sends the same X- headers as the Python
  // script, so one test body can run against both servers.
  int Answer(IZBNETHTTPSession* s) {
    IZBNETHTTPCommand* recv = s->GetCommandRecv();
    IZBNETHTTPCommand* send = s->GetCommandSend();
    // The URI may be null, and building a std::string from a null pointer is undefined.
    std::string uri = recv->GetURI() ? recv->GetURI() : "";
    // The session id serves as the number of the connection: two answers with the same value came
    // over the same one. The name passed here includes the colon and the blank.
    send->SetHeadItem("X-Conn: ", std::to_string(s->GetID()).c_str());
    // The echo must come back as it arrived: no compression of the answer.
    send->SetGZip(false);
    if (uri == "/keep") {
      send->GetContent().AppendSTR("hello");
      return s->HTTPDone(200);
    }
    if (uri == "/echo") {
      const char* encoding = recv->GetContentEncoding();
      const char* accept = recv->GetAcceptEncoding();
      send->SetHeadItem("X-Got-Length: ", std::to_string(recv->GetContentLen()).c_str());
      send->SetHeadItem("X-Got-Encoding: ", encoding ? encoding : "-");
      send->SetHeadItem("X-Got-Accept: ", accept ? accept : "-");
      // Echoes the received bytes without decompressing them, so the test can see what really went
      // over the wire.
      send->GetContent().AppendDAT(recv->GetContent().GetData(), recv->GetContent().GetLength());
      return s->HTTPDone(200);
    }
    return extra ? extra(s) : s->HTTPDone(404);
  }

  // Declared before the server, so it is there before the server's first line and is destroyed
  // only after it.
  DebugCatcher m_debug;
  TestServer m_server;
  unsigned short m_port = 0;
  bool m_tls = false;
  std::mutex m_lock;
  std::vector<IZBNETHTTPSession*> m_kept;
};

// A raw peer for one connection: accepts it, reads the request up to `end`,
// sends answer and holds the connection until the client closes it.
class RawPeer {
 public:
  explicit RawPeer(std::string answer, std::string end = "\r\n\r\n")
      : m_answer(std::move(answer)), m_end(std::move(end)) {
    // The future is taken before the thread starts, so the promise is not touched from two threads
    // at once.
    m_request = m_got.get_future();
    m_thread = std::thread([this] {
      ScopedFd fd(m_server.Accept());
      // The promise is fulfilled even when no connection came, otherwise Request() would wait
      // forever.
      m_got.set_value(fd.IsValid() ? LoopbackServer::RecvUntil(fd.Get(), m_end) : "");
      if (!fd.IsValid()) return;
      LoopbackServer::SendAll(fd.Get(), m_answer);
      // Keeps the connection open after the answer. The client has to find the end of the answer
      // by its framing or run into its timeout, and cannot lean on a close.
      LoopbackServer::WaitPeerClosed(fd.Get());
    });
  }
  // Joining waits until the client has closed. The tests declare their session after the peer, so
  // it is destroyed first and this join can return.
  ~RawPeer() { m_thread.join(); }
  std::string Url(const std::string& path) const { return "http://" + m_server.Address() + path; }
  std::string Address() const { return m_server.Address(); }
  // The request as read (waits for it).
  std::string Request() { return m_request.get(); }

 private:
  LoopbackServer m_server;
  std::string m_answer;
  // Text that marks the end of the request. The default is the end of the head; a chunked request
  // needs its last chunk here, or the body would be missing from what was read.
  std::string m_end;
  std::promise<std::string> m_got;
  // get() consumes the future, so Request() can be called once per peer.
  std::future<std::string> m_request;
  std::thread m_thread;
};

// A raw peer with a script: connection i is answered with answers[i], one
// answer per request head read, and is then closed by the server (close) or
// held until the client closes it. Byte-exact framing, nothing added.
class ScriptPeer {
 public:
  struct Conn {
    // One entry per request on this connection: two entries expect the client to keep the
    // connection for a second exchange.
    std::vector<std::string> answers;
    // With true the server closes right after the last answer, which is what ends a body without a
    // length.
    bool close;
  };
  explicit ScriptPeer(std::vector<Conn> script) : m_script(std::move(script)) {
    m_thread = std::thread([this] {
      // Connections are served strictly one after another. The client must have closed a held one
      // before the next is accepted.
      for (const Conn& conn : m_script) {
        ScopedFd fd(m_server.Accept());
        if (!fd.IsValid()) return;
        ++m_connections;
        for (const std::string& answer : conn.answers) {
          std::string request = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
          {
            // The test reads the list through Requests() while this thread may still be adding to
            // it.
            std::lock_guard<std::mutex> lock(m_lock);
            m_requests.push_back(request);
          }
          // An empty read means that the client sent nothing more, so the remaining answers of
          // this connection are dropped.
          if (request.empty() || !LoopbackServer::SendAll(fd.Get(), answer)) break;
        }
        // Without the wait the descriptor closes at the end of the loop body, which is exactly how
        // a connection marked close ends.
        if (!conn.close) LoopbackServer::WaitPeerClosed(fd.Get());
      }
    });
  }
  ~ScriptPeer() { Join(); }
  // Returns when the whole script has been played, so the client must have closed its last
  // connection by then. It may be called early by a test and again by the destructor.
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  std::string Url(const std::string& path) const { return "http://" + m_server.Address() + path; }
  int Connections() const { return m_connections; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
  }

 private:
  LoopbackServer m_server;
  std::vector<Conn> m_script;
  // Atomic because Connections() may be called while the thread is still accepting.
  std::atomic<int> m_connections{0};
  std::mutex m_lock;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

// The client trusts the test CA for the whole binary.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CA().IsReady());
    DEDOVIzerSetSSLTrust(CA().CAFile().c_str(), nullptr);
  }
  // The trust setting belongs to the process and not to a session, so it is put back for whatever
  // test runs next.
  void TearDown() override { DEDOVIzerSetSSLTrust(nullptr, nullptr); }
};

// ---- Both servers, plain and TLS ----

struct PeerKind {
  // Also used as the suffix of the generated test names, which googletest limits to letters,
  // digits and underscores.
  const char* name;
  bool own;
  bool tls;
};

// Found by googletest when it prints a parameter, which would otherwise appear as a dump of raw
// bytes.
void PrintTo(const PeerKind& kind, std::ostream* out) {
  *out << kind.name;
}

class ClientPeers : public ClientTest, public ::testing::WithParamInterface<PeerKind> {
 protected:
  void SetUp() override {
    // Trust in the test CA has to be in place before a TLS peer is used.
    ClientTest::SetUp();
    if (GetParam().own) {
      // Started through its own type, since Start is no part of Peer, and handed to m_peer only
      // after it has succeeded.
      auto own = std::make_unique<OwnPeer>();
      ASSERT_TRUE(own->Start(GetParam().tls));
      m_peer = std::move(own);
    } else {
      SKIP_WITHOUT_PROGRAM("Python");
      auto py = std::make_unique<PythonPeer>();
      ASSERT_TRUE(GetParam().tls ? py->Start(CA().ServerCert(), CA().ServerKey()) : py->Start());
      m_peer = std::move(py);
    }
  }
  std::unique_ptr<Peer> m_peer;
};

// Runs three exchanges on one session. X-Conn, set by the server, proves that they share a
// connection, and the echoed body shows the bytes as they were sent.
TEST_P(ClientPeers, ExchangesShareOneKeptConnectionAndGzipCarriesTheCompressedBody) {
  SessionPtr s = NewSession();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Open(m_peer->Url("/keep").c_str(), nullptr, nullptr), 0);
  // Open takes the URL but makes no connection yet; that happens with the first exchange.
  EXPECT_EQ(s->GetState(), HTTPC_OPENED);

  // With no path given the one from Open is used. HTTPC_IDLE afterwards means that the exchange is
  // complete and the connection is kept.
  ASSERT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, kWait), 0);
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
  EXPECT_EQ(s->GetCommandRecv()->GetStatus(), 200);
  EXPECT_EQ(Text(s->GetCommandRecv()->GetContent()), "hello");
  EXPECT_EQ(s->IsSSL(), GetParam().tls);
  std::string conn = Head(s.get(), "X-Conn");
  ASSERT_FALSE(conn.empty());

  const std::string body = Pattern(20000);
  ASSERT_EQ(s->HTTPCommit("POST", "/echo", body.data(), static_cast<unsigned int>(body.size()),
                          "application/octet-stream", true, kWait),
            0);
  EXPECT_EQ(Head(s.get(), "X-Conn"), conn);  // the same connection
  EXPECT_EQ(Head(s.get(), "X-Got-Encoding"), "gzip");
  // The server echoes without decoding and names no encoding of its own, so this is the compressed
  // body as the client sent it.
  std::string wire = Text(s->GetCommandRecv()->GetContent());
  // The announced length must be that of the compressed bytes. The 20000 bytes before compression
  // would leave the server waiting for more.
  EXPECT_EQ(Head(s.get(), "X-Got-Length"), std::to_string(wire.size()));
  EXPECT_LT(wire.size(), body.size());
  CZBString plain;
  ASSERT_GT(ZBZIPDataUncompress(wire.data(), wire.size(), &plain, 0), 0);
  EXPECT_EQ(Text(plain), body);

  // gzip without a body only asks for a compressed answer.
  ASSERT_EQ(s->HTTPCommit("POST", "/echo", nullptr, 0, nullptr, true, kWait), 0);
  EXPECT_EQ(Head(s.get(), "X-Conn"), conn);
  EXPECT_EQ(Head(s.get(), "X-Got-Accept"), "gzip");
  // No body means no Content-Encoding, although gzip was asked for: only Accept-Encoding is sent.
  EXPECT_EQ(Head(s.get(), "X-Got-Encoding"), "-");
  EXPECT_EQ(Head(s.get(), "X-Got-Length"), "0");
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
}

// Every combination of server and TLS runs as a test of its own, named after its kind, so a
// failure tells at once which peer is concerned.
INSTANTIATE_TEST_SUITE_P(Servers, ClientPeers,
                         ::testing::Values(PeerKind{"Python", false, false},
                                           PeerKind{"PythonTLS", false, true}, PeerKind{"Own", true, false},
                                           PeerKind{"OwnTLS", true, true}),
                         [](const ::testing::TestParamInfo<PeerKind>& info) { return info.param.name; });

// ---- Python's server ----

class ClientPython : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    SKIP_WITHOUT_PROGRAM("Python");
    // Each test gets its own server process, so the connection numbers and the printed lines
    // belong to that test alone.
    ASSERT_TRUE(m_py.Start());
  }
  PythonPeer m_py;
};

// The server shuts the connection without announcing it. The client must notice this at the next
// exchange and connect again, without an error for the caller.
TEST_F(ClientPython, ConnectionClosedBetweenExchangesIsMadeAgain) {
  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(m_py.Url("/drop").c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, kWait), 0);
  // The answer did not say close, so the connection is kept ...
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
  // The socket is still held at this point, because nothing in the answer told the client
  // otherwise.
  EXPECT_NE(s->GetSocket(), nullptr);
  std::string first = Head(s.get(), "X-Conn");
  // ... until the server shuts it.
  ASSERT_TRUE(m_py.Child().WaitOutput("CLOSED", kWait));
  // The wait before this makes sure that the server has really shut the connection. Otherwise the
  // request could still be served on the old one.
  ASSERT_EQ(s->HTTPCommit("GET", "/keep", nullptr, 0, nullptr, false, kWait), 0);
  EXPECT_EQ(Text(s->GetCommandRecv()->GetContent()), "hello");
  // Another connection number proves the new connection.
  EXPECT_NE(Head(s.get(), "X-Conn"), first);
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
}

TEST_F(ClientPython, AnswerWithoutKeepAliveEndsInStateOpenedWithoutSocket) {
  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(m_py.Url("/close").c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, kWait), 0);
  EXPECT_EQ(Text(s->GetCommandRecv()->GetContent()), "bye");
  // The two resting states differ in the connection: HTTPC_OPENED has just the URL and no socket,
  // HTTPC_IDLE has a connection ready for reuse.
  EXPECT_EQ(s->GetState(), HTTPC_OPENED);
  EXPECT_EQ(s->GetSocket(), nullptr);
  // The next exchange connects again.
  ASSERT_EQ(s->HTTPCommit("GET", "/keep", nullptr, 0, nullptr, false, kWait), 0);
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
}

TEST_F(ClientPython, ChunkedAnswerIsReadIntoAStringButNotIntoACharBuffer) {
  // The four chunks of the script joined: 2 + 3 + 3000 + 4 = 3009 bytes, with nothing of the chunk
  // sizes left in them.
  const std::string expected = "abcde" + std::string(3000, 'f') + "tail";
  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(m_py.Url("/chunked").c_str(), nullptr, nullptr), 0);
  IZBNETHTTPCommand* req = s->GetCommandSend();
  req->SetMethod("GET");
  req->SetKeepAlive(true);
  ASSERT_EQ(s->HTTPCommit(kWait), 0);
  // With a prepared request the chunked body is left for the caller to fetch, unlike the one-call
  // form at the end of this test.
  ASSERT_EQ(s->GetState(), HTTPC_RECV_BODY);
  char buffer[64];
  int size = sizeof buffer;
  // A plain buffer is refused for a chunked body. The refusal must not consume anything, since the
  // string form below still gets the whole body.
  EXPECT_EQ(s->HTTPRecvData(buffer, size, kWait), ZB_E_UNSUPPORTED);
  CZBString data;
  // data collects over all calls, as each one appends. The limit of 100 rounds keeps a reader that
  // makes no progress from looping forever.
  for (int i = 0; i < 100 && s->GetState() == HTTPC_RECV_BODY; ++i)
    ASSERT_GE(s->HTTPRecvData(data, kWait), 0);
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
  EXPECT_EQ(Text(data), expected);

  // The one-call form collects the whole chunked body on the kept connection.
  ASSERT_EQ(s->HTTPCommit("GET", "/chunked", nullptr, 0, nullptr, false, kWait), 0);
  EXPECT_EQ(Text(s->GetCommandRecv()->GetContent()), expected);
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
}

TEST_F(ClientPython, MultipartAnswerGivesOnePartPerCall) {
  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(m_py.Url("/multipart").c_str(), nullptr, nullptr), 0);
  s->GetCommandSend()->SetMethod("GET");
  ASSERT_EQ(s->HTTPCommit(kWait), 0);
  ASSERT_EQ(s->GetState(), HTTPC_RECV_BODY);
  // The string is new for each part, so the comparison sees this part alone without its boundary
  // and headers.
  for (int part = 1; part <= 3; ++part) {
    CZBString data;
    int r = 0;
    // A part that has only partly arrived yields 0; the next call goes on.
    for (int i = 0; i < 50 && r == 0; ++i) r = s->HTTPRecvData(data, kWait);
    ASSERT_GT(r, 0);
    EXPECT_EQ(Text(data), "part-" + std::to_string(part));
    // A multipart stream has no announced end and the server keeps the connection open, so the
    // state stays the same even after the last part.
    EXPECT_EQ(s->GetState(), HTTPC_RECV_BODY);
  }
}

// Faulty or hostile answers end the exchange with an error within the
// timeout; the session is left without a connection, ready for the next.
TEST_F(ClientPython, FaultyAnswersEndTheExchangeWithAnError) {
  // Pairs a route of the script with the one error expected for it. Exact codes matter here: a
  // parser that gave up by timeout instead of refusing bad data would fail its row.
  struct Row {
    const char* path;
    int result;
  };
  const Row rows[] = {
      {"/stall", ZB_E_TIMEOUT},       // stops mid-body
      {"/stallhead", ZB_E_TIMEOUT},   // stops mid-head
      {"/garbage", ZB_E_BAD_DATA},    // not a status line
      {"/badlength", ZB_E_BAD_DATA},  // Content-Length the parser refuses
      {"/big", ZB_E_NO_ROOM},         // announces more than the ceiling
      {"/endless", ZB_E_NO_ROOM},     // chunks without end
      {"/hugehead", ZB_E_NO_ROOM},
      {"/interims", ZB_E_BAD_DATA},  // interim answers only    // head larger than the receive buffer
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // A new session per row, so that no state is carried over from one faulty answer to the next.
    SessionPtr s = NewSession();
    ASSERT_EQ(s->Open(m_py.Url(row.path).c_str(), nullptr, nullptr), 0);
    // The short timeout is used up by the routes that stall. The others must be refused for their
    // content, not for the time they take.
    EXPECT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, kShort), row.result);
    // After an error the connection is dropped even though the server still holds it: what might
    // yet arrive on it could be taken for the next answer.
    EXPECT_EQ(s->GetState(), HTTPC_OPENED);
    EXPECT_EQ(s->GetSocket(), nullptr);
    // The body may reach the ceiling of 1 MiB plus 64 KiB, the size of one chunk of /endless, so
    // even an endless answer takes a bounded amount of memory.
    EXPECT_LE(s->GetCommandRecv()->GetContent().GetLength(), 0x100000u + 0x10000u);
  }
}

// The 100 and the 200 arrive back to back in one write. The client has to drop the first head and
// go on parsing with the bytes that follow it.
TEST_F(ClientPython, InterimAnswerIsSkipped) {
  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(m_py.Url("/interim").c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, kWait), 0);
  EXPECT_EQ(s->GetCommandRecv()->GetStatus(), 200);
  EXPECT_EQ(Text(s->GetCommandRecv()->GetContent()), "final");
}

// ---- TLS verification ----

TEST_F(ClientTest, HTTPSVerifiesTrustAndNameOfAPythonServer) {
  // The library's own server cannot stand in: the process reads its
  // certificate once.
  SKIP_WITHOUT_PROGRAM("Python");
  struct Row {
    const char* note;
    // The files the server is started with, the CA file the client trusts, and the host put into
    // the URL. Together they decide whether verification succeeds.
    std::string cert, key, trust, host;
    int result;
  };
  const Row rows[] = {
      {"name checked by SNI", CA().ServerCert(), CA().ServerKey(), CA().CAFile(), "localhost", 0},
      {"address checked", CA().ServerCert(), CA().ServerKey(), CA().CAFile(), "127.0.0.1", 0},
      {"untrusted issuer", CA().ServerCert(), CA().ServerKey(), CA().OtherCAFile(), "localhost", ZB_E_FAILED},
      {"wrong name", CA().WrongNameCert(), CA().WrongNameKey(), CA().CAFile(), "localhost", ZB_E_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    // One server per row, because the script loads its certificate when it starts.
    PythonPeer py;
    ASSERT_TRUE(py.Start(row.cert, row.key));
    // Replaces the trust set by the fixture. It must happen before the exchange, which is when the
    // connection is made.
    DEDOVIzerSetSSLTrust(row.trust.c_str(), nullptr);
    SessionPtr s = NewSession();
    ASSERT_EQ(s->Open(py.Url("/keep", row.host).c_str(), nullptr, nullptr), 0);
    // A failed verification is reported by the exchange and not by Open, which has not connected
    // yet.
    EXPECT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, kWait), row.result);
    if (row.result == 0) {
      EXPECT_TRUE(s->IsSSL());
      EXPECT_EQ(Text(s->GetCommandRecv()->GetContent()), "hello");
    } else {
      // The session keeps its URL but not the connection, so no request is sent to a peer that
      // could not be verified.
      EXPECT_EQ(s->GetState(), HTTPC_OPENED);
      EXPECT_EQ(s->GetSocket(), nullptr);
    }
  }
}

// ---- Argument and state errors ----

TEST_F(ClientTest, OperationsBeforeOpenAndUnusableUrls) {
  SessionPtr s = NewSession();
  char buffer[16];
  int size = sizeof buffer;
  CZBString data;
  IZBHTTPPacket* packet = new IZBHTTPPacket();
  unsigned char raw[4];
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"HTTPCommit", [&] { return s->HTTPCommit(100); }},
      {"HTTPCommit full", [&] { return s->HTTPCommit("GET", "/", nullptr, 0, nullptr, false, 100); }},
      {"HTTPSendHead", [&] { return s->HTTPSendHead(100); }},
      {"HTTPSendData", [&] { return s->HTTPSendData("x", 1, 100); }},
      {"HTTPRecvHead", [&] { return s->HTTPRecvHead(100); }},
      {"HTTPRecvData char", [&] { return s->HTTPRecvData(buffer, size, 100); }},
      {"HTTPRecvData string", [&] { return s->HTTPRecvData(data, 100); }},
      {"HTTPPushRead raw", [&] { return s->HTTPPushRead(raw, sizeof raw, 100); }},
      {"HTTPPushRead packet", [&] { return s->HTTPPushRead(packet, 100); }},
      {"WaitConnect", [&] { return s->WaitConnect(100); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    EXPECT_EQ(call.second(), ZB_E_STATE);
    EXPECT_EQ(s->GetState(), HTTPC_CLOSED);
  }
  packet->Release();

  EXPECT_EQ(s->Open(nullptr, nullptr, nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(s->Open("not a url", nullptr, nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(s->GetState(), HTTPC_CLOSED);

  LoopbackServer closed;
  const std::string at = "127.0.0.1:" + std::to_string(closed.Port());
  const std::string gone = "127.0.0.1:" + std::to_string(LoopbackServer().Port());
  // The reason each failure leaves on the calling thread (after a lookup,
  // the resolver's own words follow: only the start is fixed).
  struct Row {
    std::string url;
    int result;
    std::string reason;
    bool whole = true;
  };
  const Row rows[] = {
      {"ftp://" + at + "/", ZB_E_UNSUPPORTED,
       "connect to " + at + ": the scheme \"ftp\" is not http or https"},
      {"ws://" + at + "/", ZB_E_UNSUPPORTED, "connect to " + at + ": the scheme \"ws\" is not http or https"},
      {"http://" + gone + "/", ZB_E_FAILED, "connect to " + gone + ": " + ZBSystemErrorText(kSockErrRefused)},
      {"http://nosuch.invalid/", ZB_E_BAD_ADDRESS, "resolve nosuch.invalid: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    ASSERT_EQ(s->Open(row.url.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, 1000), row.result);
    const std::string reason = ZBErrorReason();
    if (row.whole)
      EXPECT_EQ(reason, row.reason);
    else
      EXPECT_TRUE(reason.size() > row.reason.size() && reason.compare(0, row.reason.size(), row.reason) == 0)
          << reason;
    EXPECT_EQ(s->GetState(), HTTPC_OPENED);
    EXPECT_EQ(s->GetSocket(), nullptr);
  }
  ASSERT_EQ(s->Open(("http://" + gone + "/").c_str(), nullptr, nullptr), 0);
  DebugCatcher debug;
  EXPECT_EQ(s->HTTPSendHead(1000), ZB_E_FAILED);
  EXPECT_TRUE(debug.Contains("IHTTPSessionC::HTTPSendHead-------------->Connect Error. connect to " + gone +
                             ": " + ZBSystemErrorText(kSockErrRefused) + "\n"))
      << debug.Text();
  EXPECT_EQ(s->Open("not a url", nullptr, nullptr), ZB_E_INVALID_ARG);
  EXPECT_STREQ(ZBErrorReason(), "open not a url: not a URL");
  EXPECT_EQ(s->Close(), 0);
  EXPECT_EQ(s->GetState(), HTTPC_CLOSED);
}

TEST_F(ClientTest, SessionsTakeConsecutiveIds) {
  SessionPtr a = NewSession();
  SessionPtr b = NewSession();
  // Exact succession holds only while nothing else in the process creates a session between the
  // two calls.
  EXPECT_EQ(b->GetID(), a->GetID() + 1);
  EXPECT_EQ(a->AddRef(), 2);
  // Gives back just the extra reference. The last one belongs to the smart pointer.
  EXPECT_EQ(a->Release(), 1);
}

// ---- Step by step, with the peer driven byte by byte ----

TEST_F(ClientTest, StepByStepTimeoutsLeaveTheExchangeToGoOn) {
  LoopbackServer server;
  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(("http://" + server.Address() + "/up").c_str(), nullptr, nullptr), 0);
  // In step-by-step use the test sets the whole request line and Host itself, before the head is
  // sent.
  IZBNETHTTPCommand* req = s->GetCommandSend();
  req->SetMethod("PUT");
  req->SetURI("/up");
  req->SetProtocol("HTTP/1.1");
  req->SetHost(s->GetUrl().GetHostPort());
  req->SetKeepAlive(true);
  req->SetChunked(true);
  // Succeeds before the server calls Accept, because the system completes the connection for a
  // listening socket and buffers what is sent.
  ASSERT_EQ(s->HTTPSendHead(kWait), 0);
  ASSERT_EQ(s->GetState(), HTTPC_SEND_BODY);
  // HTTPCommit refuses to start while a request is half sent, and leaves that request untouched.
  EXPECT_EQ(s->HTTPCommit(kWait), ZB_E_PENDING);  // an exchange is under way
  EXPECT_EQ(s->GetState(), HTTPC_SEND_BODY);
  ScopedFd fd(server.Accept());
  ASSERT_TRUE(fd.IsValid());
  // The result counts the caller's bytes and not those of the chunk framing.
  EXPECT_EQ(s->HTTPSendData("abc", 3, kWait), 3);
  EXPECT_EQ(s->HTTPSendData("defg", 4, kWait), 4);
  EXPECT_EQ(s->GetState(), HTTPC_SEND_BODY);
  EXPECT_EQ(s->HTTPSendData(nullptr, 0, kWait), 0);  // ends the chunked body
  EXPECT_EQ(s->GetState(), HTTPC_RECV_HEAD);
  // Reads up to the last chunk, as the end of the head would come too early for a request with a
  // body.
  std::string request = LoopbackServer::RecvUntil(fd.Get(), "0\r\n\r\n");
  // 16 characters of request line, the line end and one more letter make 19: the first header
  // begins with H, directly behind the request line.
  EXPECT_EQ(request.substr(0, 19), "PUT /up HTTP/1.1\r\nH");
  EXPECT_NE(request.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"), std::string::npos);

  EXPECT_EQ(s->HTTPRecvHead(kShort), ZB_E_TIMEOUT);
  // A timeout in a single step is no end of the exchange: the state stays and the same call can be
  // repeated. The one-call form gives up the connection instead.
  EXPECT_EQ(s->GetState(), HTTPC_RECV_HEAD);
  // The head arrives together with 4 of the 10 body bytes, so the reader of the head must keep
  // these for HTTPRecvData.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"));
  ASSERT_EQ(s->HTTPRecvHead(kWait), 0);
  ASSERT_EQ(s->GetState(), HTTPC_RECV_BODY);

  char buffer[64];
  int size = sizeof buffer;
  std::string got;
  int r = 0;
  while (got.size() < 4 && (r = s->HTTPRecvData(buffer, size, kWait)) > 0) got.append(buffer, r);
  EXPECT_EQ(got, "0123");
  // Six bytes are still missing, so this call runs out of time while the count of what has been
  // read must survive.
  EXPECT_EQ(s->HTTPRecvData(buffer, size, kShort), ZB_E_TIMEOUT);
  EXPECT_EQ(s->GetState(), HTTPC_RECV_BODY);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "456789"));
  while (s->GetState() == HTTPC_RECV_BODY && (r = s->HTTPRecvData(buffer, size, kWait)) > 0) {
    // The reader puts a zero behind the data it delivers, so the buffer needs room for one byte
    // more.
    EXPECT_EQ(buffer[r], '\0');
    got.append(buffer, r);
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
  // When the body is complete, a further read is refused at once instead of waiting for bytes that
  // belong to no answer.
  EXPECT_EQ(s->HTTPRecvData(buffer, size, kWait), ZB_E_STATE);

  // The next step-by-step exchange on the kept connection reads its own
  // answer, not the last one.
  req->SetChunked(false);
  req->SetMethod("GET");
  ASSERT_EQ(s->HTTPSendHead(kWait), 0);
  // Without chunks and without a body there is nothing left to send, so the state skips
  // HTTPC_SEND_BODY.
  EXPECT_EQ(s->GetState(), HTTPC_RECV_HEAD);
  EXPECT_NE(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n").find("GET /up HTTP/1.1\r\n"), std::string::npos);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "HTTP/1.1 204 No Content\r\n\r\n"));
  ASSERT_EQ(s->HTTPRecvHead(kWait), 0);
  // A status different from the 200 before shows that this head was parsed anew.
  EXPECT_EQ(s->GetCommandRecv()->GetStatus(), 204);
  EXPECT_EQ(s->GetState(), HTTPC_IDLE);
}

TEST_F(ClientTest, CommitOfAPreparedChunkedRequestFillsTheGapsAndEndsTheBody) {
  // The peer reads up to the last chunk. With the default end it would answer after the head and
  // miss the body.
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "0\r\n\r\n");
  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(peer.Url("/up?x=1").c_str(), nullptr, nullptr), 0);
  IZBNETHTTPCommand* req = s->GetCommandSend();
  req->SetMethod("PUT");
  req->SetChunked(true);
  // The body is prepared as plain text; framing it is left to HTTPCommit.
  req->GetContent().AppendSTR("hello");
  ASSERT_EQ(s->HTTPCommit(kWait), 0);
  EXPECT_EQ(Text(s->GetCommandRecv()->GetContent()), "ok");
  std::string request = peer.Request();
  // rfind with position 0 can match at the start only, so this tests a prefix. Path with query and
  // protocol were not set on the request and come from the session.
  EXPECT_EQ(request.rfind("PUT /up?x=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: " + peer.Address() + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  // The prepared content goes out as a single chunk, followed by the empty chunk that ends the
  // body.
  EXPECT_NE(request.find("\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), std::string::npos);
}

// ---- Where the answer's body ends ----

// Ways to read one answer.
enum class ReadForm {
  kCommit,          // HTTPCommit(method, ...)
  kCommitPrepared,  // HTTPCommit(timeout) with a prepared send message
  kStepString,      // HTTPSendHead, HTTPRecvHead, HTTPRecvData(CZBString&)
  kStepBuffer,      // ... HTTPRecvData(char*, int&)
  kStepPushRead,    // ... HTTPPushRead(unsigned char*, ...) up to the close
};

// Text for the trace messages, so a failure names the way of reading it happened with. The default
// branch stands for kStepPushRead.
const char* Name(ReadForm form) {
  switch (form) {
    case ReadForm::kCommit:
      return "HTTPCommit";
    case ReadForm::kCommitPrepared:
      return "HTTPCommit prepared";
    case ReadForm::kStepString:
      return "HTTPRecvData string";
    case ReadForm::kStepBuffer:
      return "HTTPRecvData buffer";
    default:
      return "HTTPPushRead";
  }
}

struct BodyEnd {
  // Negative on failure. The step forms keep the result of the head here unless a later read
  // fails.
  int result = 0;  // of the whole read
  std::string body;
};

// Reads the answer to one request for path in the given form.
BodyEnd ReadAnswer(IHTTPSessionC* s, ReadForm form, const char* method, const char* path) {
  BodyEnd out;
  // The one-call form builds its own request; the others go through the send message below.
  if (form == ReadForm::kCommit) {
    out.result = s->HTTPCommit(method, path, nullptr, 0, nullptr, false, kWait);
    out.body = Text(s->GetCommandRecv()->GetContent());
    return out;
  }
  IZBNETHTTPCommand* req = s->GetCommandSend();
  // Clears what an earlier exchange left in the message, so the request consists of just the
  // fields set here.
  req->Reset();
  req->SetMethod(method);
  req->SetURI(path);
  if (form == ReadForm::kCommitPrepared) {
    out.result = s->HTTPCommit(kWait);
    out.body = Text(s->GetCommandRecv()->GetContent());
    return out;
  }
  req->SetProtocol("HTTP/1.1");
  req->SetHost(s->GetUrl().GetHostPort());
  req->SetKeepAlive(true);
  if ((out.result = s->HTTPSendHead(kWait)) < 0) return out;
  if ((out.result = s->HTTPRecvHead(kWait)) < 0) return out;
  std::vector<char> buffer(65536);
  // Driven by the state and not by the result, since a read may yield 0 and still have more to
  // come. The bound on the rounds stops a reader that never finishes.
  for (int i = 0; i < 10000 && s->GetState() == HTTPC_RECV_BODY; ++i) {
    int r;
    if (form == ReadForm::kStepString) {
      CZBString data;
      r = s->HTTPRecvData(data, kWait);
      out.body += Text(data);
    } else if (form == ReadForm::kStepBuffer) {
      int size = static_cast<int>(buffer.size());
      r = s->HTTPRecvData(buffer.data(), size, kWait);
      if (r > 0) out.body.append(buffer.data(), static_cast<size_t>(r));
    } else {
      r = s->HTTPPushRead(reinterpret_cast<unsigned char*>(buffer.data()),
                          static_cast<unsigned int>(buffer.size()), kWait);
      // The raw reader knows no end of the body, so the close of the connection appears as a read
      // error. Here that is the normal end and must not become the result.
      if (r == ZB_E_READ) break;  // the raw reader reports the close itself
      if (r > 0) out.body.append(buffer.data(), static_cast<size_t>(r));
    }
    // Any other negative result ends the read with that code, and the caller also gets the part of
    // the body collected so far.
    if (r < 0) {
      out.result = r;
      return out;
    }
  }
  return out;
}

// Answers without framing run until the server closes: the client reads to
// the close, ends without a connection and connects anew for the next
// exchange. Answers without a body are complete at once and keep the
// connection. The second exchange of every row proves that nothing of the
// first was left behind or read as the next answer.
TEST_F(ClientTest, BodyRunsUntilTheCloseOrHasNoneAndTheNextAnswerIsItsOwn) {
  // The answer to the second exchange has a length of its own, so whatever was left over from the
  // first one would shift or spoil it.
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  struct Row {
    const char* note;
    const char* method;
    std::string head;
    size_t length;  // body bytes the server sends after the head
    // True when the body ends with the connection, false when the answer has no body at all and
    // the connection lives on.
    bool untilClose;
    // Applies to the two forms that collect the body. The step forms hand it out piece by piece
    // and also get through 2 << 20 = 2097152 bytes.
    int commitResult;  // of the HTTPCommit forms, which collect at most 1 MiB
  };
  const Row rows[] = {
      {"empty body", "GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 0, true, 0},
      {"one byte", "GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 1, true, 0},
      {"3000 bytes", "GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 3000, true, 0},
      {"2 MiB", "GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 2 << 20, true, ZB_E_NO_ROOM},
      {"keep-alive cannot hold", "GET", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 3000, true, 0},
      {"Connection: close, empty", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0, true, 0},
      {"Connection: close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 3000, true, 0},
      {"HTTP/1.0, one byte", "GET", "HTTP/1.0 200 OK\r\n\r\n", 1, true, 0},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", 3000, true, 0},
      {"HTTP/1.0, 2 MiB", "GET", "HTTP/1.0 200 OK\r\n\r\n", 2 << 20, true, ZB_E_NO_ROOM},
      {"error page", "GET", "HTTP/1.1 404 Not Found\r\n\r\n", 3000, true, 0},
      {"204 without a length", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 0, false, 0},
      {"304 without a length", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 0, false, 0},
      {"HEAD answer with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n", 0, false, 0},
      {"HEAD answer chunked", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, false, 0},
      {"HEAD answer without a length", "HEAD", "HTTP/1.1 200 OK\r\n\r\n", 0, false, 0},
  };
  const ReadForm forms[] = {ReadForm::kCommit, ReadForm::kCommitPrepared, ReadForm::kStepString,
                            ReadForm::kStepBuffer, ReadForm::kStepPushRead};
  for (const Row& row : rows) {
    for (ReadForm form : forms) {
      // The raw reader is for streams; an answer without a body has none.
      if (form == ReadForm::kStepPushRead && !row.untilClose) continue;
      SCOPED_TRACE(std::string(row.note) + ", " + Name(form));
      // Known content of the wanted length, so that missing, doubled or swapped bytes show up and
      // not just a wrong count.
      const std::string body = Pattern(row.length);
      std::vector<ScriptPeer::Conn> script;
      if (row.untilClose) {
        // Two connections: the server closes the first one to end the body, and the second
        // exchange needs a new one.
        script = {{{row.head + body}, true}, {{next}, false}};
      } else {
        // One connection with two answers: the client must neither wait for a body nor give up the
        // connection.
        script = {{{row.head, next}, false}};
      }
      // Declared before the session, so that on an early return the session closes its connection
      // before the peer joins its thread.
      ScriptPeer peer(script);
      SessionPtr s = NewSession();
      ASSERT_EQ(s->Open(peer.Url("/first").c_str(), nullptr, nullptr), 0);

      BodyEnd got = ReadAnswer(s.get(), form, row.method, "/first");
      bool collects = form == ReadForm::kCommit || form == ReadForm::kCommitPrepared;
      int expected = collects ? row.commitResult : 0;
      EXPECT_EQ(got.result, expected);
      if (expected == 0) {
        EXPECT_EQ(got.body.size(), body.size());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on failure, up to
        // 2 MiB each.
        EXPECT_TRUE(got.body == body) << "the body differs";
        EXPECT_TRUE(s->GetCommandRecv()->IsCompleted());
      } else {
        EXPECT_LE(got.body.size(), 0x100000u + 0x10000u);
      }
      if (row.untilClose) {
        // Holds even for the row whose answer says keep-alive: without a length only the close can
        // end the body, so the connection is used up.
        EXPECT_FALSE(s->GetCommandRecv()->IsKeepAlive());
        EXPECT_EQ(s->GetState(), HTTPC_OPENED);
        EXPECT_EQ(s->GetSocket(), nullptr);
      } else {
        EXPECT_EQ(s->GetState(), HTTPC_IDLE);
        EXPECT_NE(s->GetSocket(), nullptr);
        EXPECT_TRUE(s->GetCommandRecv()->IsKeepAlive());
      }
      // An answer to HEAD announces the length a GET would have had. The client must not wait for
      // these bytes but still report the number.
      if (std::string(row.method) == "HEAD" && row.head.find("Content-Length") != std::string::npos) {
        EXPECT_EQ(s->GetCommandRecv()->GetContentLen(), 3000u) << "the announced length stays readable";
      }

      ASSERT_EQ(s->HTTPCommit("GET", "/second", nullptr, 0, nullptr, false, kWait), 0);
      EXPECT_EQ(s->GetCommandRecv()->GetStatus(), 200);
      EXPECT_EQ(Text(s->GetCommandRecv()->GetContent()), "next");
      EXPECT_EQ(s->GetState(), HTTPC_IDLE);
      // The peer holds the last connection until the client closes it, so Join would not return
      // without this Close.
      s->Close();
      peer.Join();
      // Counted on the server's side, which shows that no connection was made in excess or reused
      // where it should not be.
      EXPECT_EQ(peer.Connections(), row.untilClose ? 2 : 1);
      std::vector<std::string> requests = peer.Requests();
      // Exactly two requests: one repeated behind the caller's back would appear as a third.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].rfind(std::string(row.method) + " /first HTTP/1.1\r\n", 0), 0u) << requests[0];
      EXPECT_EQ(requests[1].rfind("GET /second HTTP/1.1\r\n", 0), 0u) << requests[1];
    }
  }
}

// A body that runs until the close is bounded by the timeout like any other:
// a server that sends part of it and then neither sends nor closes.
TEST_F(ClientTest, BodyUntilTheCloseThatStallsTimesOut) {
  // The peer sends part of a body without a length and then holds the connection, so neither a
  // close nor a length can end the read.
  RawPeer peer("HTTP/1.1 200 OK\r\n\r\npartial");
  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(peer.Url("/stall").c_str(), nullptr, nullptr), 0);
  // The bytes received so far do not make a success: without the close the body counts as
  // incomplete.
  EXPECT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, kShort), ZB_E_TIMEOUT);
  EXPECT_EQ(s->GetState(), HTTPC_OPENED);
  EXPECT_EQ(s->GetSocket(), nullptr);
}

// Sends GET path step by step and answers it from server's end with head
// (the head and the body's first bytes): fd is that end, the client's
// session has read the head.
void StartStepExchange(LoopbackServer& server, IHTTPSessionC* s, const char* path, const std::string& head,
                       ScopedFd& fd) {
  ASSERT_EQ(s->Open(("http://" + server.Address() + path).c_str(), nullptr, nullptr), 0);
  IZBNETHTTPCommand* req = s->GetCommandSend();
  req->SetMethod("GET");
  req->SetURI(path);
  req->SetProtocol("HTTP/1.1");
  req->SetHost(s->GetUrl().GetHostPort());
  ASSERT_EQ(s->HTTPSendHead(kWait), 0);
  fd.Reset(server.Accept());
  ASSERT_TRUE(fd.IsValid());
  LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), head));
  ASSERT_EQ(s->HTTPRecvHead(kWait), 0);
}

// Step by step the timeout leaves the read where it stopped.
TEST_F(ClientTest, BodyUntilTheCloseGoesOnAfterAStepTimeout) {
  LoopbackServer server;
  SessionPtr s = NewSession();
  ScopedFd fd;
  ASSERT_NO_FATAL_FAILURE(StartStepExchange(server, s.get(), "/s", "HTTP/1.1 200 OK\r\n\r\nab", fd));
  ASSERT_EQ(s->GetState(), HTTPC_RECV_BODY);
  CZBString data;
  ASSERT_EQ(s->HTTPRecvData(data, kWait), 2);
  EXPECT_EQ(s->HTTPRecvData(data, kShort), ZB_E_TIMEOUT);
  EXPECT_EQ(s->GetState(), HTTPC_RECV_BODY);
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "cd"));
  fd.Reset();  // the server closes: the body is complete
  for (int i = 0; i < 10 && s->GetState() == HTTPC_RECV_BODY; ++i) ASSERT_GE(s->HTTPRecvData(data, kWait), 0);
  EXPECT_EQ(Text(data), "abcd");
  EXPECT_EQ(s->GetState(), HTTPC_OPENED);
  EXPECT_TRUE(s->GetCommandRecv()->IsCompleted());
  EXPECT_EQ(s->HTTPRecvData(data, kWait), ZB_E_STATE);
}

// A body that runs until the close is whole only when the server ends in
// order: after a reset what came is cut short, and the read fails.
TEST_F(ClientTest, BodyUntilTheCloseIsWholeOnlyAfterAnOrderlyEnd) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly end");
    // Wine reads the end of stream after a peer's reset, as after its close.
    if (reset && UnderWine()) continue;
    LoopbackServer server;
    SessionPtr s = NewSession();
    ScopedFd fd;
    ASSERT_NO_FATAL_FAILURE(StartStepExchange(server, s.get(), "/doc", "HTTP/1.1 200 OK\r\n\r\npart", fd));
    CZBString data;
    ASSERT_EQ(s->HTTPRecvData(data, kWait), 4);
    if (reset)
      LoopbackServer::CloseReset(fd.Release());
    else
      fd.Reset();
    int r = 0;
    for (int i = 0; i < 10 && r >= 0 && s->GetState() == HTTPC_RECV_BODY; ++i)
      r = s->HTTPRecvData(data, kWait);
    EXPECT_EQ(r, reset ? ZB_E_READ : ZB_OK);
    EXPECT_EQ(s->GetCommandRecv()->IsCompleted(), !reset);
    if (reset) {
      EXPECT_NE(std::string(ZBErrorReason()).find("reset"), std::string::npos) << ZBErrorReason();
    }
  }
}

// ---- Packet streams ----

std::string PacketHead(uint32_t magic, uint32_t length) {
  tag_HTTPPKTHDR head{magic, length, 7, 0};
  unsigned char wire[HTTPPKT_HEAD_SIZE];
  // Encode writes the head in its wire form. Copying the struct's memory instead would depend on
  // the byte order and layout of the machine.
  head.Encode(wire);
  return std::string(reinterpret_cast<char*>(wire), sizeof wire);
}

TEST_F(ClientTest, PacketHeadsThatCannotBeReadAreRefused) {
  struct Row {
    const char* note;
    uint32_t magic, length;
    int result;
  };
  // A length of 8 is smaller than the head it has to include, and one close to the 32-bit limit
  // could wrap when something is added to it. The last row has a plausible length, so only the
  // magic can be the reason for its refusal.
  const Row rows[] = {
      {"length below the head", HTTPPKT_MAGIC, 8, ZB_E_NO_BUFFER},
      {"length beyond any frame", HTTPPKT_MAGIC, 0xFFFFFFF0u, ZB_E_NO_BUFFER},
      {"no magic", 0x12345678u, 40, ZB_E_BAD_DATA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    // The packet head follows directly behind a complete answer with an empty body, so the packet
    // reader has to find it as the next bytes on the kept connection.
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + PacketHead(row.magic, row.length));
    SessionPtr s = NewSession();
    ASSERT_EQ(s->Open(peer.Url("/pkt").c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(s->HTTPCommit("GET", nullptr, nullptr, 0, nullptr, false, kWait), 0);
    ASSERT_EQ(s->GetState(), HTTPC_IDLE);
    IZBHTTPPacket* packet = new IZBHTTPPacket();
    int r = 0;
    // The head may arrive in pieces, so the loop reads on until it is complete or refused.
    for (int i = 0; i < 20 && r >= 0 && packet->GetUsed() < HTTPPKT_HEAD_SIZE; ++i)
      r = s->HTTPPushRead(packet, kWait);
    // If the head was complete without being refused, the next call has to judge it before any
    // payload is awaited.
    if (r >= 0) r = s->HTTPPushRead(packet, kWait);
    EXPECT_EQ(r, row.result);
    // No frame may have been set up for a head that is not valid.
    EXPECT_EQ(packet->GetPacket(), nullptr);
    packet->Release();
    s->Close();
  }
}

TEST_F(ClientTest, PacketStreamFromOwnServerIsReadPacketByPacket) {
  FrameBuilder frames(25.0f, 1000, 100);
  std::vector<PacketPtr> held;
  // 200000 bytes are too many for one packet read, which tests reassembly. A payload of 1 byte
  // follows directly, so a reader that runs past the end of a packet would damage the next.
  const unsigned int payloads[] = {100, 200000, 1, 5000};
  for (unsigned int payload : payloads) {
    frames.SetPayload(payload);
    held.push_back(held.empty() ? frames.I() : frames.P());
  }
  OwnPeer own;
  // Runs on a server thread and uses held by reference. The list is therefore filled before Start
  // and, being declared before the server, outlives it.
  own.extra = [&](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushPKTStart("application/octet-stream", 0, 0), 0);
    for (size_t i = 0; i < held.size(); ++i) {
      IZBHTTPPacket* p = new IZBHTTPPacket();
      p->SetPacket(held[i].get());
      // Numbers from 100 and flags from 0 give each packet its own pair of values, so swapped or
      // repeated packets are noticed.
      p->SetSN(static_cast<unsigned int>(100 + i));
      p->SetFlag(static_cast<unsigned int>(i));
      EXPECT_GT(s->HTTPPushPKT(p), 0);
      // Gives back the handler's own reference, as the packet is not used here after the push.
      p->Release();
    }
    // The handler returns without HTTPDone, since the stream is not finished. The extra reference
    // keeps the session alive until the peer is destroyed.
    own.Keep(s);
    return 0;
  };
  ASSERT_TRUE(own.Start(false));

  SessionPtr s = NewSession();
  ASSERT_EQ(s->Open(own.Url("/pkt").c_str(), nullptr, nullptr), 0);
  // The stream carries no length: it is read step by step, not collected.
  IZBNETHTTPCommand* req = s->GetCommandSend();
  req->SetMethod("GET");
  req->SetURI("/pkt");
  req->SetProtocol("HTTP/1.1");
  req->SetHost(s->GetUrl().GetHostPort());
  req->SetKeepAlive(true);
  ASSERT_EQ(s->HTTPSendHead(kWait), 0);
  ASSERT_EQ(s->HTTPRecvHead(kWait), 0);
  EXPECT_EQ(s->GetCommandRecv()->GetStatus(), 200);
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    IZBHTTPPacket* packet = new IZBHTTPPacket();
    int r = 0;
    // One call may deliver just part of a packet, so it is repeated until the packet is complete.
    // A result of 0 or below ends the loop and is shown by the assertion.
    for (int n = 0; n < 1000 && !packet->IsCompleted() && (r = s->HTTPPushRead(packet, kWait)) > 0; ++n) {
    }
    ASSERT_TRUE(packet->IsCompleted()) << "last result " << r;
    // The stream has no announced end, so the session stays in the body after each packet.
    EXPECT_EQ(s->GetState(), HTTPC_RECV_BODY);
    EXPECT_EQ(packet->GetSN(), 100 + i);
    EXPECT_EQ(packet->GetFlag(), i);
    // The length in a packet counts its head as well as the frame.
    EXPECT_EQ(packet->GetLength(), HTTPPKT_HEAD_SIZE + held[i]->FrameGetSize());
    CPacket* frame = packet->GetPacket();
    ASSERT_NE(frame, nullptr);
    // An assertion and not an expectation, because the comparison of the bytes below relies on
    // equal sizes.
    ASSERT_EQ(frame->FrameGetSize(), held[i]->FrameGetSize());
    EXPECT_EQ(std::memcmp(frame->FrameGetBuffer(), held[i]->FrameGetBuffer(), frame->FrameGetSize()), 0);
    EXPECT_EQ(frame->FrameGetType(), held[i]->FrameGetType());
    EXPECT_EQ(frame->FrameGetTimeStamp(), held[i]->FrameGetTimeStamp());
    // Released only after the comparisons, since the frame is reached through the packet.
    packet->Release();
  }
}

// The design's flow: HTTPCommit on the library's own packet stream returns
// after the head (the stream has no end but the close, so collecting it
// would only run into the timeout), and HTTPPushRead reads the packets,
// here pushed only after the commit returned. Both commit forms.
TEST_F(ClientTest, PacketStreamThroughHTTPCommitThenHTTPPushRead) {
  FrameBuilder frames(25.0f, 1000, 100);
  frames.SetPayload(3000);
  PacketPtr frame = frames.I();
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "HTTPCommit(timeout)" : "HTTPCommit(method, ...)");
    std::atomic<IZBNETHTTPSession*> stream{nullptr};
    OwnPeer own;
    own.extra = [&](IZBNETHTTPSession* s) {
      EXPECT_EQ(s->HTTPPushPKTStart("application/octet-stream", 0, 0), 0);
      own.Keep(s);
      stream = s;
      return 0;
    };
    ASSERT_TRUE(own.Start(false));
    SessionPtr s = NewSession();
    ASSERT_EQ(s->Open(own.Url("/pkt").c_str(), nullptr, nullptr), 0);
    int r;
    if (prepared) {
      s->GetCommandSend()->SetMethod("GET");
      r = s->HTTPCommit(kWait);
    } else {
      r = s->HTTPCommit("GET", "/pkt", nullptr, 0, nullptr, false, kWait);
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(s->GetCommandRecv()->GetStatus(), 200);
    EXPECT_EQ(s->GetState(), HTTPC_RECV_BODY);
    EXPECT_EQ(s->GetCommandRecv()->GetContent().GetLength(), 0u);
    ASSERT_NE(stream.load(), nullptr);
    for (unsigned int sn = 1; sn <= 3; ++sn) {
      SCOPED_TRACE(sn);
      IZBHTTPPacket* out = new IZBHTTPPacket();
      out->SetPacket(frame.get());
      out->SetSN(sn);
      EXPECT_GT(stream.load()->HTTPPushPKT(out), 0);
      out->Release();
      IZBHTTPPacket* in = new IZBHTTPPacket();
      for (int n = 0; n < 1000 && !in->IsCompleted() && (r = s->HTTPPushRead(in, kWait)) > 0; ++n) {
      }
      ASSERT_TRUE(in->IsCompleted()) << "last result " << r;
      EXPECT_EQ(in->GetSN(), sn);
      ASSERT_NE(in->GetPacket(), nullptr);
      EXPECT_EQ(in->GetPacket()->FrameGetSize(), frame->FrameGetSize());
      EXPECT_EQ(
          std::memcmp(in->GetPacket()->FrameGetBuffer(), frame->FrameGetBuffer(), frame->FrameGetSize()), 0);
      in->Release();
    }
    s->Close();
  }
}

}  // namespace
