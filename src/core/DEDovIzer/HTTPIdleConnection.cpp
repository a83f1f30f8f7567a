// A kept connection parked without its session (worker thread), and its
// hand-over to the session that serves its next request.
#include "HTTPIdleConnection.h"

#include <algorithm>

#include "HTTPManager.h"
#include "HTTPSessionS.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"

IHTTPIdleConnection::IHTTPIdleConnection(int id, CZBRef<IZBHTTPSocket> socket,
                                         std::shared_ptr<INETHTTPServer> listener, INETHTTPManager* manager,
                                         const CZBTimeout& timer, unsigned int worker)
    : m_socket(std::move(socket)),
      m_listener(std::move(listener)),
      m_manager(manager),
      m_timer(timer),
      m_id(id),
      m_worker(worker) {}

ZBSOCKET IHTTPIdleConnection::GetHandle() {
  return m_socket ? static_cast<ZBSOCKET>(m_socket->GetSocket()) : INVALID_SOCKET;
}

void IHTTPIdleConnection::Evict() {
  m_evict.store(true, std::memory_order_release);
  m_manager->Wake(this);
}

void IHTTPIdleConnection::StartDrain(uint64_t deadline) {
  uint64_t current = m_drainat.load(std::memory_order_acquire);
  while ((current == 0 || deadline < current) &&
         !m_drainat.compare_exchange_weak(current, deadline, std::memory_order_acq_rel)) {
  }
}

bool IHTTPIdleConnection::IsDue() {
  if (m_unwatched || IsEvicted() || m_timer.Check()) return true;
  const uint64_t drain = GetDrainAt();
  if (drain != 0 && CZBTime::GetTimeMS() >= drain) return true;
  const ZBSOCKET handle = GetHandle();
  if (handle == INVALID_SOCKET) return true;
  // The worker also calls on its own (the attach, a wake-up): only bytes,
  // the peer's end or an error are readiness.
  CZBSocketSET set;
  set.Select(handle, true, false);
  return set.Wait(0) != 0;
}

int IHTTPIdleConnection::OnPolling(CZBMessageT*, unsigned int, unsigned int& wait) {
  if (IsDue()) {
    // The new session does what the old one would: read the request,
    // time out, end at the drain, or end as evicted.
    if (!Resume()) End();
    return ZB_OK;
  }
  uint64_t left = m_timer.Remaining();
  const uint64_t drain = GetDrainAt();
  if (drain != 0) {
    const uint64_t now = CZBTime::GetTimeMS();
    left = std::min<uint64_t>(left, drain > now ? drain - now : 0);
  }
  wait = static_cast<unsigned int>(std::min<uint64_t>(left, ZB_WAIT_INFINITE));
  return ZB_OK;
}

bool IHTTPIdleConnection::Resume() {
  IHTTPSessionS* session = ZBNew<IHTTPSessionS>(m_listener);
  if (!session) return false;
  session->SetID(m_id);
  session->ResumeConnection(m_socket, m_timer);
  // From here the session carries the connection, its listing and its
  // place in the listener's count, also when the manager fails to attach
  // it (it then ends it).
  m_manager->Resume(this, session);
  delete this;
  return true;
}

void IHTTPIdleConnection::End() {
  if (m_listener) {
    if (m_listed.load(std::memory_order_acquire)) m_listener->RemoveWaiting(this);
    // An evicted connection left the count when it was picked.
    if (!IsEvicted()) m_listener->SessionGone();
  }
  m_manager->Unpark(this);
  delete this;
}
