// hello_server: the host that bench/run measures against the peers. One
// server object with a plain and, when a certificate is given, a TLS
// listener. Routes: GET /hello answers "hello world" from memory, GET /file
// a file from disk, GET /stream.mjpg a 25 fps multipart push of 50 KB frames
// shared by every viewer, GET /stream.pkt a packet stream of 64 KB frames fed
// as fast as the session drains it; /ignore-body (any method) answers 200 at
// once without reading a request body, as a host that does not care for
// uploads would (bench/hostile.sh aims chunked bodies at it); a WebSocket
// upgrade to /echo sends every message back with its type. The main
// thread only waits for a signal; requests arrive on the library's
// "HTTPServer" thread, the two streams are fed from one producer thread
// each, and the WebSocket echoes run on one thread that waits on all of
// them with a CZBNetWebSocketSet (or, with --ws-threads, one blocking
// thread per connection).
//
//   hello_server --port N [--tls-port N --cert PEM --key PEM]
//                [--tls-limit N] [--workers N] [--file PATH] [--ws-threads 1]
//
// --tls-limit is the TLS listener's live-session limit (default 4096);
// --workers the number of "HTTPServer" workers (default 1).
// Prints "ready http=N https=M" once the listeners accept connections and
// runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CZBNetWebSocket.h"
#include "DEDovIzerSSL.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBSharedBytes.h"
#include "REZevu/ZBString.h"

namespace {

const char kBoundary[] = "hellobench";
const unsigned int kJpegSize = 50 * 1024;
const unsigned int kFrameSize = 64 * 1024;  // whole frame buffer of a packet
const int kFramesPerSecond = 25;

// True when the path part of uri (before any query) is path.
bool IsPath(const char* uri, const char* path) {
  if (!uri) return false;
  size_t n = std::strlen(path);
  return std::strncmp(uri, path, n) == 0 && (uri[n] == '\0' || uri[n] == '?');
}

// Sessions held by a producer thread: one reference each, dropped once the
// session has ended (state 0) or refuses the stream.
class ViewerList {
 public:
  ~ViewerList() { Clear(); }
  void Add(IZBNETHTTPSession* session) {
    session->AddRef();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_sessions.push_back(session);
    }
    m_changed.notify_all();
  }
  // Blocks while the list is empty, so an idle server's producers cost
  // nothing; false once Stop was called.
  bool WaitForViewers() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_stopping || !m_sessions.empty(); });
    return !m_stopping;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stopping = true;
    }
    m_changed.notify_all();
  }
  // Calls feed(session) for each; a session for which it returns false
  // leaves the list.
  template <class Feed>
  void ForEach(Feed feed) {
    std::vector<IZBNETHTTPSession*> gone;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      size_t keep = 0;
      for (IZBNETHTTPSession* s : m_sessions) {
        if (s->GetState() != 0 && feed(s))
          m_sessions[keep++] = s;
        else
          gone.push_back(s);
      }
      m_sessions.resize(keep);
    }
    for (IZBNETHTTPSession* s : gone) s->Release();
  }
  void Clear() {
    std::vector<IZBNETHTTPSession*> all;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      all.swap(m_sessions);
    }
    for (IZBNETHTTPSession* s : all) s->Release();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stopping = false;                     // guarded by m_lock
  std::vector<IZBNETHTTPSession*> m_sessions;  // guarded by m_lock
};

// The WebSocket echo of /echo. Connections come from the server's worker
// (Add) and are served either all on one thread through a
// CZBNetWebSocketSet or each on a thread of its own with blocking receives.
class EchoHub {
 public:
  explicit EchoHub(bool threadPerConnection) : m_perConnection(threadPerConnection) {}
  ~EchoHub() { Stop(); }

  void Start() {
    if (!m_perConnection) m_setThread = std::thread([this] { ServeSet(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_running = false;
    }
    m_wake.notify_all();
    if (m_setThread.joinable()) m_setThread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      threads.swap(m_threads);
    }
    for (std::thread& t : threads) t.join();
    m_arrivals.clear();
  }

  // On the server's worker: nothing here waits. The socket has been
  // accepted; Attach takes the reference that keeps the connection.
  void Add(IZBHTTPSocket* socket) {
    std::unique_ptr<CZBNetWebSocket> ws(new CZBNetWebSocket);
    if (ws->Attach(socket) != ZB_OK) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_running) return;
    if (m_perConnection) {
      CZBNetWebSocket* raw = ws.release();
      m_threads.emplace_back([this, raw] { ServeOne(std::unique_ptr<CZBNetWebSocket>(raw)); });
    } else {
      m_arrivals.push_back(std::move(ws));
      m_arrived = true;
    }
    m_wake.notify_all();
  }

 private:
  // Echoes what has arrived; false once the connection is over.
  static bool EchoReady(CZBNetWebSocket& ws, CZBString& message) {
    int type = 0, r;
    while ((r = ws.RecvMessage(message, type, 0)) >= 0) {
      const unsigned int length = static_cast<unsigned int>(message.GetLength());
      // Timeout 0 first; a peer that has not read the previous echo gets
      // a second to take it.
      int s = ws.SendMessage(type, message.GetData(), length, 0);
      if (s == ZB_E_TIMEOUT) s = ws.SendMessage(type, message.GetData(), length, 1000);
      if (s < 0) return false;
    }
    return r == ZB_E_TIMEOUT;
  }

  void ServeSet() {
    CZBNetWebSocketSet set;
    std::vector<std::unique_ptr<CZBNetWebSocket>> members;
    CZBString message;
    while (m_running) {
      // An empty set's Wait returns at once: without members the thread
      // sleeps until one arrives.
      if (set.GetCount() == 0) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return !m_running || m_arrived.load(); });
      }
      if (m_arrived.exchange(false)) {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& ws : m_arrivals)
          if (set.Add(ws.get()) == ZB_OK) members.push_back(std::move(ws));
        m_arrivals.clear();
      }
      // A short wait: arrivals are only looked for between waits.
      int ready = set.Wait(5);
      std::vector<CZBNetWebSocket*> gone;
      for (int i = 0; i < ready; ++i) {
        CZBNetWebSocket* ws = set.GetReady(static_cast<size_t>(i));
        if (!EchoReady(*ws, message)) gone.push_back(ws);
      }
      for (CZBNetWebSocket* ws : gone) {
        set.Remove(ws);
        for (auto it = members.begin(); it != members.end(); ++it)
          if (it->get() == ws) {
            members.erase(it);
            break;
          }
      }
    }
  }

  void ServeOne(std::unique_ptr<CZBNetWebSocket> ws) {
    CZBString message;
    int type = 0;
    while (m_running) {
      int r = ws->RecvMessage(message, type, 100);
      if (r == ZB_E_TIMEOUT) continue;
      if (r < 0) break;
      if (ws->SendMessage(type, message.GetData(), static_cast<unsigned int>(message.GetLength()), 1000) < 0)
        break;
    }
  }

  const bool m_perConnection;
  std::atomic<bool> m_running{true};
  std::atomic<bool> m_arrived{false};
  std::mutex m_lock;
  std::condition_variable m_wake;                            // an arrival or Stop
  std::vector<std::unique_ptr<CZBNetWebSocket>> m_arrivals;  // guarded by m_lock
  std::vector<std::thread> m_threads;                        // guarded by m_lock
  std::thread m_setThread;
};

class HelloServer : public IZBNETHTTPServer {
 public:
  // With several workers the handlers run on several threads at once: they
  // share only the viewer lists, which lock.
  HelloServer(std::string file, unsigned int workers, bool wsThreads)
      : IZBNETHTTPServer(workers), m_file(std::move(file)), m_echo(wsThreads) {
    // A stand-in JPEG: start and end markers around filler bytes.
    std::string jpeg(kJpegSize, '\x5a');
    jpeg[0] = '\xff';
    jpeg[1] = '\xd8';
    jpeg[kJpegSize - 2] = '\xff';
    jpeg[kJpegSize - 1] = '\xd9';
    m_part = ZBAdopt(CZBSharedBytes::Create(jpeg.data(), jpeg.size()));
    std::vector<unsigned char> payload(kFrameSize - ZB_FRAME_HEAD_SIZE, 0x5a);
    m_frame = CPacket::Create(ZB_FRAME_TYPE_I, ZB_CODEC_H264, ZB_FRAME_FLAG_VIDEO | ZB_FRAME_FLAG_KEY, 25.0f,
                              0, payload.data(), static_cast<unsigned int>(payload.size()));
  }
  ~HelloServer() override {
    StopFeeds();
    Delete();
    if (m_frame) m_frame->Release();
  }

  void StartFeeds() {
    m_echo.Start();
    m_mjpegThread = std::thread([this] { FeedMJPEG(); });
    m_packetThread = std::thread([this] { FeedPackets(); });
  }
  void StopFeeds() {
    m_echo.Stop();
    m_mjpegViewers.Stop();
    m_packetViewers.Stop();
    if (m_mjpegThread.joinable()) m_mjpegThread.join();
    if (m_packetThread.joinable()) m_packetThread.join();
    m_mjpegViewers.Clear();
    m_packetViewers.Clear();
  }

  int OnHTTPRequest(IZBNETHTTPSession* session) override {
    const char* uri = session->GetCommandRecv()->GetURI();
    if (IsPath(uri, "/hello")) {
      IZBNETHTTPCommand* send = session->GetCommandSend();
      send->SetContentType("text/plain");
      send->GetContent().AppendSTR("hello world");
      return session->HTTPDone(200);
    }
    if (IsPath(uri, "/ignore-body")) return session->HTTPDone(200);
    if (IsPath(uri, "/file")) return session->HTTPDone(m_file.c_str(), "application/octet-stream");
    if (IsPath(uri, "/stream.mjpg")) {
      std::string type = std::string("multipart/x-mixed-replace; boundary=") + kBoundary;
      if (session->HTTPPushStart(type.c_str()) == ZB_OK) m_mjpegViewers.Add(session);
      return ZB_OK;
    }
    if (IsPath(uri, "/stream.pkt")) {
      if (session->HTTPPushPKTStart("application/octet-stream", 32, 0) == ZB_OK) m_packetViewers.Add(session);
      return ZB_OK;
    }
    return session->HTTPDone(404);
  }

  int OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket) override {
    if (!IsPath(session->GetCommandRecv()->GetURI(), "/echo")) {
      socket->Accept(404, "Content-Length: 0\r\n", nullptr, 0);
      return ZB_OK;
    }
    // Timeout 0: the worker serves every session; any rest of the answer
    // goes out ahead of the first frame.
    if (socket->Accept(200, nullptr, nullptr, 0) >= 0) m_echo.Add(socket);
    return ZB_OK;  // the session ends; the WebSocket keeps the connection
  }

 private:
  // One frame to every viewer every 40 ms; a viewer whose output is still
  // full (-8) misses that frame, as a live source would drop it.
  void FeedMJPEG() {
    const auto period = std::chrono::microseconds(1000000 / kFramesPerSecond);
    auto next = std::chrono::steady_clock::now();
    while (m_mjpegViewers.WaitForViewers()) {
      // After a spell without viewers the schedule starts afresh.
      auto now = std::chrono::steady_clock::now();
      if (now > next + period) next = now;
      m_mjpegViewers.ForEach([this](IZBNETHTTPSession* s) {
        int r = s->HTTPPushShared(m_part.Get(), "image/jpeg", kBoundary);
        return r == ZB_OK || r == ZB_E_NO_ROOM;
      });
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  // Keeps each packet queue topped up; sleeps briefly while all are full.
  void FeedPackets() {
    unsigned int sn = 0;
    while (m_packetViewers.WaitForViewers()) {
      bool queued = false;
      m_packetViewers.ForEach([&](IZBNETHTTPSession* s) {
        for (;;) {
          IZBHTTPPacket* packet = new IZBHTTPPacket();
          packet->SetPacket(m_frame);
          packet->SetSN(++sn);
          int r = s->HTTPPushPKT(packet);
          packet->Release();
          if (r == ZB_E_NO_ROOM) return true;
          if (r < 0) return false;
          queued = true;
        }
      });
      if (!queued) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  std::string m_file;
  CZBRef<CZBSharedBytes> m_part;  // the stand-in JPEG, shared by every MJPEG viewer
  CPacket* m_frame = nullptr;
  ViewerList m_mjpegViewers;
  ViewerList m_packetViewers;
  std::thread m_mjpegThread;
  std::thread m_packetThread;
  EchoHub m_echo;
};

// A loopback port the OS hands out; it stays free until the listener opens.
unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  unsigned short port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The listener opens on a later manager cycle: wait until it accepts.
bool WaitListening(unsigned short port) {
  for (int i = 0; i < 5000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (ok) return true;
    poll(nullptr, 0, 1);
  }
  return false;
}

int Usage() {
  std::fprintf(stderr,
               "usage: hello_server [--port N] [--tls-port N --cert PEM --key PEM] [--tls-limit N] "
               "[--workers N] [--file PATH] [--ws-threads 1]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  unsigned short tlsPort = 0;
  bool tls = false;
  int tlsLimit = 4096;
  unsigned int workers = 1;
  bool wsThreads = false;
  std::string cert, key, file = "/dev/null";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--port")
      port = static_cast<unsigned short>(std::atoi(v));
    else if (a == "--tls-port")
      tlsPort = static_cast<unsigned short>(std::atoi(v)), tls = true;
    else if (a == "--cert")
      cert = v, tls = true;
    else if (a == "--tls-limit")
      tlsLimit = std::atoi(v);
    else if (a == "--workers")
      workers = static_cast<unsigned int>(std::atoi(v));
    else if (a == "--ws-threads")
      wsThreads = std::atoi(v) != 0;
    else if (a == "--key")
      key = v;
    else if (a == "--file")
      file = v;
    else
      return Usage();
  }
  if (tls && (cert.empty() || key.empty())) return Usage();
  if (tlsLimit <= 0) return Usage();
  if (port == 0) port = FreePort();
  if (tls && tlsPort == 0) tlsPort = FreePort();

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (tls) DEDOVIzerSetSSLFiles(cert.c_str(), key.c_str());
  HelloServer server(file, workers, wsThreads);
  if (server.Create(2, 0, 0) != ZB_OK || server.HTTPStart(port, ZB_AF_INET, false, 0) != ZB_OK ||
      (tls && server.HTTPStart(tlsPort, ZB_AF_INET, true, tlsLimit) != ZB_OK)) {
    std::fprintf(stderr, "hello_server: the server did not start\n");
    return 1;
  }
  if (!WaitListening(port) || (tls && !WaitListening(tlsPort))) {
    std::fprintf(stderr, "hello_server: the listeners did not open\n");
    return 1;
  }
  server.StartFeeds();
  std::printf("ready http=%u https=%u\n", port, tls ? tlsPort : 0);
  std::fflush(stdout);

  int signo = 0;
  sigwait(&stop, &signo);
  server.StopFeeds();
  server.Delete();
  return 0;
}
