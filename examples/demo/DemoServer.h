// DemoServer is the demo's HTTP/HTTPS host: it routes each request by its
// path (the query left aside) through a handler registry to the page files,
// the two camera streams and the statistics, and WebSocket upgrades to the
// echo and the statistics push. The library calls the request virtuals on
// its "HTTPServer" threads, several at once when it has more than one
// worker: every handler here and the state it reaches is thread-safe.
// Create/HTTPStart/Delete come from the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "IZBHTTPHandler.h"
#include "IZBNETHTTPServer.h"
#include "WebFolder.h"

class Camera;
class CNETBitRate;
class StreamHub;
class WebSocketHub;

struct DemoServerParts {
  const WebFolder* web = nullptr;
  StreamHub* hub = nullptr;
  WebSocketHub* sockets = nullptr;
  Camera* camera = nullptr;
  CNETBitRate* sendMeter = nullptr;
  unsigned int limitKbits = 0;
  size_t proxies = 0;
  unsigned int workers = 1;
};

// The handler registry, looked up by a path the caller gives (the request's
// path without its query) instead of the whole URI.
class DemoRoutes : public IZBHTTPHandler {
 public:
  // The handler's result; ZB_E_UNSUPPORTED without an entry.
  int Dispatch(IZBNETHTTPSession* session, const std::string& path);
};

class DemoServer : public IZBNETHTTPServer {
 public:
  explicit DemoServer(const DemoServerParts& parts);
  // Stops the library's threads while this object's virtuals still exist.
  ~DemoServer() override;

  int OnHTTPRequest(IZBNETHTTPSession* session) override;
  int OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket) override;

  // The statistics document of /api/stats and /ws/stats; any thread.
  std::string GetStatsJSON();

  // While draining, /healthz answers 503 so a balancer's checks take this
  // process out before its listeners close; any thread.
  void SetDraining(bool on) { m_draining.store(on); }

  // The path of a request target: up to its query or fragment.
  static std::string PathOf(const char* uri);

 private:
  int OnStreamMJPEG(IZBNETHTTPSession* session);
  int OnStreamPackets(IZBNETHTTPSession* session);
  int OnStats(IZBNETHTTPSession* session);
  int OnHealth(IZBNETHTTPSession* session);
  int OnWebSocketPlain(IZBNETHTTPSession* session);
  int OnStatic(IZBNETHTTPSession* session);
  int StartStream(IZBNETHTTPSession* session, int kind);
  // Answers status with a short text body (the head alone for HEAD).
  int Answer(IZBNETHTTPSession* session, int status, const char* text);
  // Counts bytes of a body about to be sent, unless the request is HEAD.
  void CountBody(IZBNETHTTPSession* session, size_t bytes);

  DemoServerParts m_parts;
  DemoRoutes m_routes;
  const uint64_t m_startMS;
  std::atomic<uint64_t> m_requests{0};
  std::atomic<bool> m_draining{false};
};
