// WebSocketEcho answers the upgrade of /ws and then sends every byte it
// receives straight back (the library does not frame, so neither does the
// echo). One thread per connection, up to a fixed number of them. Accept runs
// on the server's request thread, Stop on the main thread, GetCount on any.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

class CNETBitRate;
class IZBHTTPSocket;

class WebSocketEcho {
 public:
  WebSocketEcho(unsigned int maxConnections, CNETBitRate& sendMeter);
  ~WebSocketEcho();
  WebSocketEcho(const WebSocketEcho&) = delete;
  WebSocketEcho& operator=(const WebSocketEcho&) = delete;

  // Completes the handshake on socket (an upgraded WebSocket handed to the
  // host) and starts echoing on a thread of its own. Over the limit or after
  // Stop the upgrade is refused with 503. 0 when the echo runs.
  int Accept(IZBHTTPSocket* socket);
  // Ends every connection and joins the threads.
  void Stop();
  size_t GetCount();

 private:
  struct Connection {
    IZBHTTPSocket* socket = nullptr;  // one reference
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Run(Connection* connection);
  // Joins the threads of connections that have ended; m_lock held.
  void Reap();

  const unsigned int m_max;
  CNETBitRate& m_sendMeter;
  std::mutex m_lock;  // guards m_connections and m_stopped
  std::list<Connection> m_connections;
  bool m_stopped = false;
  std::atomic<bool> m_running{true};
};
