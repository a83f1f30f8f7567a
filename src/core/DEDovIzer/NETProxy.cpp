#include "NETProxy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "DEDovIzerContext.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"

namespace {

const ZBPollProc kPollProc = static_cast<ZBPollProc>(&INETProxy::OnPolling);
const ZBPollProc kLaneProc = static_cast<ZBPollProc>(&INETProxyLane::OnPolling);

// Retry interval of a listener whose socket could not be opened.
constexpr uint64_t kStartRetry = 10000;
// Retry interval of a listener whose socket opened but listen() refused.
constexpr uint64_t kListenRetry = 100;
// Connections waiting to be accepted.
constexpr int kBacklog = 64;
// Pass interval while the listener is not started.
constexpr unsigned int kStartWait = 100;
// Pass interval of a started listener that cannot wake the pool.
constexpr unsigned int kAcceptPoll = 5;
// Pause between accepts while the process has no descriptor left.
constexpr unsigned int kStarvedWait = 100;
// Ready sockets taken from the watch in one pass; more make the watch stay
// ready, so the pool calls again at once.
constexpr int kMaxEvents = 128;

// The clock of the connections' due times. Steady, like the pool's own: the
// family clock may stand still in tests, and passes must go on.
uint64_t SteadyMS() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// ---- INETProxyLane ----

INETProxyLane::INETProxyLane(CZBThreadPool& pool) : m_pool(pool) {
  m_watch.Open();  // without it the passes run on a short timer
}

INETProxyLane::~INETProxyLane() {
  // Once Detach returns the callback is not running and never runs again.
  m_pool.Detach(this, kLaneProc);
  m_connections.clear();
  m_given.clear();
}

int INETProxyLane::Attach() {
  int r = m_pool.Attach(this, kLaneProc);
  if (r != ZB_OK) return r;
  if (m_watch.GetHandle() != INVALID_SOCKET &&
      m_pool.SetWaitSocket(this, kLaneProc, m_watch.GetHandle(), true, false) == ZB_OK)
    m_watching = true;
  return ZB_OK;
}

void INETProxyLane::Give(std::unique_ptr<INETProxySocket> connection) {
  ++m_load;
  {
    CZBLockGuard lock(m_givenLock);
    try {
      m_given.push_back(std::move(connection));
    } catch (const std::bad_alloc&) {
      --m_load;
      return;  // the connection is dropped; its sockets close with it
    }
  }
  m_pool.Wake(this, kLaneProc);
}

bool INETProxyLane::Watch(ZBSOCKET socket, bool read, bool write, void* context) {
  return m_watch.Set(socket, read, write, context) == ZB_OK && m_watching;
}

void INETProxyLane::Serve(INETProxySocket* connection, unsigned ready, CDEDovIzer* context, uint64_t now) {
  connection->m_pass = m_pass;
  if (connection->Process(ready, context, now) < 0) {
    m_connections.erase(connection->m_self);
    --m_load;
    return;
  }
  uint64_t due = connection->GetDue();
  if (due != 0 && (m_nextDue == 0 || due < m_nextDue)) m_nextDue = due;
}

int INETProxyLane::OnPolling(CZBMessageT*, unsigned int, unsigned int& wait) {
  // The pool's threads are the proxy's own: SIGPIPE stays held off on them,
  // which spares every spliced send two signal mask calls.
  CZBPipe::HoldPipeSignal();
  std::vector<std::unique_ptr<INETProxySocket>> given;
  {
    CZBLockGuard lock(m_givenLock);
    given.swap(m_given);
  }

  // Which sockets are ready: from the watch, or, when the pool cannot wait on
  // it, by looking at every connection.
  CZBSocketWatch::Event events[kMaxEvents];
  INETProxySocket* ready[kMaxEvents];
  int count = 0;
  const bool watching = m_watching;
  if (watching && !m_connections.empty()) {
    int n = m_watch.Wait(events, kMaxEvents, 0);
    for (int i = 0; i < n; ++i) {
      if (!events[i].context) continue;
      auto* side = static_cast<INETProxySocket::Side*>(events[i].context);
      INETProxySocket* c = side->owner;
      // A failure or hang-up shows in the next call on the socket, either way.
      unsigned bits = (events[i].read ? side->read : 0u) | (events[i].write ? side->write : 0u);
      if (bits == 0 || events[i].error) bits |= side->read | side->write;
      if (c->m_ready == 0) ready[count++] = c;
      c->m_ready |= bits;
    }
  }

  const uint64_t now = SteadyMS();
  const bool due = m_nextDue != 0 && m_nextDue <= now;
  if (given.empty() && count == 0 && !due && (watching || m_connections.empty())) {
    Rest(wait, now, watching);
    return 0;
  }

  ++m_pass;
  std::shared_ptr<CDEDovIzer> context = CDEDovIzer::GetContext();
  // A new connection's first pass looks at both sockets itself, and the
  // watch learns its interest.
  for (auto& connection : given) {
    try {
      m_connections.push_back(std::move(connection));
    } catch (const std::bad_alloc&) {
      --m_load;  // dropped: it closes with the vector
      continue;
    }
    INETProxySocket* c = m_connections.back().get();
    c->m_self = std::prev(m_connections.end());
    Serve(c, INETProxySocket::kReadyUnknown, context.get(), now);
  }
  for (int i = 0; i < count; ++i) {
    INETProxySocket* c = ready[i];
    unsigned bits = c->m_ready;
    c->m_ready = 0;
    Serve(c, bits, context.get(), now);
  }
  // Connections whose own time came (all of them without the watch), and the
  // earliest due time of those left.
  if (due || !watching) {
    m_nextDue = 0;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      INETProxySocket* c = (it++)->get();
      uint64_t cdue = c->GetDue();
      if (c->m_pass != m_pass && (!watching || (cdue != 0 && cdue <= now)))
        Serve(c, INETProxySocket::kReadyUnknown, context.get(), now);
      else if (cdue != 0 && (m_nextDue == 0 || cdue < m_nextDue))
        m_nextDue = cdue;
    }
  }
  Rest(wait, now, watching);
  return 0;
}

void INETProxyLane::Rest(unsigned int& wait, uint64_t now, bool watching) const {
  if (m_nextDue != 0)
    wait = static_cast<unsigned int>(std::min<uint64_t>(wait, m_nextDue > now ? m_nextDue - now : 0));
  else if (watching)
    wait = ZB_WAIT_INFINITE;  // a ready socket or a new connection wakes the lane
}

// ---- INETProxy ----

INETProxy::INETProxy(INETProxyManager* manager) : m_manager(manager) {}

INETProxy::~INETProxy() {
  // Once Detach returns the callback is not running and never runs again:
  // nothing is handed to the lanes any more, and each lane detaches its own
  // callback before its connections go.
  m_manager->GetPool().Detach(this, kPollProc);
  m_lanes.clear();
  m_listen.Close();
}

int INETProxy::Init(unsigned short localPort, const char* address, unsigned short remotePort) {
  m_target = CZBSocketAddress(ZB_AF_INET);
  if (!address) return ZB_E_BAD_ADDRESS;
  m_target = address;
  if (!m_target.IsValid()) return ZB_E_BAD_ADDRESS;
  m_target.SetPort(remotePort);
  m_localPort = localPort;
  m_remotePort = remotePort;
  // Copying through user space can be asked for where splice works too: to
  // compare the two, or to rule the kernel path out.
  const char* copy = std::getenv("DEDOVIZER_PROXY_COPY");
  m_copy = copy && *copy && std::strcmp(copy, "0") != 0;
  m_listen.Close();
  m_startTimer.Setup(1);
  CZBThreadPool& pool = m_manager->GetPool();
  for (unsigned int i = 0; i < pool.GetThreadCount(); ++i)
    m_lanes.push_back(std::make_unique<INETProxyLane>(pool));
  return ZB_OK;
}

int INETProxy::Attach() {
  CZBThreadPool& pool = m_manager->GetPool();
  for (auto& lane : m_lanes) {
    int r = lane->Attach();
    if (r != ZB_OK) return r;
  }
  return pool.Attach(this, kPollProc);
}

void INETProxy::WatchListener() {
  if (m_listen.IsOpen() && !m_listenWatched)
    m_listenWatched =
        m_manager->GetPool().SetWaitSocket(this, kPollProc, m_listen.Get(), true, false) == ZB_OK;
}

void INETProxy::OnStart() {
  if (m_startTimer.Check(0, false)) StartListener();
}

void INETProxy::StartListener() {
  CZBSocketAddress local(ZB_AF_INET);
  local.SetPort(m_localPort);
  CZBListenSocket::OpenFailure failure;
  if (m_listen.Open(local, kBacklog, failure) == ZB_OK) return;
  // A port that cannot be had is tried again later; a refused listen soon.
  m_startTimer.Setup(failure.listen ? kListenRetry : kStartRetry);
  if (failure.listen) ZBPrintf("%s---->listen failed. error = %d\n", "INETProxy::OnStart", failure.error);
}

bool INETProxy::Accept() {
  // The lane with the fewest connections takes the new one.
  INETProxyLane* lane = m_lanes.front().get();
  for (auto& l : m_lanes)
    if (l->GetLoad() < lane->GetLoad()) lane = l.get();
  try {
    auto connection = std::make_unique<INETProxySocket>(lane, m_copy);
    // A connect that failed at once has closed both sockets: the connection
    // ends here, in the pass that accepted it.
    int r = connection->Create(m_listen.Get(), m_target);
    if (r == ZB_E_NO_ROOM) return false;
    if (r == ZB_OK && connection->IsOpen()) lane->Give(std::move(connection));
  } catch (const std::bad_alloc&) {
    // the connection is dropped; its sockets were closed with it
  }
  return true;
}

int INETProxy::OnPolling(CZBMessageT*, unsigned int, unsigned int& wait) {
  if (!m_listen.IsOpen()) {
    OnStart();
    if (!m_listen.IsOpen()) {
      wait = std::min(wait, kStartWait);
      return 0;
    }
  }
  WatchListener();
  CZBSocketSET set(m_listen.Get(), true, false);
  if (set.Wait(0) > 0 && set.CheckRecv(m_listen.Get())) {
    if (Accept()) {
      m_starved = false;
      wait = 0;
      return 0;
    }
    if (!m_starved)
      ZBPrintf("INETProxy(%u): no descriptor left to accept a connection; trying again every %u ms\n",
               static_cast<unsigned int>(m_localPort), kStarvedWait);
    m_starved = true;
    // No descriptor left: the pending connection would keep waking this
    // callback. The listener leaves the watch and is looked at again after
    // a pause, until descriptors come back.
    if (m_listenWatched) m_manager->GetPool().SetWaitSocket(this, kPollProc, INVALID_SOCKET, false, false);
    m_listenWatched = false;
    wait = std::min(wait, kStarvedWait);
  } else {
    // The listener wakes the callback when a connection is pending.
    wait = m_listenWatched ? ZB_WAIT_INFINITE : std::min(wait, kAcceptPoll);
  }
  return 0;
}
