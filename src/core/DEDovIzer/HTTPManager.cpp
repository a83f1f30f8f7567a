// Session manager ("HTTPManager" thread, "HTTPServer" worker) and the
// listeners it polls.
#include "HTTPManager.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "HTTPIdleConnection.h"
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
// Sessions a listener at its limit ends in one pass to make room, and the
// pause before it takes more.
const int kEvictsPerPass = 4;
const unsigned int kEvictPause = 2;
// A connection without a request and without progress for this long (ms)
// is taken before kept ones.
const uint64_t kStalled = 250;
// Ready listening sockets one cycle's look reports.
const int kReadyEvents = 16;
}  // namespace

// ---- Listener ----

INETHTTPServer::INETHTTPServer(INETHTTPManager* manager, unsigned short port, int family, bool ssl,
                               unsigned int limit, const CZBSocketAddress* address,
                               const IZBNETHTTPServer::ListenOptions* options)
    : m_manager(manager), m_ssl(ssl), m_watched(false), m_port(port), m_live(0), m_limit(limit) {
  if (options) {
    m_proxy = options->proxyProtocol;
    m_reusePort = options->reusePort;
  }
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

void INETHTTPServer::Label(char* text, size_t size) const {
  std::snprintf(text, size, "%s", ListenLabel(m_address.GetFamily(), m_port).text);
}

int INETHTTPServer::Open() {
  ListenLabel label(m_address.GetFamily(), m_port);
  return m_listen.Open(m_address, label.text, kSocketBuffer, true, kReopenAfterFailure, m_reusePort);
}

void INETHTTPServer::LimitLine(const char* text) {
  char line[160];
  Label(line, sizeof(line));
  size_t used = std::strlen(line);
  std::snprintf(line + used, sizeof(line) - used, text, m_limit);
  ZBDBGOutput(line, static_cast<int>(std::strlen(line)), 1);
}

void INETHTTPServer::AddWaiting(IHTTPSessionS* session, bool kept) {
  CZBGuard lock(m_waitingLock);
  try {
    m_waiting[session] = Waiting{kept, ++m_order, CZBTime::GetTimeMS(), session, nullptr};
    session->SetListed(true);
  } catch (const std::bad_alloc&) {
    // Not evictable: it still ends at its own deadline.
  }
}

void INETHTTPServer::RemoveWaiting(IHTTPSessionS* session) {
  CZBGuard lock(m_waitingLock);
  m_waiting.erase(session);
  session->SetListed(false);
}

void INETHTTPServer::RemoveWaiting(IHTTPIdleConnection* idle) {
  CZBGuard lock(m_waitingLock);
  m_waiting.erase(idle);
  idle->SetListed(false);
}

template <class From, class To>
bool INETHTTPServer::Move(From* from, To* to) {
  CZBGuard lock(m_waitingLock);
  auto at = m_waiting.find(from);
  if (at == m_waiting.end()) return false;
  Waiting w = at->second;
  if constexpr (std::is_same_v<To, IHTTPSessionS>) {
    w.session = to;
    w.idle = nullptr;
  } else {
    w.session = nullptr;
    w.idle = to;
  }
  try {
    m_waiting.emplace(to, w);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_waiting.erase(from);
  from->SetListed(false);
  to->SetListed(true);
  return true;
}

bool INETHTTPServer::Handover(IHTTPSessionS* from, IHTTPIdleConnection* to) {
  return Move(from, to);
}

bool INETHTTPServer::Handover(IHTTPIdleConnection* from, IHTTPSessionS* to) {
  return Move(from, to);
}

void INETHTTPServer::Progress(IHTTPSessionS* session) {
  CZBGuard lock(m_waitingLock);
  auto at = m_waiting.find(session);
  if (at != m_waiting.end())
    at->second = Waiting{at->second.kept, ++m_order, CZBTime::GetTimeMS(), session, nullptr};
}

size_t INETHTTPServer::GetWaitingCount() {
  CZBGuard lock(m_waitingLock);
  return m_waiting.size();
}

bool INETHTTPServer::EvictOne() {
  CZBGuard lock(m_waitingLock);
  if (m_waiting.empty()) return false;
  // A connection that has not made a request and has made no progress
  // (accept, the client's first handshake message, the end of the
  // handshake) for a while is stalled: half-open handshakes and silent or
  // slow clients soon are. Those go first, handshakes before the rest; then
  // kept connections, the one idle longest first; last the young ones, whose
  // handshake or request is likely on its way, handshakes first again.
  // Within a rank the one whose progress lies furthest back.
  const uint64_t now = CZBTime::GetTimeMS();
  // Parked connections are kept ones.
  auto rank = [now](const Waiting& w) {
    if (w.kept) return 2;
    const bool stalled = now - w.since >= kStalled;
    return (stalled ? 0 : 3) + (w.session->IsHandshaking() ? 0 : 1);
  };
  auto victim = m_waiting.begin();
  int best = rank(victim->second);
  for (auto at = std::next(m_waiting.begin()); at != m_waiting.end(); ++at) {
    int r = rank(at->second);
    if (r < best || (r == best && at->second.order < victim->second.order)) {
      victim = at;
      best = r;
    }
  }
  // The session's destructor (a parked connection's end) leaves the list
  // under this lock first, so the pointer is valid while the lock is held.
  IHTTPSessionS* session = victim->second.session;
  IHTTPIdleConnection* idle = victim->second.idle;
  if (idle)
    idle->Evict();
  else
    session->Evict();
  // It no longer counts against the limit: its end runs later on its
  // worker, and until then further connections must not evict more.
  m_live.fetch_sub(1);
  m_waiting.erase(victim);
  // The last touch of the session: once it reads unlisted, its destructor
  // no longer waits for this lock.
  if (idle)
    idle->SetListed(false);
  else
    session->SetListed(false);
  return true;
}

void INETHTTPServer::Refuse(ZBSOCKET handle) {
  // Every session is busy with a request or a stream: the client learns at
  // once instead of waiting in the backlog for one to end.
  CZBSocket::Close(handle);
  m_refused.fetch_add(1, std::memory_order_relaxed);
  if (!m_full) LimitLine("Session limit %u reached: new connections are refused.\n");
  m_full = true;
}

int INETHTTPServer::OnPolling(unsigned int& wait) {
  if (!m_listen.IsOpen()) {
    if (!m_listen.IsDue() || m_port == 0) return 0;
    if (Open() != ZB_OK) return 0;
  }
  if (m_full && (m_live.load() <= m_limit || GetWaitingCount() > 0)) {
    m_full = false;
    LimitLine("Room for new connections again (limit %u).\n");
  }

  // A watched socket is accepted from only in a cycle that found it
  // readable: an idle listener makes no accept call. One that the watch
  // cannot take (or that was starved) is tried every cycle instead.
  Watch(true);
  const bool watched = m_watched && m_manager->WatchesListeners();
  if (watched && !m_manager->IsReady(m_listen.Get())) return 0;
  // Connections are taken until none is pending (a bounded batch).
  int evicted = 0;
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    // A burst at the limit would end nearly every session at once, good
    // clients in mid-handshake among them, and bring the next burst of
    // reconnections: a few are taken per pass, the rest follow a moment
    // later in order (the socket leaves the watch until then).
    const bool atLimit = IsLimited() && m_live.load() > m_limit;
    if (atLimit && evicted >= kEvictsPerPass) {
      Watch(false);
      wait = std::min(wait, kEvictPause);
      return 0;
    }
    CZBSocketAddress peer;
    ZBSOCKET handle;
    m_acceptCalls.fetch_add(1, std::memory_order_relaxed);
    switch (m_listen.Accept(handle, &peer)) {
      case CZBListenSocket::kTaken:
        break;
      case CZBListenSocket::kNone:
        if (!watched) wait = std::min(wait, 10u);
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
    // At the limit (limit + 1 live sessions) a session that is not busy
    // with a request makes room for the new one, so slow, silent or idle
    // clients cannot hold the door shut; with none such, the connection is
    // refused.
    if (atLimit) {
      if (!EvictOne()) {
        Refuse(handle);
        continue;
      }
      ++evicted;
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
      session->End(ZB_E_FAILED);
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
  return WorkerOf(session->GetWorker());
}

CZBThreadWorker& INETHTTPManager::WorkerOf(unsigned int k) {
  return *m_workers[k < m_workers.size() ? k : 0];
}

int INETHTTPManager::OnThread() {
  // New connections are accepted here and served on a worker. A worker on
  // the same CPU that runs at full load would be preempted at every
  // connection that wakes this thread, for a pass of one or two accepts:
  // as batch work this thread waits for the worker's next wait (or its
  // slice's end) and then takes what queued up in one pass. An idle CPU
  // still runs it at once.
  ZBSetThreadBatch();
  unsigned int wait = 1;
  while (IsRunning()) {
    CZBMessageT message;
    int r;
    if (m_watching) {
      r = GetMessageW(message, wait, m_watch.GetHandle());
      // Without readiness the listeners are found by polling from now on.
      if (r == ZB_E_FAILED || r == ZB_E_INVALID_ARG) m_watching = false;
      // A cycle that the watch did not end finds no connection: the
      // watched listeners then skip their accept.
      m_ready.clear();
      if (m_watching && r != ZB_E_TIMEOUT) CollectReady(r == 1);
    } else {
      r = GetMessageW(message, wait);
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

void INETHTTPManager::CollectReady(bool readable) {
  // With one listener watched, a wait that found the watch readable named
  // it already: no second look. (A wait that a message ended says nothing.)
  const ZBSOCKET only = m_onlyWatched.load(std::memory_order_acquire);
  if (readable && only != INVALID_SOCKET) {
    m_ready.push_back(only);
    return;
  }
  CZBSocketWatch::Event events[kReadyEvents];
  int n = m_watch.Wait(events, kReadyEvents, 0);
  // More listeners than one look reports: the rest are found next cycle.
  for (int i = 0; i < n; ++i) {
    if (!events[i].read && !events[i].error) continue;
    try {
      m_ready.push_back(static_cast<ZBSOCKET>(reinterpret_cast<uintptr_t>(events[i].context)));
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

bool INETHTTPManager::IsReady(ZBSOCKET socket) const {
  return std::find(m_ready.begin(), m_ready.end(), socket) != m_ready.end();
}

int INETHTTPManager::Start(unsigned short port, int family, bool ssl, int maxSessions,
                           const CZBSocketAddress* address, const IZBNETHTTPServer::ListenOptions* options) {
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
#ifdef _WIN32
  // No port sharing on this system: the listener cannot be what was asked.
  if (options && options->reusePort) {
    ZBSetErrorReason("%s listener on port %u: sharing a port (SO_REUSEPORT) is not available on Windows",
                     kind, port);
    return ZB_E_UNSUPPORTED;
  }
#endif
  // The certificate and key are checked before anything listens: a
  // listener that could only fail its handshakes does not start.
  if (ssl && IHTTPSocketSSL::HTTPSCreateSSL() != ZB_OK) {
    ZBPrintf("%sListen Fail. %s\n", ListenLabel(wanted, port).text, ZBErrorReason());
    return ZB_E_FAILED;
  }
  try {
    *free = std::make_shared<INETHTTPServer>(this, port, family, ssl, limit, address, options);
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

int INETHTTPManager::Drain(unsigned int ms, bool all, unsigned short port, int family) {
  CZBGuard guard(m_listenerLock);
  if (m_capacity == 0 || m_slots.empty()) return ZB_E_STATE;
  const int wanted = CZBSocketAddress::NormalizeFamily(family);
  std::vector<std::shared_ptr<INETHTTPServer>> closed;
  try {
    for (std::shared_ptr<INETHTTPServer>& slot : m_slots) {
      if (!slot || (!all && (slot->GetFamily() != wanted || slot->GetPort() != port))) continue;
      // At once: a balancer sees refused connections, and another process
      // on the same port (SO_REUSEPORT) takes the new clients.
      slot->Orphan();
      closed.push_back(std::move(slot));
      slot.reset();
    }
  } catch (const std::bad_alloc&) {
    return ZB_E_NO_ROOM;
  }
  if (!all && closed.empty()) return ZB_E_NOT_FOUND;
  // 0 means no deadline to a session: the earliest is 1.
  const uint64_t deadline = std::max<uint64_t>(CZBTime::GetTimeMS() + ms, 1);
  CZBGuard sessions(m_sessionLock);
  for (IHTTPSessionS* session : m_sessions) {
    for (const std::shared_ptr<INETHTTPServer>& listener : closed) {
      if (!session->IsFrom(listener.get())) continue;
      session->StartDrain(deadline);
      break;
    }
  }
  for (IHTTPIdleConnection* idle : m_parked) {
    for (const std::shared_ptr<INETHTTPServer>& listener : closed) {
      if (!idle->IsFrom(listener.get())) continue;
      idle->StartDrain(deadline);
      Wake(idle);
      break;
    }
  }
  return ZB_OK;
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
    // Nobody polls it now: this thread ends it.
    session->End(ZB_OK);
  }
  // Parked connections close as idle sessions do.
  for (;;) {
    IHTTPIdleConnection* idle = nullptr;
    {
      CZBGuard guard(m_sessionLock);
      if (m_parked.empty()) break;
      idle = *m_parked.begin();
      m_parked.erase(m_parked.begin());
    }
    WorkerOf(idle->GetWorker()).Detach(idle, IHTTPIdleConnection::Proc());
    idle->End();
  }
  CZBGuard guard(m_sessionLock);
  std::unordered_set<IHTTPSessionS*>().swap(m_sessions);
  std::unordered_set<IHTTPIdleConnection*>().swap(m_parked);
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

void INETHTTPManager::Wake(IHTTPIdleConnection* idle) {
  WorkerOf(idle->GetWorker()).Wake(idle, IHTTPIdleConnection::Proc());
}

bool INETHTTPManager::Park(IHTTPSessionS* session, IHTTPIdleConnection* idle) {
  INETHTTPServer* listener = idle->GetListener();
  const bool limited = listener->IsLimited();
  // Evicted meanwhile: the session ends as such.
  if (limited && !listener->Handover(session, idle)) return false;
  CZBThreadWorker& worker = WorkerOf(idle->GetWorker());
  auto undo = [&] {
    if (limited && !listener->Handover(idle, session)) session->Evict();
  };
  if (worker.Attach(idle, IHTTPIdleConnection::Proc()) != 0) {
    undo();
    return false;
  }
  {
    CZBGuard guard(m_sessionLock);
    try {
      m_parked.insert(idle);
    } catch (const std::bad_alloc&) {
      worker.Detach(idle, IHTTPIdleConnection::Proc());
      undo();
      return false;
    }
    m_sessions.erase(session);
    // A drain that reached the session before it left the list.
    if (uint64_t drain = session->GetDrainAt()) idle->StartDrain(drain);
  }
  // The session's poll is running: this only marks its entry, and takes
  // its socket out of the readiness set before the idle's goes in.
  std::shared_ptr<INETHTTPManager> hold = session->TakeManager(this);
  worker.Detach(SessionObject(session), SessionProc());
  const ZBSOCKET handle = idle->GetHandle();
  // Unwatched, the idle connection hands over at its first call.
  if (worker.SetWaitSocket(idle, IHTTPIdleConnection::Proc(), handle, true, false) != ZB_OK)
    idle->Unwatched();
  return true;
}

void INETHTTPManager::Resume(IHTTPIdleConnection* idle, IHTTPSessionS* session) {
  INETHTTPServer* listener = idle->GetListener();
  // Not listed any more at a limited listener: evicted, so the new session
  // ends as such (its count went when it was picked).
  if (listener->IsLimited() ? !listener->Handover(idle, session) : idle->IsEvicted()) session->Evict();
  bool listed = true;
  {
    CZBGuard guard(m_sessionLock);
    try {
      m_sessions.insert(session);
    } catch (const std::bad_alloc&) {
      listed = false;
    }
    m_parked.erase(idle);
    if (uint64_t drain = idle->GetDrainAt()) session->StartDrain(drain);
  }
  CZBThreadWorker& worker = WorkerOf(idle->GetWorker());
  // Out of the readiness set before the session's first poll puts the
  // socket in again.
  worker.Detach(idle, IHTTPIdleConnection::Proc());
  if (listed && session->SetManager(shared_from_this())) {
    session->SetWorker(idle->GetWorker());
    if (worker.Attach(SessionObject(session), SessionProc()) == 0) return;
    std::shared_ptr<INETHTTPManager> undo = session->TakeManager(this);
    CZBGuard guard(m_sessionLock);
    m_sessions.erase(session);
  }
  session->End(ZB_E_FAILED);
}

void INETHTTPManager::Unpark(IHTTPIdleConnection* idle) {
  {
    CZBGuard guard(m_sessionLock);
    m_parked.erase(idle);
  }
  WorkerOf(idle->GetWorker()).Detach(idle, IHTTPIdleConnection::Proc());
}

bool INETHTTPManager::WatchListener(ZBSOCKET socket, bool on) {
  // The socket is its own context: the cycle's look names it (IsReady).
  const bool set =
      m_watch.Set(socket, on, false, reinterpret_cast<void*>(static_cast<uintptr_t>(socket))) == ZB_OK;
  CZBLockGuard guard(m_watchedLock);
  auto at = std::find(m_watched.begin(), m_watched.end(), socket);
  if (set && on && at == m_watched.end()) {
    try {
      m_watched.push_back(socket);
    } catch (const std::bad_alloc&) {
      m_watchedKnown = false;  // every cycle looks from now on
    }
  } else if (!on && at != m_watched.end()) {
    m_watched.erase(at);
  }
  const bool one = m_watchedKnown && m_watched.size() == 1;
  m_onlyWatched.store(one ? m_watched.front() : INVALID_SOCKET, std::memory_order_release);
  return set;
}

void INETHTTPManager::SetWaitSocket(IHTTPSessionS* session, ZBSOCKET socket, bool read, bool write) {
  WorkerOf(session).SetWaitSocket(SessionObject(session), SessionProc(), socket, read, write);
}

void INETHTTPManager::CloseWaitSocket(IHTTPSessionS* session) {
  WorkerOf(session).CloseWaitSocket(SessionObject(session), SessionProc());
}

unsigned long long INETHTTPManager::SumListeners(unsigned long long (INETHTTPServer::*count)() const) {
  CZBGuard guard(m_listenerLock);
  unsigned long long n = 0;
  for (const std::shared_ptr<INETHTTPServer>& listener : m_slots)
    if (listener) n += (listener.get()->*count)();
  return n;
}

unsigned long long INETHTTPManager::GetAcceptCalls() {
  return SumListeners(&INETHTTPServer::GetAcceptCalls);
}

unsigned long long INETHTTPManager::GetRefused() {
  return SumListeners(&INETHTTPServer::GetRefused);
}

size_t INETHTTPManager::GetSessionCount() {
  CZBGuard guard(m_sessionLock);
  return m_sessions.size() + m_parked.size();
}

size_t INETHTTPManager::GetParkedCount() {
  CZBGuard guard(m_sessionLock);
  return m_parked.size();
}
