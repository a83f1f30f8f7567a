// The server object the host derives from, and the process-wide session id
// counter.
#include "IZBNETHTTPServer.h"

#include <algorithm>

#include <memory>
#include <new>

#include "HTTPManager.h"
#include "HTTPSessionIDs.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMutex.h"

namespace {
CZBMutex g_idLock;
unsigned int g_serverID = 0;  // guarded by g_idLock
}  // namespace

// Ids start at 1, because the counter is raised before it is returned, and the lock keeps two
// callers from getting the same one.
int HTTPNextServerSessionID() {
  CZBGuard guard(g_idLock);
  return static_cast<int>(++g_serverID);
}

namespace {
const unsigned int kMaxWorkers = 64;
}  // namespace

// The worker count is clamped to 1..64: 0 becomes 1 and 200 becomes 64.
IZBNETHTTPServer::IZBNETHTTPServer(unsigned int workers)
    : m_manager(nullptr), m_workers(workers == 0 ? 1 : std::min(workers, kMaxWorkers)) {}

IZBNETHTTPServer::~IZBNETHTTPServer() {
  Delete();
}

int IZBNETHTTPServer::Create(unsigned int listeners, int param1, unsigned long long param2) {
  ZBClearErrorReason();
  if (m_manager) {
    ZBSetErrorReason("HTTP server: created already");
    return ZB_E_STATE;
  }
  std::shared_ptr<INETHTTPManager> manager;
  try {
    manager = std::make_shared<INETHTTPManager>(this, listeners, param1, param2, m_workers);
  } catch (const std::bad_alloc&) {
    ZBSetErrorReason("HTTP server: out of memory");
    return ZB_E_FAILED;
  }
  int r = manager->ThreadStart();
  if (r != 0) {
    ZBSetErrorReason("HTTP server: its thread does not start: %s", ZBErrorText(r));
    return r;
  }
  manager->m_self = manager;
  m_manager = manager.get();
  return ZB_OK;
}

int IZBNETHTTPServer::Delete() {
  if (!m_manager) return ZB_OK;
  m_manager->Shutdown();
  // Sessions still detaching elsewhere hold the manager until they are done.
  std::shared_ptr<INETHTTPManager> hold = std::move(m_manager->m_self);
  m_manager = nullptr;
  return ZB_OK;
}

int IZBNETHTTPServer::HTTPStart(unsigned short port, int family, bool ssl, int maxSessions) {
  ZBClearErrorReason();
  if (!m_manager) {
    ZBSetErrorReason("%s listener on port %u: Create was not called", ssl ? "HTTPS" : "HTTP", port);
    return ZB_E_STATE;
  }
  return m_manager->Start(port, family, ssl, maxSessions);
}

int IZBNETHTTPServer::HTTPStartOn(const char* address, unsigned short port, int family, bool ssl,
                                  int maxSessions) {
  return HTTPStartEx(address, port, family, ssl, maxSessions, ListenOptions());
}

int IZBNETHTTPServer::HTTPStartEx(const char* address, unsigned short port, int family, bool ssl,
                                  int maxSessions, const ListenOptions& options) {
  if (!m_manager) return ZB_E_STATE;
  if (!address || !*address) return m_manager->Start(port, family, ssl, maxSessions, nullptr, &options);
  int literal = 0;
  CZBSocketAddress local;
  if (!CZBSocketAddress::IsAddressLiteral(address, &literal) || !local.Parse(address, literal))
    return ZB_E_BAD_ADDRESS;
  local.SetPort(port);
  return m_manager->Start(port, local.GetFamily(), ssl, maxSessions, &local, &options);
}

int IZBNETHTTPServer::HTTPStop(unsigned short port, int family) {
  if (!m_manager) return ZB_E_STATE;
  return m_manager->Stop(port, family);
}

int IZBNETHTTPServer::HTTPDrain(unsigned int ms) {
  if (!m_manager) return ZB_E_STATE;
  return m_manager->Drain(ms, true, 0, 0);
}

int IZBNETHTTPServer::HTTPDrain(unsigned int ms, unsigned short port, int family) {
  if (!m_manager) return ZB_E_STATE;
  return m_manager->Drain(ms, false, port, family);
}

size_t IZBNETHTTPServer::HTTPSessions() const {
  return m_manager ? m_manager->GetSessionCount() : 0;
}

int IZBNETHTTPServer::OnHTTPRequest(IZBNETHTTPSession*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPServer::OnWEBSRequest(IZBNETHTTPSession*, IZBHTTPSocket*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPServer::OnRTSPRequest(IZBNETHTTPSession*, IZBHTTPSocket*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPServer::OnPolling(unsigned int&) {
  return ZB_OK;
}
