#include "WebSocketHub.h"

#include <algorithm>

#include "CNETBitRate.h"
#include "CZBNetWebSocket.h"
#include "IZBHTTPSocket.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBThread.h"
#include "REZevu/ZBTime.h"

namespace {
// How long one read waits, which bounds how late a stop is seen.
const unsigned int kReadWaitMS = 100;
// A peer that takes no output for this long is closed.
const unsigned int kWriteWaitMS = 2000;
// How long a stop waits for each peer's close frame.
const unsigned int kCloseWaitMS = 300;
const uint64_t kStatsPeriodMS = 1000;
// A peer that sends nothing for this long is pinged, and closed when another
// span passes without a byte from it.
const unsigned int kPingMS = 30000;
// Echoed messages are held in memory twice; larger ones end the connection
// (close code 1009).
const size_t kMaxMessage = 1u << 20;
const char* const kRefusal = "Content-Length: 0\r\nConnection: close\r\n";
}  // namespace

WebSocketHub::WebSocketHub(unsigned int maxConnections, CNETBitRate& sendMeter)
    : m_max(maxConnections), m_sendMeter(sendMeter) {}

WebSocketHub::~WebSocketHub() {
  Stop();
}

int WebSocketHub::Accept(IZBHTTPSocket* socket, SocketKind kind) {
  std::lock_guard<std::mutex> guard(m_lock);
  Reap();
  // Timeout 0 everywhere here: this is a request thread of the server.
  if (m_stopped || m_live >= m_max) {
    socket->Accept(503, kRefusal, nullptr, 0);
    return ZB_E_NO_ROOM;
  }
  // The statistics document compresses well, and browsers offer
  // permessage-deflate; without an offer it goes plain.
  if (kind == SocketKind::Stats) CZBNetWebSocket::AcceptDeflate(socket, nullptr);
  int r = socket->Accept(200, nullptr, nullptr, 0);
  if (r < 0) return r;
  try {
    m_connections.emplace_back();
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  Connection& connection = m_connections.back();
  ++m_live;
  socket->AddRef();
  connection.socket = socket;
  connection.kind = kind;
  try {
    connection.thread = std::thread(&WebSocketHub::Run, this, &connection);
  } catch (const std::exception&) {
    socket->Release();
    m_connections.pop_back();
    --m_live;
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

void WebSocketHub::Run(Connection* connection) {
  ZBSetThreadName(connection->kind == SocketKind::Echo ? "DemoWSEcho" : "DemoWSStats");
  IZBHTTPSocket* socket = connection->socket;
  CZBNetWebSocket ws;
  ws.SetMaxMessage(kMaxMessage);
  ws.SetKeepAlive(kPingMS);
  // A send writes whatever part of the handshake answer is still due; the
  // message layer's reads would not.
  CZBString nothing;
  if (socket->Send(nothing, kWriteWaitMS) >= 0 && ws.Attach(socket) == ZB_OK) {
    if (connection->kind == SocketKind::Echo)
      Echo(ws);
    else
      PushStats(ws);
  }
  // Over (or being closed by a stop): the slot is free now, whatever the
  // closing handshake below still waits for.
  Ended();
  if (!ws.IsClosed()) ws.Close(ZB_WS_CLOSE_GOING_AWAY, "server stopping", kCloseWaitMS);
  socket->Close();
  connection->done = true;
}

void WebSocketHub::Ended() {
  std::lock_guard<std::mutex> guard(m_lock);
  --m_live;
}

void WebSocketHub::Echo(CZBNetWebSocket& ws) {
  CZBString message;
  int type = 0;
  while (m_running.load()) {
    int r = ws.RecvMessage(message, type, kReadWaitMS);
    if (r == ZB_E_TIMEOUT) continue;
    // The peer closed, the connection broke, or a bad frame failed it: the
    // message layer has answered and closed already.
    if (r < 0) return;
    const unsigned int length = static_cast<unsigned int>(message.GetLength());
    r = ws.SendMessage(type, message.GetData(), length, kWriteWaitMS);
    if (r == ZB_E_TIMEOUT) {
      ws.Close(ZB_WS_CLOSE_POLICY, "echoes are not read", 0);
      return;
    }
    if (r < 0) return;
    m_sendMeter.Update(length, 0);
  }
}

void WebSocketHub::PushStats(CZBNetWebSocket& ws) {
  CZBString message;
  int type = 0;
  uint64_t next = CZBTime::GetTimeMS();  // the first document goes at once
  while (m_running.load()) {
    uint64_t now = CZBTime::GetTimeMS();
    if (now >= next) {
      next += kStatsPeriodMS;
      if (next <= now) next = now + kStatsPeriodMS;  // fell behind: no burst
      std::string doc;
      try {
        doc = m_stats ? m_stats() : std::string("{}");
      } catch (const std::exception&) {
        doc.clear();
      }
      if (!doc.empty()) {
        // Timeout 0: while the peer has not taken the last document this one
        // is skipped; a newer one follows.
        int r = ws.SendText(doc.data(), static_cast<unsigned int>(doc.size()), 0);
        if (r < 0 && r != ZB_E_TIMEOUT) return;
        if (r >= 0) m_sendMeter.Update(static_cast<unsigned int>(doc.size()), 0);
      }
      now = CZBTime::GetTimeMS();
    }
    const uint64_t due = next > now ? next - now : 0;
    // What the page sends is read only to answer pings and the close.
    int r = ws.RecvMessage(message, type, static_cast<unsigned int>(std::min<uint64_t>(due, kReadWaitMS)));
    if (r < 0 && r != ZB_E_TIMEOUT) return;
  }
}

void WebSocketHub::Reap() {
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    if (!it->done.load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it->socket->Release();
    it = m_connections.erase(it);
  }
}

void WebSocketHub::Stop() {
  std::list<Connection> ending;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopped = true;
    m_running = false;
    ending.splice(ending.end(), m_connections);
  }
  for (Connection& connection : ending) {
    if (connection.thread.joinable()) connection.thread.join();
    connection.socket->Release();
  }
}

size_t WebSocketHub::GetCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  Reap();
  return m_live;
}
