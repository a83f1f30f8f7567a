/*
 * Echoes raw bytes over upgraded WebSocket connections, with one thread for each. Accept answers
 * the upgrade, puts the connection on a list under the lock and starts Run, which receives and
 * sends until an error or a stop and then sets the done flag. An ended connection stays on the
 * list until Reap, called from Accept and GetCount, joins its thread and drops the socket
 * reference. Stop takes the whole list under the lock and joins outside it.
 */
#include "WebSocketEcho.h"

#include "CNETBitRate.h"
#include "IZBHTTPSocket.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBThread.h"

namespace {
// How long one read waits, which bounds how late a stop is seen.
const unsigned int kReadWaitMS = 100;
const unsigned int kWriteWaitMS = 2000;
}  // namespace

WebSocketEcho::WebSocketEcho(unsigned int maxConnections, CNETBitRate& sendMeter)
    : m_max(maxConnections), m_sendMeter(sendMeter) {}

WebSocketEcho::~WebSocketEcho() {
  Stop();
}

int WebSocketEcho::Accept(IZBHTTPSocket* socket) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Ended connections must give up their places before the limit is checked.
  Reap();
  if (m_stopped || m_connections.size() >= m_max) {
    socket->Accept(503, "Content-Length: 0\r\nConnection: close\r\n", nullptr, 1000);
    return ZB_E_NO_ROOM;
  }
  int r = socket->Accept(200, nullptr, nullptr, 1000);
  if (r < 0) return r;
  try {
    // A list keeps its elements in place, so the pointer given to Run survives other insertions
    // and erasures, and the splice in Stop.
    m_connections.emplace_back();
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  Connection& connection = m_connections.back();
  socket->AddRef();
  connection.socket = socket;
  try {
    connection.thread = std::thread(&WebSocketEcho::Run, this, &connection);
  } catch (const std::exception&) {
    socket->Release();
    m_connections.pop_back();
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

void WebSocketEcho::Run(Connection* connection) {
  ZBSetThreadName("DemoWSEcho");
  IZBHTTPSocket* socket = connection->socket;
  char buffer[16384];
  CZBString data;
  while (m_running.load()) {
    int r = socket->Recv(buffer, sizeof buffer, kReadWaitMS);
    if (r < 0) break;
    if (r == 0) continue;
    data.Empty();
    if (data.AppendDAT(buffer, static_cast<size_t>(r)) < 0) break;
    // Send also writes whatever part of the handshake answer is still due.
    if (socket->Send(data, kWriteWaitMS) < 0 || data.GetLength() > 0) break;
    m_sendMeter.Update(static_cast<unsigned int>(r), 0);
  }
  socket->Close();
  // Has to come last: from here on Reap may join this thread and erase the entry.
  connection->done = true;
}

void WebSocketEcho::Reap() {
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

void WebSocketEcho::Stop() {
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

size_t WebSocketEcho::GetCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  Reap();
  return m_connections.size();
}
