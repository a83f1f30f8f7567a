#include "NETProxy.h"

#include <algorithm>
#include <new>

#include "DEDovIzerContext.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"

namespace {

const ZBPollProc kPollProc = static_cast<ZBPollProc>(&INETProxy::OnPolling);

// Retry interval of a listener whose socket could not be opened.
constexpr uint64_t kStartRetry = 10000;
// Pass interval while the listener is not started.
constexpr unsigned int kStartWait = 100;

}  // namespace

INETProxy::INETProxy(INETProxyManager* manager) : m_manager(manager) {}

INETProxy::~INETProxy() {
  // Once Detach returns the callback is not running and never runs again.
  m_manager->GetPool().Detach(this, kPollProc);
  m_connections.clear();
  if (m_listen != INVALID_SOCKET) {
    m_watch.Remove(m_listen);
    CZBSocket::Close(m_listen);
    m_listen = INVALID_SOCKET;
  }
}

int INETProxy::Init(unsigned short localPort, const char* address, unsigned short remotePort) {
  m_target = CZBSocketAddress(ZB_AF_INET);
  if (!address) return ZB_E_BAD_ADDRESS;
  m_target = address;
  if (!m_target.IsValid()) return ZB_E_BAD_ADDRESS;
  m_target.SetPort(remotePort);
  m_localPort = localPort;
  m_remotePort = remotePort;
  m_listen = INVALID_SOCKET;
  m_startTimer.Setup(1);
  m_watch.Open();  // without it the passes run on a short timer
  return ZB_OK;
}

int INETProxy::Attach() {
  CZBThreadPool& pool = m_manager->GetPool();
  int r = pool.Attach(this, kPollProc);
  if (r != ZB_OK) return r;
  if (m_watch.GetHandle() != INVALID_SOCKET &&
      pool.SetWaitSocket(this, kPollProc, m_watch.GetHandle(), true, false) == ZB_OK)
    m_watching = true;
  return ZB_OK;
}

bool INETProxy::Watch(ZBSOCKET socket, bool read, bool write) {
  return m_watch.Set(socket, read, write) == ZB_OK && m_watching;
}

void INETProxy::OnStart() {
  if (m_startTimer.Check(0, false)) StartListener();
}

void INETProxy::StartListener() {
  CZBSocketAddress local(ZB_AF_INET);
  local.SetPort(m_localPort);
  ZBSOCKET s = CZBSocket::TCPOpen(local);
  if (s == INVALID_SOCKET) {
    m_startTimer.Setup(kStartRetry);
    return;
  }
  if (CZBSocket::Listen(s, 64) != 0) {
    int err = CZBSocket::GetLastError();
    if (!CZBSocket::IsWouldBlock(err)) {
      ZBPrintf("%s---->listen failed. error = %d\n", "INETProxy::OnStart", err);
      CZBSocket::Close(s);
      return;
    }
  }
  m_listen = s;
  m_watch.Set(m_listen, true, false);
}

int INETProxy::OnPolling(CZBMessageT*, unsigned int, unsigned int& wait) {
  if (m_listen == INVALID_SOCKET) {
    OnStart();
    if (m_listen == INVALID_SOCKET) {
      wait = std::min(wait, kStartWait);
      return 0;
    }
  }

  CZBSocketSET set(m_listen, true, false);
  if (set.Wait(0) > 0 && set.CheckRecv(m_listen)) {
    try {
      auto connection = std::make_unique<INETProxySocket>(this);
      if (connection->Create(m_listen, m_target) == ZB_OK) m_connections.push_back(std::move(connection));
    } catch (const std::bad_alloc&) {
      // the connection is dropped; its sockets were closed with it
    }
    wait = 0;
  }

  if (m_connections.empty()) return 0;
  std::shared_ptr<CDEDovIzer> context = CDEDovIzer::GetContext();
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    auto next = std::next(it);
    if ((*it)->Process(wait, context.get()) < 0) m_connections.erase(it);
    it = next;
  }
  return 0;
}
