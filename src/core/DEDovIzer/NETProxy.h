// The TCP proxy. INETProxyManager (one per process) owns the pool
// "INETProxyManager" and the proxies and is reached only through the
// VEDIRProxy functions under the proxy mutex. INETProxy (one per local port)
// runs its listener in its own polling callback and hands each accepted
// connection to one of its lanes (INETProxyLane, one per pool thread); a
// lane and its INETProxySocket connections run only inside the lane's
// polling callback, on one pool thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "REZevu/ZBListenSocket.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBSocketWatch.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBThreadPool.h"
#include "REZevu/ZBTime.h"

class CDEDovIzer;
class INETProxy;
class INETProxyLane;
class INETProxyManager;

// One forwarded connection: the accepted client socket, the socket to the
// target, and a 128 KiB buffer each way. Where the system can splice, each
// buffer is a kernel pipe and the bytes never pass through user space;
// otherwise (or with DEDOVIZER_PROXY_COPY set in the environment when the
// proxy is created) they are copied through a buffer of ours. A peer's
// orderly close is passed on to the other peer once the bytes it sent are
// delivered.
class INETProxySocket : public CZBObject {
 public:
  // Readiness of the two sockets handed to Process.
  enum : unsigned {
    kClientRead = 1,
    kClientWrite = 2,
    kTargetRead = 4,
    kTargetWrite = 8,
    kReadyUnknown = 16,  // not known: Process looks itself (zero-time select)
  };

  // copy: move the bytes through user space even where splice works.
  INETProxySocket(INETProxyLane* lane, bool copy);
  // Closes both sockets.
  ~INETProxySocket() override;
  INETProxySocket(const INETProxySocket&) = delete;
  INETProxySocket& operator=(const INETProxySocket&) = delete;

  // Accepts from listen and starts the connect to target. 0 when a connection
  // object should be kept (its sockets may have been closed after a failed
  // connect: the caller then ends it, see IsOpen); ZB_E_NO_ROOM when no
  // descriptor was left for the accept, ZB_E_FAILED otherwise.
  int Create(ZBSOCKET listen, const CZBSocketAddress& target);
  // False once the sockets are closed (a connect that failed at once).
  bool IsOpen() const { return m_client != INVALID_SOCKET && m_target != INVALID_SOCKET; }
  // One transfer pass with the sockets' readiness (k* bits). 0 to go on;
  // negative when the connection has ended. context is the open bandwidth
  // context or null; now is the lane's pass clock (steady ms), against
  // which GetDue is set.
  int Process(unsigned ready, CDEDovIzer* context, uint64_t now);
  // When the connection needs a pass of its own even if no socket becomes
  // ready (send limit, stall timer, a socket the watch refused); 0 never.
  uint64_t GetDue() const { return m_due; }

  static constexpr size_t kBufferSize = 0x20000;

 private:
  friend class INETProxyLane;

  // A socket's entry in the lane's watch: the event's context names the
  // connection and the side.
  struct Side {
    INETProxySocket* owner;
    unsigned read;
    unsigned write;
  };

  // One direction's bytes on their way: in bytes (copy), or in pipe, which
  // only counts them (splice).
  struct Buffer {
    CZBString bytes;
    CZBPipe pipe;
    size_t piped = 0;       // bytes in the pipe
    bool pipeFull = false;  // the pipe took no more before piped reached the limit

    size_t GetLength() const { return pipe.IsOpen() ? piped : bytes.GetLength(); }
    // No room for another receive: the stall timer runs.
    bool IsFull() const { return pipeFull || GetLength() + 1 >= kBufferSize; }
  };

  // One direction of the connection as Process moves it: bytes read from
  // source wait in buffer until sink takes them. A side that waits (the
  // target while its connect runs) is left alone.
  struct Flow {
    ZBSOCKET source;
    ZBSOCKET sink;
    Buffer& buffer;
    bool& sourceEof;  // the source closed its sending side
    bool& sinkShut;   // that close was passed on to the sink
    unsigned sourceRead;
    unsigned sinkWrite;
    bool sourceWaits;
    bool sinkWaits;
    bool sent = false;  // bytes went to the sink in this pass

    // The source closed, and its last bytes did not move in this pass.
    bool Draining() const { return sourceEof && buffer.GetLength() > 0 && !sent; }
  };

  // Gives both directions a pipe, or both a buffer of ours; false when
  // neither could be had.
  bool MakeBuffers(bool copy);
  // From a socket reported readable: n > 0 bytes received, 0 nothing yet
  // (or the peer closed: closed is set), ZB_E_READ read failure, ZB_E_NO_ROOM
  // the buffer stayed full too long.
  int RecvData(ZBSOCKET socket, Buffer& buffer, bool& closed);
  // n >= 0 bytes sent, ZB_E_FAILED write failure.
  int SendData(ZBSOCKET socket, Buffer& buffer, CDEDovIzer* context, uint32_t now);
  // Runs the stall timer while data cannot move; ZB_E_NO_ROOM once it ran out.
  int Stalled();
  void CloseSockets();
  // Hands the sockets' interest to the lane's watch when it changed; false
  // when the watch refused it (the connection then runs on a short timer).
  bool UpdateWatch(bool limited);
  // Readiness of both sockets by a zero-time select; negative on failure.
  int Look(unsigned& ready);

  INETProxyLane* m_lane;
  CZBString m_desc;
  ZBSOCKET m_target = INVALID_SOCKET;
  ZBSOCKET m_client = INVALID_SOCKET;
  Buffer m_toClient;  // from the target, not yet sent to the client
  Buffer m_toTarget;  // from the client, not yet sent to the target
  bool m_copy;        // copy even where splice works
  CZBTimeout m_stall;
  bool m_stalling = false;  // the stall timer runs: data could not move since it started

  bool m_connecting = false;   // connect to the target not finished yet
  bool m_clientEof = false;    // the client closed its sending side
  bool m_targetEof = false;    // the target closed its sending side
  bool m_clientShut = false;   // the target's close was passed on to the client
  bool m_targetShut = false;   // the client's close was passed on to the target
  unsigned m_clientWatch = 0;  // interest last given to the watch: 1 read, 2 write
  unsigned m_targetWatch = 0;
  bool m_inWatch = false;  // the sockets were given to the lane's watch
  Side m_clientSide{this, kClientRead, kClientWrite};
  Side m_targetSide{this, kTargetRead, kTargetWrite};
  uint64_t m_due = 0;

  // Kept by the lane: readiness gathered in this pass, the last pass that
  // processed it, and its place in the lane's list.
  unsigned m_ready = 0;
  uint64_t m_pass = 0;
  std::list<std::unique_ptr<INETProxySocket>>::iterator m_self;
};

// A share of one proxy's connections with a polling callback of its own, so
// that the proxy's connections spread over the pool's threads. A pass serves
// only the connections whose sockets the watch reports ready, and those
// whose own timer is due. Give and GetLoad may be called from any thread.
class INETProxyLane : public CZBObject {
 public:
  explicit INETProxyLane(CZBThreadPool& pool);
  // Detaches the polling callback, then closes every connection.
  ~INETProxyLane() override;
  INETProxyLane(const INETProxyLane&) = delete;
  INETProxyLane& operator=(const INETProxyLane&) = delete;

  // Attaches the polling callback; 0 or the pool's code.
  int Attach();
  // Takes over an accepted connection; it is served from the next pass.
  void Give(std::unique_ptr<INETProxySocket> connection);
  // Connections owned, the given ones included.
  size_t GetLoad() const { return m_load; }
  int OnPolling(CZBMessageT* message, unsigned int id, unsigned int& wait);

  // Readiness interest of one of this lane's sockets, reported with context;
  // false when the pool cannot be woken by it (the caller then polls on a
  // short timer).
  bool Watch(ZBSOCKET socket, bool read, bool write, void* context);
  bool IsWatching() const { return m_watching; }

 private:
  using List = std::list<std::unique_ptr<INETProxySocket>>;

  // Processes one connection; ends it when Process says so.
  void Serve(INETProxySocket* connection, unsigned ready, CDEDovIzer* context, uint64_t now);
  // The wait until the next pass that no socket brings.
  void Rest(unsigned int& wait, uint64_t now, bool watching) const;

  CZBThreadPool& m_pool;
  CZBSocketWatch m_watch;               // before the connections: they leave it on destruction
  std::atomic<bool> m_watching{false};  // m_watch is the pool's wait socket of this callback
  std::atomic<size_t> m_load{0};
  CZBLock m_givenLock;  // the hand-over from the accepting thread only
  std::vector<std::unique_ptr<INETProxySocket>> m_given ZB_GUARDED_BY(m_givenLock);
  List m_connections;      // in the order they came
  uint64_t m_pass = 0;     // passes that serviced connections
  uint64_t m_nextDue = 0;  // earliest GetDue of a connection, 0 none
};

// One local port: its listener, its target, and the lanes that carry its
// connections.
class INETProxy : public CZBObject {
 public:
  explicit INETProxy(INETProxyManager* manager);
  // Detaches the polling callbacks, then closes every connection and the
  // listener.
  ~INETProxy() override;
  INETProxy(const INETProxy&) = delete;
  INETProxy& operator=(const INETProxy&) = delete;

  // Sets the target and builds the lanes; ZB_E_BAD_ADDRESS when
  // address is not a valid address.
  int Init(unsigned short localPort, const char* address, unsigned short remotePort);
  // Attaches the polling callbacks to the manager's pool; 0 or the pool's code.
  int Attach();
  // The pool callback: starts the listener and accepts.
  int OnPolling(CZBMessageT* message, unsigned int id, unsigned int& wait);
  // Starts the listener when the start timer allows it.
  void OnStart();
  // One attempt to open and start the listener.
  void StartListener();

  unsigned short GetLocalPort() const { return m_localPort; }

 private:
  // Takes one pending connection; false when the process has no descriptor
  // left for it (the connection stays pending).
  bool Accept();
  // Makes the listener the pool's wake-up of this callback; called from it.
  void WatchListener();

  INETProxyManager* m_manager;
  CZBSocketAddress m_target;
  CZBListenSocket m_listen;
  unsigned short m_localPort = 0;
  unsigned short m_remotePort = 0;
  CZBTimeout m_startTimer;
  bool m_listenWatched = false;  // the pool wakes this callback on the listener (set in the callback)
  bool m_copy = false;           // connections copy their bytes (DEDOVIZER_PROXY_COPY)
  bool m_starved = false;        // an accept found no descriptor, none succeeded since (callback only)
  std::vector<std::unique_ptr<INETProxyLane>> m_lanes;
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
