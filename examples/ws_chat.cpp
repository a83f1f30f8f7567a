// A WebSocket chat room: every text a client sends to ws://HOST:PORT/chat goes to every other
// client as "guest-N: text"; joins and leaves are announced as "* ..." lines. One thread (main)
// serves the whole room through a CZBNetWebSocketSet; the server's worker only answers upgrades.
// Usage: ws_chat [PORT] (8090); Ctrl-C ends it.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "CZBNetWebSocket.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"

static std::atomic<bool> g_stop{false};

struct Guest {
  CZBNetWebSocket ws;
  std::string name;
};

class ChatServer : public IZBNETHTTPServer {
 public:
  // On the server's worker, which serves every session: nothing here waits.
  int OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket) override {
    if (std::strcmp(session->GetCommandRecv()->GetPath(), "/chat") != 0) {
      socket->Accept(404, "Content-Length: 0\r\n", nullptr, 0);
      return ZB_OK;  // the session ends; the refusal has gone out
    }
    std::unique_ptr<Guest> guest(new Guest);
    // Timeout 0: what the socket does not take now goes out before the first frame.
    if (socket->Accept(200, nullptr, nullptr, 0) < 0 || guest->ws.Attach(socket) != ZB_OK) return ZB_OK;
    guest->ws.SetKeepAlive(30000);  // a guest that stops answering leaves within a minute
    std::lock_guard<std::mutex> lock(m_lock);
    m_arrivals.push_back(std::move(guest));  // Attach holds the connection: no AddRef needed
    return ZB_OK;                            // 0: the session ends, the WebSocket keeps the connection
  }
  int OnHTTPRequest(IZBNETHTTPSession* session) override {
    session->GetCommandSend()->GetContent().AppendSTR("Connect a WebSocket client to /chat.\n");
    return session->HTTPDone(200);
  }
  // The guests that came since the last call; on the room's thread.
  std::vector<std::unique_ptr<Guest>> TakeArrivals() {
    std::vector<std::unique_ptr<Guest>> taken;
    std::lock_guard<std::mutex> lock(m_lock);
    taken.swap(m_arrivals);
    return taken;
  }

 private:
  std::mutex m_lock;
  std::vector<std::unique_ptr<Guest>> m_arrivals;  // guarded by m_lock
};

class Room {
 public:
  ~Room() {
    for (auto& guest : m_guests) guest->ws.Close(ZB_WS_CLOSE_GOING_AWAY, "room closed", 200);
  }
  void Join(std::unique_ptr<Guest> guest) {
    guest->name = "guest-" + std::to_string(++m_joined);
    if (m_set.Add(&guest->ws) != ZB_OK) return;
    m_guests.push_back(std::move(guest));
    Guest* g = m_guests.back().get();
    Say(g, ("* you are " + g->name).c_str());
    Broadcast(g, "* " + g->name + " joined (" + std::to_string(m_guests.size()) + " here)");
  }
  // Waits up to 100 ms, then serves every guest that has something to do.
  void Serve() {
    int ready = m_set.Wait(100);
    std::vector<Guest*> gone;
    for (int i = 0; i < ready; ++i) {
      Guest* g = Find(m_set.GetReady(static_cast<size_t>(i)));
      CZBString text;
      int type = 0, r;
      while ((r = g->ws.RecvMessage(text, type, 0)) >= 0) {  // timeout 0: what has arrived
        if (type == ZB_WS_TEXT) Broadcast(g, g->name + ": " + std::string(text.GetData(), text.GetLength()));
      }
      if (r != ZB_E_TIMEOUT) gone.push_back(g);  // closed, cut or failed: the layer has ended it
    }
    for (Guest* g : gone) Leave(g);
  }

 private:
  Guest* Find(CZBNetWebSocket* ws) {
    for (auto& g : m_guests)
      if (&g->ws == ws) return g.get();
    return nullptr;
  }
  // Timeout 0: a guest whose earlier output has not drained is too slow and is closed.
  void Say(Guest* g, const char* text) {
    if (g->ws.SendText(text, static_cast<unsigned int>(std::strlen(text)), 0) == ZB_E_TIMEOUT)
      g->ws.Close(ZB_WS_CLOSE_POLICY, "too slow", 0);
  }
  void Broadcast(Guest* from, const std::string& text) {
    std::printf("%s\n", text.c_str());
    for (auto& g : m_guests)
      if (g.get() != from && g->ws.IsOpen()) Say(g.get(), text.c_str());
  }
  void Leave(Guest* g) {
    std::string name = g->name;
    m_set.Remove(&g->ws);
    for (auto it = m_guests.begin(); it != m_guests.end(); ++it)
      if (it->get() == g) {
        m_guests.erase(it);
        break;
      }
    Broadcast(nullptr, "* " + name + " left (" + std::to_string(m_guests.size()) + " here)");
  }

  CZBNetWebSocketSet m_set;
  std::vector<std::unique_ptr<Guest>> m_guests;
  unsigned int m_joined = 0;
};

int main(int argc, char** argv) {
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  ChatServer server;
  unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8090);
  int r = server.Create(1, 0, 0) != ZB_OK ? ZB_E_FAILED : server.HTTPStart(port, ZB_AF_INET, false, 0);
  std::printf("ws_chat: port %u: %s\n", port, r == ZB_OK ? "serving ws://HOST:PORT/chat" : ZBErrorText(r));
  std::fflush(stdout);
  if (r != ZB_OK) return 1;
  {
    Room room;
    while (!g_stop) {
      for (auto& guest : server.TakeArrivals()) room.Join(std::move(guest));
      room.Serve();
      std::fflush(stdout);
    }
  }
  server.Delete();
  return 0;
}
