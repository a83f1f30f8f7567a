// WebSocketHub serves the demo's WebSocket routes with the library's message
// layer: /ws sends every message back as it came (text or binary), and
// /ws/stats pushes the statistics document once a second. One thread per
// connection, up to a fixed number of them; a connection's slot is free
// the moment it ends, before its thread is done. Every connection is pinged
// after 30 s without a byte from its peer and closed when another 30 s bring
// none (so silent clients cannot hold the slots). Accept runs on the server's
// request threads (several at once with more than one worker), Stop on the
// main thread, GetCount on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

class CNETBitRate;
class CZBNetWebSocket;
class IZBHTTPSocket;

enum class SocketKind { Echo, Stats };

class WebSocketHub {
 public:
  // The document /ws/stats sends; called on the connections' threads.
  using StatsSource = std::function<std::string()>;

  WebSocketHub(unsigned int maxConnections, CNETBitRate& sendMeter);
  ~WebSocketHub();
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  // Set once, before the first Accept; it must stay callable until Stop.
  void SetStatsSource(StatsSource source) { m_stats = std::move(source); }

  // Answers the upgrade on socket (a WebSocket handed to the host, not yet
  // answered) and serves it on a thread of its own. Over the limit or after
  // Stop the upgrade is refused with 503. 0 when the connection runs. Waits
  // for nothing: the rest of the handshake answer goes out on that thread.
  int Accept(IZBHTTPSocket* socket, SocketKind kind);
  // Closes every connection (close code 1001) and joins the threads.
  void Stop();
  // Connections that have not ended.
  size_t GetCount();

 private:
  struct Connection {
    IZBHTTPSocket* socket = nullptr;  // one reference
    SocketKind kind = SocketKind::Echo;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // The connection has ended: its slot is free for the next upgrade.
  void Ended();
  void Run(Connection* connection);
  void Echo(CZBNetWebSocket& ws);
  void PushStats(CZBNetWebSocket& ws);
  // Joins the threads of connections that have ended; m_lock held.
  void Reap();

  const unsigned int m_max;
  CNETBitRate& m_sendMeter;
  StatsSource m_stats;  // set before the threads start, read-only after
  std::mutex m_lock;    // guards m_connections, m_live and m_stopped
  std::list<Connection> m_connections;  // live ones and ended ones not yet joined
  unsigned int m_live = 0;              // connections that have not ended
  bool m_stopped = false;
  std::atomic<bool> m_running{true};
};
