// INETHTTPManager runs one IZBNETHTTPServer: its "HTTPManager" thread polls
// the listeners (INETHTTPServer, one per family and port) and the host, and
// it owns the "HTTPServer" workers that poll the attached sessions (one by
// default; sessions are spread over several when the host asks for more).
// HTTPStart/HTTPStop/Shutdown come from host threads, the listener pass runs
// on "HTTPManager", AttachSession/DetachSession/Wake from any thread.
// Between cycles the manager sleeps until a thread message, a listening
// socket turns readable, or the cycle wait runs out.
//
// Lifetime: the manager lives in a shared_ptr. The server holds one until
// Delete, and each attached session holds one while it is attached, so a
// session that detaches late never touches a freed manager. Listeners are
// shared with the sessions they created for the same reason.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DEDovIzerDefine.h"
#include "IZBNETHTTPServer.h"
#include "REZevu/ZBListenSocket.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBSocketWatch.h"
#include "REZevu/ZBThread.h"
#include "REZevu/ZBThreadWorker.h"
#include "REZevu/ZBTime.h"

class IHTTPIdleConnection;
class IHTTPSessionS;
class INETHTTPManager;

class INETHTTPServer : public CZBObject, public std::enable_shared_from_this<INETHTTPServer> {
 public:
  // address: the local address to listen on (its port is port); null for
  // the family's any-address.
  // options: null for the defaults.
  INETHTTPServer(INETHTTPManager* manager, unsigned short port, int family, bool ssl, unsigned int limit,
                 const CZBSocketAddress* address = nullptr,
                 const IZBNETHTTPServer::ListenOptions* options = nullptr);
  ~INETHTTPServer() override;
  INETHTTPServer(const INETHTTPServer&) = delete;
  INETHTTPServer& operator=(const INETHTTPServer&) = delete;

  // One listener pass (manager thread, listener lock held): (re)open the
  // socket when due, then accept until none is pending (a bounded batch).
  virtual int OnPolling(unsigned int& wait);

  // Shuts down and closes the listening socket, if open (listener lock held
  // while the listener sits in a slot).
  void CloseSocket();
  // Closes the socket and forgets the manager: the listener leaves its slot
  // (listener lock held) and may outlive the manager in its sessions.
  void Orphan();

  bool IsSSL() const { return m_ssl; }
  // Connections start with a PROXY protocol header (ListenOptions).
  bool IsProxyProtocol() const { return m_proxy; }
  ZBSOCKET GetSocket() const { return m_listen.Get(); }
  int GetFamily() const { return m_address.GetFamily(); }
  unsigned short GetPort() const { return m_port; }
  unsigned int GetLimit() const { return m_limit; }
  // Connections of this listener: sessions, and kept connections parked
  // without one (IHTTPIdleConnection), which count as the session they
  // replace.
  unsigned int GetLiveSessions() const { return m_live.load(); }
  // Called by each session's destructor (and a parked connection's end).
  void SessionGone() { m_live.fetch_sub(1); }

  // Opens and listens on the socket, with the "Listen OK." / "Listen Fail."
  // line (listener lock held). ZB_OK, or ZB_E_FAILED (the reopen timer is
  // then set for the next attempt).
  int Open();
  // "INETHTTPServer(IPv4:port)---->", the start of the listener's lines.
  void Label(char* text, size_t size) const;

  // Sessions of a limited listener that may make room for a new connection
  // at the limit: those that have not made a request yet (listed by the
  // listener when it creates them) and kept connections that wait between
  // requests (listed by the session after an answer, kept). A session
  // leaves the list when its request reaches the host, and before it is
  // destroyed. Any thread.
  bool IsLimited() const { return m_ssl && m_limit != 0; }
  void AddWaiting(IHTTPSessionS* session, bool kept = false);
  void RemoveWaiting(IHTTPSessionS* session);
  void RemoveWaiting(IHTTPIdleConnection* idle);
  // A kept connection parks (session to idle) or resumes (idle to
  // session): the new holder takes the old one's place in the list, its
  // idle time included. False when the old one is no longer listed (it was
  // evicted meanwhile). Any thread.
  bool Handover(IHTTPSessionS* from, IHTTPIdleConnection* to);
  bool Handover(IHTTPIdleConnection* from, IHTTPSessionS* to);
  // The listed session made progress (its handshake heard the client, or
  // ended): it goes behind those that have waited longer. Any thread.
  void Progress(IHTTPSessionS* session);
  // Listed sessions now (a debug figure for checks).
  size_t GetWaitingCount();
  // Connections accept was tried for, and those refused at the limit
  // (debug counters for checks; manager thread writes).
  unsigned long long GetAcceptCalls() const { return m_acceptCalls.load(std::memory_order_relaxed); }
  unsigned long long GetRefused() const { return m_refused.load(std::memory_order_relaxed); }

 private:
  // The manager wakes when the socket turns readable while watched.
  void Watch(bool on);
  // The pass ends without taking a pending connection; a pause follows.
  int Starved(unsigned int& wait);
  // At the limit: ends a listed session: one without a request that has
  // stalled (no progress for a while; handshakes first, the one without
  // progress for longest), else the kept one idle longest, else the oldest
  // young one. False when none is listed.
  bool EvictOne();
  // A connection at the limit with no session to make room: closed at once.
  void Refuse(ZBSOCKET handle);
  // The "full" / "room again" debug lines.
  void LimitLine(const char* text);

  // A listed session (or parked connection, always kept): kept (between
  // requests) or not, the order of its last progress (smaller: waiting
  // longer) and its time (ms).
  struct Waiting {
    bool kept;
    unsigned long long order;
    uint64_t since;
    IHTTPSessionS* session;     // null for a parked connection
    IHTTPIdleConnection* idle;  // null for a session
  };
  template <class From, class To>
  bool Move(From* from, To* to);

  INETHTTPManager* m_manager;  // valid while the listener sits in a slot
  bool m_ssl;
  bool m_proxy = false;
  bool m_reusePort = false;
  CZBListenSocket m_listen;  // the socket and its reopen timer
  bool m_watched;            // the socket is in the manager's watch
  CZBSocketAddress m_address;
  unsigned short m_port;
  std::atomic<unsigned int> m_live;
  unsigned int m_limit;    // 0: no limit
  CZBMutex m_waitingLock;  // innermost but for the worker's wake-up
  // By the session's or parked connection's address; not owning.
  std::unordered_map<const void*, Waiting> m_waiting ZB_GUARDED_BY(m_waitingLock);
  unsigned long long m_order ZB_GUARDED_BY(m_waitingLock) = 0;
  bool m_full = false;  // manager thread: refused since the last "room" line
  std::atomic<unsigned long long> m_acceptCalls{0};
  std::atomic<unsigned long long> m_refused{0};
};

class INETHTTPManager : public CZBThread, public std::enable_shared_from_this<INETHTTPManager> {
 public:
  INETHTTPManager(IZBNETHTTPServer* owner, unsigned int capacity, int param1, unsigned long long param2,
                  unsigned int workers = 1);
  ~INETHTTPManager() override;

  // Listener operations of the server object; results as HTTPStart/HTTPStop.
  int Start(unsigned short port, int family, bool ssl, int maxSessions,
            const CZBSocketAddress* address = nullptr,
            const IZBNETHTTPServer::ListenOptions* options = nullptr);
  int Stop(unsigned short port, int family);
  // The graceful stop of HTTPDrain: closes the listener of port and family
  // (all: every listener) and gives their sessions the deadline ms from
  // now. Results as HTTPDrain.
  int Drain(unsigned int ms, bool all, unsigned short port, int family);
  // Stops the thread, closes the listeners, stops the worker and ends every
  // session still attached. The host's server is not called afterwards.
  void Shutdown();

  // Appends the session and attaches its polling to the worker.
  bool AttachSession(IHTTPSessionS* session);
  // Detaches the session's polling (if it is attached here) and unlinks it.
  bool DetachSession(IHTTPSessionS* session);
  // The worker calls every session once at once.
  void Wake();
  // The worker calls that one session at once (an answer from any thread).
  void Wake(IHTTPSessionS* session);
  void Wake(IHTTPIdleConnection* idle);

  // A kept connection that waited long enough between requests parks
  // (the session's poll, on its worker): idle takes its place in the
  // manager's and listener's lists and in the worker's readiness, and the
  // session leaves the manager; false when it cannot (the session goes on
  // as it was). Resume hands a parked connection to a new session on the
  // same worker (idle's poll); on a failure it ends that session.
  bool Park(IHTTPSessionS* session, IHTTPIdleConnection* idle);
  void Resume(IHTTPIdleConnection* idle, IHTTPSessionS* session);
  // A parked connection that ends leaves the list and the worker.
  void Unpark(IHTTPIdleConnection* idle);
  // Listening sockets the manager's wait watches for readability (listener
  // lock held). False when the socket is not watched.
  bool WatchListener(ZBSOCKET socket, bool on);
  // False once the manager's waits cannot watch the listeners: an idle
  // listener then shortens the cycle instead (manager thread).
  bool WatchesListeners() const { return m_watching; }
  // True when the watch found socket readable at the start of this cycle
  // (manager thread): a watched listener accepts only then.
  bool IsReady(ZBSOCKET socket) const;
  // Registers a session's socket with the worker.
  void SetWaitSocket(IHTTPSessionS* session, ZBSOCKET socket, bool read, bool write);
  // The session's socket is about to close with it (its only holder).
  void CloseWaitSocket(IHTTPSessionS* session);

  IZBNETHTTPServer* GetOwner() const { return m_owner; }
  // Sessions and parked connections: the connections the library serves.
  size_t GetSessionCount();
  // Parked connections alone (a debug figure for checks).
  size_t GetParkedCount();
  size_t GetWorkerCount() const { return m_workers.size(); }
  // Accept calls of every listener so far, and the connections refused at
  // a limit (debug counters for checks).
  unsigned long long GetAcceptCalls();
  unsigned long long GetRefused();
  // Session polls so far (a debug counter for scheduling checks).
  void CountPoll() { m_polls.fetch_add(1, std::memory_order_relaxed); }
  unsigned long long GetPollCount() const { return m_polls.load(std::memory_order_relaxed); }

  // The server's hold on the manager (released by Shutdown).
  std::shared_ptr<INETHTTPManager> m_self;

 protected:
  int OnThread() override;

 private:
  // A listener counter summed over the listeners.
  unsigned long long SumListeners(unsigned long long (INETHTTPServer::*count)() const);
  IZBNETHTTPServer* m_owner;
  CZBMutex m_listenerLock ZB_ACQUIRED_BEFORE(m_sessionLock);  // taken first
  // Before the slots: a listener destroyed with them still finds it.
  CZBSocketWatch m_watch;  // sockets changed under m_listenerLock
  bool m_watching;         // manager thread
  // Manager thread: the watched sockets found readable for this cycle.
  std::vector<ZBSOCKET> m_ready;
  // The watched listening sockets (false when one could not be noted), and
  // the only one while there is one, else INVALID_SOCKET (read by the
  // manager thread without the lock). Innermost lock.
  CZBLock m_watchedLock;
  std::vector<ZBSOCKET> m_watched ZB_GUARDED_BY(m_watchedLock);
  bool m_watchedKnown ZB_GUARDED_BY(m_watchedLock) = true;
  std::atomic<ZBSOCKET> m_onlyWatched{INVALID_SOCKET};
  // Reads which watched sockets are readable into m_ready; readable: the
  // cycle's wait ended because the watch turned readable.
  void CollectReady(bool readable);
  unsigned int m_capacity;
  std::vector<std::shared_ptr<INETHTTPServer>> m_slots ZB_GUARDED_BY(m_listenerLock);
  // The "HTTPServer" workers, fixed at construction; a session is served by
  // the one its index names (IHTTPSessionS::GetWorker).
  std::vector<std::unique_ptr<CZBThreadWorker>> m_workers;
  std::atomic<unsigned int> m_nextWorker{0};
  CZBThreadWorker& WorkerOf(IHTTPSessionS* session);
  CZBThreadWorker& WorkerOf(unsigned int worker);
  CZBMutex m_sessionLock;
  std::unordered_set<IHTTPSessionS*> m_sessions ZB_GUARDED_BY(m_sessionLock);  // not owning
  // Kept connections parked without a session; not owning (each ends
  // itself on its worker, or in Shutdown).
  std::unordered_set<IHTTPIdleConnection*> m_parked ZB_GUARDED_BY(m_sessionLock);
  std::atomic<unsigned long long> m_polls{0};
};
