#include <mutex>
#include <new>

#include "NETProxy.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMutex.h"
#include "VEDIRProxy.h"

namespace {

// The proxy mutex and what it guards, from load to unload. The manager is a
// plain pointer so that nothing is torn down by static destruction.
CZBLock g_proxyMutex;
INETProxyManager* g_manager ZB_GUARDED_BY(g_proxyMutex) = nullptr;
int g_proxyRefs ZB_GUARDED_BY(g_proxyMutex) = 0;

}  // namespace

INETProxyManager::INETProxyManager() : m_pool(4, "INETProxyManager", 0, 30) {}

INETProxyManager::~INETProxyManager() {
  m_proxies.clear();
}

int INETProxyManager::Create(unsigned short localPort, const char* address, unsigned short remotePort) {
  for (const auto& p : m_proxies)
    if (p->GetLocalPort() == localPort) return ZB_E_PROXY_EXISTS;
  auto proxy = std::make_unique<INETProxy>(this);
  int r = proxy->Init(localPort, address, remotePort);
  if (r != ZB_OK) return r;
  // A connection made right after this call returns finds the port open.
  proxy->StartListener();
  m_proxies.push_back(std::move(proxy));
  r = m_proxies.back()->Attach();
  if (r != ZB_OK) {
    m_proxies.pop_back();
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int INETProxyManager::Delete(unsigned short localPort) {
  for (auto it = m_proxies.begin(); it != m_proxies.end(); ++it) {
    if ((*it)->GetLocalPort() != localPort) continue;
    m_proxies.erase(it);
    return ZB_OK;
  }
  return ZB_E_NOT_FOUND;
}

int VEDIRProxyInitialize(void) {
  CZBLockGuard lock(g_proxyMutex);
  if (!g_manager) {
    try {
      g_manager = new INETProxyManager();
    } catch (const std::bad_alloc&) {
      return ZB_E_FAILED;
    }
  }
  ++g_proxyRefs;
  return ZB_OK;
}

int VEDIRProxyInvalidate(void) {
  CZBLockGuard lock(g_proxyMutex);
  // An unbalanced extra call does not count below zero, so it cannot make a
  // later user's Initialize too weak to keep the manager.
  if (g_proxyRefs > 0) --g_proxyRefs;
  if (g_proxyRefs == 0 && g_manager) {
    delete g_manager;
    g_manager = nullptr;
  }
  return ZB_OK;
}

int VEDIRProxyCreate(unsigned short localPort, const char* address, unsigned short remotePort) {
  CZBLockGuard lock(g_proxyMutex);
  if (!g_manager) return ZB_E_STATE;
  try {
    return g_manager->Create(localPort, address, remotePort);
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
}

int VEDIRProxyDelete(unsigned short localPort) {
  CZBLockGuard lock(g_proxyMutex);
  if (!g_manager) return ZB_E_STATE;
  return g_manager->Delete(localPort);
}
