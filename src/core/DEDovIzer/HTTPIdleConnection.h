// IHTTPIdleConnection holds a kept connection that has waited a while for
// its next request, in place of its server session: the socket, the
// listener, the session's id and its idle deadline. When the connection
// turns readable, its deadline or a drain's comes, or the listener evicts
// it, a new session takes the connection over and goes on exactly as the
// old one would have (it reads, times out, drains or ends as evicted).
// Owner: the "HTTPServer" worker it is attached to. The listener calls
// Evict and SetListed (under its list lock) and the manager StartDrain
// from their threads; those touch atomics only and wake the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "IZBHTTPSocket.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBThreadPool.h"
#include "REZevu/ZBTime.h"

class INETHTTPManager;
class INETHTTPServer;

class IHTTPIdleConnection : public CZBObject {
 public:
  // manager outlives the record: it ends every parked connection in its
  // Shutdown before it goes.
  IHTTPIdleConnection(int id, CZBRef<IZBHTTPSocket> socket, std::shared_ptr<INETHTTPServer> listener,
                      INETHTTPManager* manager, const CZBTimeout& timer, unsigned int worker);
  IHTTPIdleConnection(const IHTTPIdleConnection&) = delete;
  IHTTPIdleConnection& operator=(const IHTTPIdleConnection&) = delete;

  // The worker's poll: waits for the socket, the deadline, a drain or an
  // eviction, then hands the connection to a new session.
  int OnPolling(CZBMessageT* message, unsigned int id, unsigned int& wait);
  static ZBPollProc Proc() { return static_cast<ZBPollProc>(&IHTTPIdleConnection::OnPolling); }

  // The listener at its limit ends this connection (its list lock held).
  void Evict();
  bool IsEvicted() const { return m_evict.load(std::memory_order_acquire); }
  // The worker could not watch the socket (out of memory): the connection
  // goes back to a session at its first call (the worker's thread, before).
  void Unwatched() { m_unwatched = true; }
  // In the listener's list of connections that may make room (set by the
  // listener under its list lock).
  void SetListed(bool listed) { m_listed.store(listed, std::memory_order_release); }
  // A drain's deadline (ms on CZBTime's clock); an earlier one stands.
  void StartDrain(uint64_t deadline);
  uint64_t GetDrainAt() const { return m_drainat.load(std::memory_order_acquire); }

  int GetID() const { return m_id; }
  unsigned int GetWorker() const { return m_worker; }
  ZBSOCKET GetHandle();
  INETHTTPServer* GetListener() const { return m_listener.get(); }
  bool IsFrom(const INETHTTPServer* listener) const { return m_listener.get() == listener; }

  // Closes the connection without a session (the manager's Shutdown, or no
  // session could be made): leaves the listener's list and count and
  // deletes the record. Nobody polls it then.
  void End();
  // Deleted directly only when it never parked (the manager refused it).
  ~IHTTPIdleConnection() override = default;

 private:
  // The readiness, deadline, drain or eviction has come.
  bool IsDue();
  // A new session takes the connection over; false when none could.
  bool Resume();

  CZBRef<IZBHTTPSocket> m_socket;
  std::shared_ptr<INETHTTPServer> m_listener;
  INETHTTPManager* m_manager;
  CZBTimeout m_timer;  // the session's idle deadline, as it ran
  std::atomic<uint64_t> m_drainat{0};
  int m_id;
  unsigned int m_worker;
  bool m_unwatched = false;
  std::atomic<bool> m_evict{false};
  std::atomic<bool> m_listed{false};
};
