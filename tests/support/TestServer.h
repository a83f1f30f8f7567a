// Test fixture for the HTTP server tests (test_http_server_*.cpp): a server
// whose host callbacks a test sets while it runs, and ServerTest, a server
// with one plain listener open whose tear-down checks that every session
// ended and every descriptor the server took is back. The callbacks are
// called on the server's threads; everything else from the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DebugCatcher.h"
#include "HTTPManager.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"
#include "LoopbackServer.h"
#include "REZevu/ZBDefine.h"

// A host callback that a test sets while the server runs. Set and taken
// under a lock: what the test prepared before setting it is what the worker
// sees, also when the request comes from another process (curl).
template <typename... Args>
class Callback {
 public:
  template <typename F>
  Callback& operator=(F f) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_f = std::move(f);
    return *this;
  }
  // Calls the callback, or returns fallback while none is set.
  int operator()(Args... args, int fallback) {
    std::function<int(Args...)> f;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      f = m_f;
      ++m_running;
    }
    int r = fallback;
    if (f) {
      r = f(args...);
      f = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(m_lock);
      --m_running;
    }
    m_idle.notify_all();
    return r;
  }
  // Unsets the callback and waits up to timeoutMs for the calls still
  // running; true when none is left. What the calls did is then visible to
  // the caller, so a test's handler may use the test's locals.
  bool Clear(int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_f = nullptr;
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_running == 0; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_idle;
  std::function<int(Args...)> m_f;  // guarded by m_lock
  int m_running = 0;                // calls under way; guarded by m_lock
};

// The workers a test server runs: 1, or DEDOVIZER_TEST_WORKERS. The suites
// run again with 4, since sessions then run on several threads.
unsigned int TestWorkers();

// "INETHTTPServer(IPv4:port)---->Listen OK.", the line a listener writes
// once it is open.
std::string ListenLine(unsigned short port, int family = ZB_AF_INET);

// True when what the test wrote on client has reached server, this
// process's end of the same loopback connection, and the server has read
// it: nothing unacknowledged on the client's side, nothing unread on the
// server's.
bool ServerHasReadAll(int client, int server);

// Bytes that came in on fd and are not read yet (0 when it cannot tell).
size_t UnreadBytes(int fd);

class TestServer : public IZBNETHTTPServer {
 public:
  TestServer() : IZBNETHTTPServer(TestWorkers()) {}
  ~TestServer() override { Delete(); }

  Callback<IZBNETHTTPSession*> onRequest;
  Callback<IZBNETHTTPSession*, IZBHTTPSocket*> onWebs;
  Callback<IZBNETHTTPSession*, IZBHTTPSocket*> onRtsp;
  std::atomic<int> handled{0};  // OnHTTPRequest calls that returned
  std::atomic<int> websCalls{0};
  std::atomic<int> cycles{0};                         // manager cycles
  std::atomic<unsigned int> offered{0};               // the wait the manager offered in its last cycle
  std::atomic<unsigned int> lowestOffered{UINT_MAX};  // the lowest since the test reset it
  std::atomic<unsigned int> hostWait{0};              // when set, the wait the host asks for

  int OnHTTPRequest(IZBNETHTTPSession* s) override;
  int OnWEBSRequest(IZBNETHTTPSession* s, IZBHTTPSocket* socket) override;
  int OnRTSPRequest(IZBNETHTTPSession* s, IZBHTTPSocket* socket) override;
  int OnPolling(unsigned int& wait) override;

  INETHTTPManager* Manager() { return GetManager(); }
};

// A server with one plain IPv4 listener that is open and has served one
// request per worker. Tear-down unsets the host callbacks (waiting for calls still
// running), waits for the sessions to end and the descriptors to come back
// to what they were after those first requests, then deletes the server and
// releases the sessions the test kept.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(ZB_AF_INET); }
  void TearDown() override;

  // Creates the server with a listener on a free port of family, then serves
  // one request per worker (a worker makes its own descriptors with its
  // first session) and notes the descriptors open after them. Again after
  // TearDown.
  void Start(int family);

  int Connect() { return LoopbackServer::ConnectTo(m_port, m_family); }
  std::string Url(const std::string& path) const;
  size_t Sessions() { return m_server.Manager() ? m_server.Manager()->GetSessionCount() : 0; }
  // Keeps a session the handler saw, one reference, released at tear-down.
  void Keep(IZBNETHTTPSession* s);

  DebugCatcher m_debug;
  TestServer m_server;
  unsigned short m_port = 0;
  int m_family = ZB_AF_INET;
  int m_baseline = -1;  // descriptors open once the server has served a request; -1 before Start
  std::mutex m_keptLock;
  std::vector<IZBNETHTTPSession*> m_kept;  // guarded by m_keptLock
};
