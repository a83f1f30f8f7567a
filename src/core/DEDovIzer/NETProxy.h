// The TCP proxy. INETProxyManager (one per process) owns the pool
// "INETProxyManager" and the proxies and is reached only through the
// VEDIRProxy functions under the proxy mutex. INETProxy (one per local port)
// and its INETProxySocket connections run only inside the proxy's polling
// callback, on one pool thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "REZevu/ZBObject.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBSocketWatch.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBThreadPool.h"
#include "REZevu/ZBTime.h"

class CDEDovIzer;
class INETProxy;
class INETProxyManager;

// One forwarded connection: the accepted client socket, the socket to the
// target, and a 128 KiB buffer each way. A peer's orderly close is passed on
// to the other peer once the bytes it sent are delivered.
class INETProxySocket : public CZBObject {
 public:
  explicit INETProxySocket(INETProxy* proxy);
  // Closes both sockets.
  ~INETProxySocket() override;
  INETProxySocket(const INETProxySocket&) = delete;
  INETProxySocket& operator=(const INETProxySocket&) = delete;

  // Accepts from listen and starts the connect to target. 0 when a
  // connection object should be kept (its sockets may have been closed after
  // a failed connect: Process then ends it), -1 otherwise.
  int Create(ZBSOCKET listen, const CZBSocketAddress& target);
  // One transfer pass. 0 to go on; negative when the connection has ended.
  // context is the open bandwidth context or null.
  int Process(unsigned int& wait, CDEDovIzer* context);

  static constexpr size_t kBufferSize = 0x20000;

 private:
  // n > 0 bytes received, 0 nothing yet (or the peer closed: closed is set),
  // -14 read failure, -8 the buffer stayed full too long.
  int RecvData(ZBSOCKET socket, CZBString& buffer, bool& closed);
  // n >= 0 bytes sent, -1 write failure.
  int SendData(ZBSOCKET socket, CZBString& buffer, CDEDovIzer* context, uint32_t now);
  // Runs the stall timer while data cannot move; -8 once it ran out.
  int Stalled();
  void CloseSockets();
  // Hands the sockets' interest to the proxy's watch when it changed; false
  // when the watch refused it (the pass then runs on a short timer).
  bool UpdateWatch(bool limited);

  INETProxy* m_proxy;
  CZBString m_desc;
  ZBSOCKET m_target = INVALID_SOCKET;
  ZBSOCKET m_client = INVALID_SOCKET;
  CZBString m_toClient;  // from the target, not yet sent to the client
  CZBString m_toTarget;  // from the client, not yet sent to the target
  CZBTimeout m_stall;
  uint32_t m_stallSec = 5;  // 5 while the stall timer is idle, 0 while it runs

  bool m_connecting = false;   // connect to the target not finished yet
  bool m_clientEof = false;    // the client closed its sending side
  bool m_targetEof = false;    // the target closed its sending side
  bool m_clientShut = false;   // the target's close was passed on to the client
  bool m_targetShut = false;   // the client's close was passed on to the target
  unsigned m_clientWatch = 0;  // interest last given to the watch: 1 read, 2 write
  unsigned m_targetWatch = 0;
};

// One local port: its listener, its target and its live connections.
class INETProxy : public CZBObject {
 public:
  explicit INETProxy(INETProxyManager* manager);
  // Detaches the polling callback, then closes every connection and the
  // listener.
  ~INETProxy() override;
  INETProxy(const INETProxy&) = delete;
  INETProxy& operator=(const INETProxy&) = delete;

  // Sets the target; -25 when address is not a valid address.
  int Init(unsigned short localPort, const char* address, unsigned short remotePort);
  // Attaches the polling callback to the manager's pool; 0 or the pool's code.
  int Attach();
  // The pool callback: starts the listener, accepts, services connections.
  int OnPolling(CZBMessageT* message, unsigned int id, unsigned int& wait);
  // Starts the listener when the start timer allows it.
  void OnStart();
  // One attempt to open and start the listener.
  void StartListener();

  unsigned short GetLocalPort() const { return m_localPort; }
  // Readiness interest of one of this proxy's sockets; false when the pool
  // cannot be woken by it (the caller then polls on a short timer).
  bool Watch(ZBSOCKET socket, bool read, bool write);
  bool IsWatching() const { return m_watching; }

 private:
  INETProxyManager* m_manager;
  CZBSocketAddress m_target;
  ZBSOCKET m_listen = INVALID_SOCKET;
  unsigned short m_localPort = 0;
  unsigned short m_remotePort = 0;
  CZBTimeout m_startTimer;
  CZBSocketWatch m_watch;               // before the connections: they leave it on destruction
  std::atomic<bool> m_watching{false};  // m_watch is the pool's wait socket of this callback
  std::list<std::unique_ptr<INETProxySocket>> m_connections;  // accept order
};

// The process's proxies and the pool that services them.
class INETProxyManager : public CZBObject {
 public:
  INETProxyManager();
  // Destroys the proxies, then the pool.
  ~INETProxyManager() override;
  INETProxyManager(const INETProxyManager&) = delete;
  INETProxyManager& operator=(const INETProxyManager&) = delete;

  int Create(unsigned short localPort, const char* address, unsigned short remotePort);
  int Delete(unsigned short localPort);
  CZBThreadPool& GetPool() { return m_pool; }

 private:
  CZBThreadPool m_pool;
  std::list<std::unique_ptr<INETProxy>> m_proxies;  // creation order
};
