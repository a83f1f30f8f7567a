// Session manager ("HTTPManager" thread, "HTTPServer" worker) and the
// listeners it polls.
#include "HTTPManager.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "HTTPSessionIDs.h"
#include "HTTPSessionS.h"
#include "HTTPSocketSSL.h"
#include "IZBNETHTTPServer.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBListenSocket.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"

namespace {
ZBPollProc SessionProc() {
  return static_cast<ZBPollProc>(&IZBNETHTTPSession::OnPolling);
}
CZBObject* SessionObject(IHTTPSessionS* session) {
  return static_cast<CZBObject*>(session);
}
// A thread message that only makes the manager run a cycle now (every id but
// the stop request does).
const unsigned int kMsgCycle = 2;
// Connections one listener pass takes before the other listeners and the
// host get their turn.
const int kAcceptBatch = 64;
// Milliseconds between the manager's cycles when nothing comes sooner.
const unsigned int kHostCycle = 10;
// A session list that grew to this many buckets held many connections: when
// most of them have gone, freed memory is handed back.
const size_t kTrimBuckets = 1024;
// Socket buffers of accepted connections, each way; they inherit them (and
// no-delay) from the listening socket, so an accept costs no further call.
const int kSocketBuffer = 131072;
// A listening socket that could not be opened is tried again after this.
const unsigned int kReopenAfterFailure = 10000;
// A listening socket that broke is opened again after this.
const unsigned int kReopenAfterBreak = 1000;

// "INETHTTPServer(IPv4:8080)---->", the start of a listener's debug lines.
struct ListenLabel {
  char text[64];
  ListenLabel(int family, unsigned int port) {
    std::snprintf(text, sizeof(text), "INETHTTPServer(%s:%u)---->", family == ZB_AF_INET6 ? "IPv6" : "IPv4",
                  port);
  }
};
}  // namespace

// ---- Listener ----

INETHTTPServer::INETHTTPServer(INETHTTPManager* manager, unsigned short port, int family, bool ssl,
                               unsigned int limit, const CZBSocketAddress* address)
    : m_manager(manager), m_ssl(ssl), m_watched(false), m_port(port), m_live(0), m_limit(limit) {
  if (address)
    m_address = *address;
  else
    m_address.Init(family);
  m_address.SetPort(port);
}

INETHTTPServer::~INETHTTPServer() {
  CloseSocket();
}

void INETHTTPServer::CloseSocket() {
  if (!m_listen.IsOpen()) return;
  Watch(false);
  m_listen.Close();
}

void INETHTTPServer::Orphan() {
  CloseSocket();
  m_manager = nullptr;
}

void INETHTTPServer::Watch(bool on) {
  if (on == m_watched) return;
  if (!m_manager) {
    m_watched = false;
    return;
  }
  m_watched = m_manager->WatchListener(m_listen.Get(), on) && on;
}

int INETHTTPServer::Open() {
  ListenLabel label(m_address.GetFamily(), m_port);
  return m_listen.Open(m_address, label.text, kSocketBuffer, true, kReopenAfterFailure);
}

void INETHTTPServer::AddWaiting(IHTTPSessionS* session) {
  CZBGuard lock(m_waitingLock);
  try {
    m_waiting.push_back(session);
    session->SetListed(true);
  } catch (const std::bad_alloc&) {
    // Not evictable: it still ends at its own deadline.
  }
}

void INETHTTPServer::RemoveWaiting(IHTTPSessionS* session) {
  CZBGuard lock(m_waitingLock);
  auto at = std::find(m_waiting.begin(), m_waiting.end(), session);
  if (at != m_waiting.end()) m_waiting.erase(at);
  session->SetListed(false);
}

bool INETHTTPServer::EvictOne() {
  CZBGuard lock(m_waitingLock);
  if (m_waiting.empty()) return false;
  // A connection that has sent nothing yet goes first, then one still in
  // its handshake, then one whose handshake is done but no head came.
  // A session not polled yet has had no chance to hear its client: it is
  // not taken for a silent one.
  auto victim = std::find_if(m_waiting.begin(), m_waiting.end(),
                             [](IHTTPSessionS* s) { return s->IsSilent() && s->GetPollCount() > 0; });
  if (victim == m_waiting.end())
    victim =
        std::find_if(m_waiting.begin(), m_waiting.end(), [](IHTTPSessionS* s) { return s->IsHandshaking(); });
  if (victim == m_waiting.end()) victim = m_waiting.begin();
  // The session's destructor leaves the list under this lock first, so the
  // pointer is valid while the lock is held.
  IHTTPSessionS* session = *victim;
  session->Evict();
  // It no longer counts against the limit: its end runs later on its
  // worker, and until then further connections must not evict more.
  m_live.fetch_sub(1);
  m_waiting.erase(victim);
  // The last touch of the session: once it reads unlisted, its destructor
  // no longer waits for this lock.
  session->SetListed(false);
  return true;
}

int INETHTTPServer::OnPolling(unsigned int& wait) {
  if (!m_listen.IsOpen()) {
    if (!m_listen.IsDue() || m_port == 0) return 0;
    if (Open() != ZB_OK) return 0;
  }

  // Connections are taken until none is pending (a bounded batch). A
  // watched socket in a cycle its readiness did not start has none.
  if (m_watched && m_manager->WatchesListeners() && !m_manager->ListenersReady() && !IsLimited()) return 0;
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    // At the limit a connection that has not made a request yet makes room
    // for the new one, so slow or silent clients cannot hold the door shut.
    // Only with no such connection the listener pauses: it leaves the watch,
    // or its pending connections would keep ending the manager's wait, and
    // looks again every 5 ms instead.
    bool paused = IsLimited() && m_live.load() > m_limit;
    if (paused) {
      CZBSocketSET pending(m_listen.Get(), true, false);
      if (pending.Wait(0) > 0 && pending.CheckRecv(m_listen.Get()) && EvictOne()) paused = false;
    }
    Watch(!paused);
    if (paused) {
      wait = std::min(wait, 5u);
      return 0;
    }
    CZBSocketAddress peer;
    ZBSOCKET handle;
    switch (m_listen.Accept(handle, &peer)) {
      case CZBListenSocket::kTaken:
        break;
      case CZBListenSocket::kNone:
        // A watched socket ends the wait itself when a connection comes.
        if (!m_watched || !m_manager->WatchesListeners()) wait = std::min(wait, 10u);
        return 0;
      case CZBListenSocket::kRetry:
        continue;
      case CZBListenSocket::kStarved:
        return Starved(wait);
      default:
        // The listening socket itself failed: it is opened again shortly.
        Watch(false);
        m_listen.Fail(kReopenAfterBreak);
        return 0;
    }
    IHTTPSessionS* session = ZBNew<IHTTPSessionS>(shared_from_this());
    if (!session) {
      CZBSocket::Close(handle);
      return Starved(wait);
    }
    m_live.fetch_add(1);
    session->SetID(HTTPNextServerSessionID());
    if (IsLimited()) AddWaiting(session);
    if (session->TakeConnection(handle, peer) != ZB_OK || !m_manager->AttachSession(session)) {
      session->Close();
      session->Release();
      return Starved(wait);
    }
  }
  wait = 0;  // a whole batch: more may be pending
  return 0;
}

int INETHTTPServer::Starved(unsigned int& wait) {
  // Not taken (no descriptor or memory left): the connection stays pending
  // and the socket readable, so try again after a pause instead of spinning.
  Watch(false);
  wait = std::min(wait, 10u);
  return 0;
}

// ---- Manager ----

INETHTTPManager::INETHTTPManager(IZBNETHTTPServer* owner, unsigned int capacity, int param1,
                                 unsigned long long param2, unsigned int workers)
    : CZBThread("HTTPManager", 0, 30),
      m_owner(owner),
      m_watching(m_watch.Open()),
      m_capacity(capacity),
      m_slots(capacity) {
  if (workers == 0) workers = 1;
  // Each worker is called with its own index as the callbacks' id.
  for (unsigned int i = 0; i < workers; ++i)
    m_workers.push_back(std::make_unique<CZBThreadWorker>(i, "HTTPServer", param2, param1));
}

INETHTTPManager::~INETHTTPManager() {
  ThreadStop();
  m_workers.clear();
}

CZBThreadWorker& INETHTTPManager::WorkerOf(IHTTPSessionS* session) {
  unsigned int k = session->GetWorker();
  return *m_workers[k < m_workers.size() ? k : 0];
}

int INETHTTPManager::OnThread() {
  unsigned int wait = 1;
  while (IsRunning()) {
    CZBMessageT message;
    int r;
    // A cycle due at once (a connection was just taken) need not ask the
    // sockets: the listener pass looks at them anyway.
    // A cycle that the watch did not end finds no connection: the
    // listeners then skip their accept.
    if (m_watching && wait != 0) {
      r = GetMessageW(message, wait, m_watch.GetHandle());
      // Without readiness the listeners are found by polling from now on.
      if (r == ZB_E_FAILED || r == ZB_E_INVALID_ARG) m_watching = false;
      m_ready = r != ZB_E_TIMEOUT || !m_watching;
    } else {
      r = GetMessageW(message, wait);
      m_ready = true;
    }
    if (r == ZB_OK && message.id == ZB_MSG_QUIT) break;
    // The host's OnPolling runs at this cadence (it may time work off it);
    // the listeners are watched, so a cycle costs one wait and the host.
    wait = kHostCycle;
    {
      CZBGuard guard(m_listenerLock);
      for (const std::shared_ptr<INETHTTPServer>& listener : m_slots)
        if (listener) listener->OnPolling(wait);
    }
    if (m_owner) m_owner->OnPolling(wait);
  }
  return 0;
}

int INETHTTPManager::Start(unsigned short port, int family, bool ssl, int maxSessions,
                           const CZBSocketAddress* address) {
  CZBGuard guard(m_listenerLock);
  const char* kind = ssl ? "HTTPS" : "HTTP";
  if (m_capacity == 0 || m_slots.empty()) {
    ZBSetErrorReason("%s listener on port %u: the server has no listener slots", kind, port);
    return ZB_E_NO_ROOM;
  }
  int wanted = CZBSocketAddress::NormalizeFamily(family);
  std::shared_ptr<INETHTTPServer>* free = nullptr;
  for (std::shared_ptr<INETHTTPServer>& slot : m_slots) {
    if (!slot) {
      if (!free) free = &slot;
      continue;
    }
    if (slot->GetFamily() == wanted && slot->GetPort() == port) {
      ZBSetErrorReason("%s listener on port %u: this server listens there already", kind, port);
      return ZB_E_EXISTS;
    }
  }
  if (!free) {
    ZBSetErrorReason("%s listener on port %u: every listener slot of the server is taken", kind, port);
    return ZB_E_NO_ROOM;
  }
  unsigned int limit = maxSessions > 0 ? static_cast<unsigned int>(maxSessions) : (ssl ? 16u : 0u);
  // The certificate and key are checked before anything listens: a
  // listener that could only fail its handshakes does not start.
  if (ssl && IHTTPSocketSSL::HTTPSCreateSSL() != ZB_OK) {
    ZBPrintf("%sListen Fail. %s\n", ListenLabel(wanted, port).text, ZBErrorReason());
    return ZB_E_FAILED;
  }
  try {
    *free = std::make_shared<INETHTTPServer>(this, port, family, ssl, limit, address);
  } catch (const std::bad_alloc&) {
    ZBSetErrorReason("%s listener on port %u: out of memory", kind, port);
    return ZB_E_NO_ROOM;
  }
  // Opened here, on the caller's thread, so a port that cannot be had is
  // the caller's answer, with the reason on its thread; port 0 takes its
  // slot and never opens.
  if (port != 0 && (*free)->Open() != ZB_OK) {
    (*free)->Orphan();
    free->reset();
    return ZB_E_FAILED;
  }
  // The manager watches the new socket from its next cycle on.
  ZBPostMessage(kMsgCycle);
  return ZB_OK;
}

int INETHTTPManager::Stop(unsigned short port, int family) {
  CZBGuard guard(m_listenerLock);
  if (m_capacity == 0 || m_slots.empty()) return ZB_E_STATE;
  int wanted = CZBSocketAddress::NormalizeFamily(family);
  for (std::shared_ptr<INETHTTPServer>& slot : m_slots) {
    if (slot && slot->GetFamily() == wanted && slot->GetPort() == port) {
      // Sessions it accepted stay open and keep the object until they end.
      slot->Orphan();
      slot.reset();
      return ZB_OK;
    }
  }
  return ZB_E_NOT_FOUND;
}

void INETHTTPManager::Shutdown() {
  ThreadStop();
  {
    CZBGuard guard(m_listenerLock);
    for (std::shared_ptr<INETHTTPServer>& slot : m_slots) {
      if (slot) slot->Orphan();
      slot.reset();
    }
    m_slots.clear();
    m_capacity = 0;
  }
  for (std::unique_ptr<CZBThreadWorker>& worker : m_workers) worker->Stop();
  // End every session the library still polls. A session is claimed under
  // the list lock, so one that detaches concurrently (HTTPFinish, -26) is
  // either claimed here or left to its own detach.
  for (;;) {
    IHTTPSessionS* session = nullptr;
    std::shared_ptr<INETHTTPManager> claimed;
    {
      CZBGuard guard(m_sessionLock);
      if (m_sessions.empty()) break;
      session = *m_sessions.begin();
      m_sessions.erase(m_sessions.begin());
      claimed = session->TakeManager(this);
    }
    if (!claimed) continue;
    WorkerOf(session).Detach(SessionObject(session), SessionProc());
    session->Close();
    session->Release();
  }
  CZBGuard guard(m_sessionLock);
  std::unordered_set<IHTTPSessionS*>().swap(m_sessions);
  m_owner = nullptr;
}

bool INETHTTPManager::AttachSession(IHTTPSessionS* session) {
  if (!session) return false;
  {
    CZBGuard guard(m_sessionLock);
    try {
      m_sessions.insert(session);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (session->SetManager(shared_from_this())) {
    // Spread over the workers in turn; a session stays on its worker.
    session->SetWorker(m_workers.size() > 1 ? m_nextWorker.fetch_add(1) % m_workers.size() : 0);
    if (WorkerOf(session).Attach(SessionObject(session), SessionProc()) != 0) {
      std::shared_ptr<INETHTTPManager> undo = session->TakeManager(this);
      CZBGuard guard(m_sessionLock);
      m_sessions.erase(session);
      return false;
    }
  }
  return true;
}

bool INETHTTPManager::DetachSession(IHTTPSessionS* session) {
  if (!session) return false;
  std::shared_ptr<INETHTTPManager> claimed = session->TakeManager(this);
  if (claimed) WorkerOf(session).Detach(SessionObject(session), SessionProc());
  bool last;
  {
    CZBGuard guard(m_sessionLock);
    m_sessions.erase(session);
    // The list held many more sessions than now (a burst has gone): it
    // shrinks, and the memory they held goes back.
    last = m_sessions.bucket_count() > kTrimBuckets && m_sessions.size() * 16 < m_sessions.bucket_count();
    if (m_sessions.empty()) {
      std::unordered_set<IHTTPSessionS*>().swap(m_sessions);
    } else if (last) {
      try {
        m_sessions.rehash(0);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  // Many connections have gone at once: their memory goes back to the
  // system instead of staying with the process.
  if (last) ZBMemoryRelease();
  return true;
}

void INETHTTPManager::Wake() {
  for (std::unique_ptr<CZBThreadWorker>& worker : m_workers) worker->Wake();
}

void INETHTTPManager::Wake(IHTTPSessionS* session) {
  WorkerOf(session).Wake(SessionObject(session), SessionProc());
}

bool INETHTTPManager::WatchListener(ZBSOCKET socket, bool on) {
  return m_watch.Set(socket, on, false) == ZB_OK;
}

void INETHTTPManager::SetWaitSocket(IHTTPSessionS* session, ZBSOCKET socket, bool read, bool write) {
  WorkerOf(session).SetWaitSocket(SessionObject(session), SessionProc(), socket, read, write);
}

void INETHTTPManager::CloseWaitSocket(IHTTPSessionS* session) {
  WorkerOf(session).CloseWaitSocket(SessionObject(session), SessionProc());
}

size_t INETHTTPManager::GetSessionCount() {
  CZBGuard guard(m_sessionLock);
  return m_sessions.size();
}
