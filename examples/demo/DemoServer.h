// DemoServer is the demo's HTTP/HTTPS host: it routes each request through a
// handler registry to the page files, the two camera streams, the statistics
// and the WebSocket echo. The library calls the request virtuals on its
// "HTTPServer" thread; Create/HTTPStart/Delete come from the main thread.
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
class WebSocketEcho;

struct DemoServerParts {
  const WebFolder* web = nullptr;
  StreamHub* hub = nullptr;
  WebSocketEcho* echo = nullptr;
  Camera* camera = nullptr;
  CNETBitRate* sendMeter = nullptr;
  unsigned int limitKbits = 0;
  size_t proxies = 0;
};

class DemoServer : public IZBNETHTTPServer {
 public:
  explicit DemoServer(const DemoServerParts& parts);
  // Stops the library's threads while this object's virtuals still exist.
  ~DemoServer() override;

  int OnHTTPRequest(IZBNETHTTPSession* session) override;
  int OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket) override;

  // The /api/stats document.
  std::string GetStatsJSON();

 private:
  int OnStreamMJPEG(IZBNETHTTPSession* session);
  int OnStreamPackets(IZBNETHTTPSession* session);
  int OnStats(IZBNETHTTPSession* session);
  int OnWebSocketPlain(IZBNETHTTPSession* session);
  int OnStatic(IZBNETHTTPSession* session);
  int StartStream(IZBNETHTTPSession* session, int kind);
  // Answers status with a short text body.
  int Answer(IZBNETHTTPSession* session, int status, const char* text);

  DemoServerParts m_parts;
  IZBHTTPHandler m_handler;
  const uint64_t m_startMS;
  std::atomic<uint64_t> m_requests{0};
};
