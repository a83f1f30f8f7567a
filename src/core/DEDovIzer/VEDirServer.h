// CZBNetServer is the process's diagnostic HTTP server: its thread
// "IZBNetServer" runs the IPv4 and IPv6 listeners, every open session and
// the dispatch of requests to the applications attached under URI prefixes;
// GET /getlog hands the connection to a remote-log stream (CZBNetLOG). With
// credentials in its start URL every request must carry them (HTTP Basic).
// Only ZBNETSStart/ZBNETSStop create and destroy it, under the server mutex;
// Attach and Detach may come from any thread; the rest runs on its thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "DEDovIzerDefine.h"
#include "REZevu/ZBHTTPAuthen.h"
#include "REZevu/ZBHTTPSession.h"
#include "REZevu/ZBListenSocket.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBSignal.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBThread.h"
#include "REZevu/ZBThreadPool.h"
#include "REZevu/ZBTime.h"
#include "REZevu/ZBUrl.h"

#define ZB_NETS_DEFAULT_PORT 8001
// The realm a request without valid credentials is told to authenticate in.
#define ZB_NETS_REALM "DEDovIzer diagnostics"
// Posted to the server thread by a failed stream: remove the CZBNetLOG in
// the message's data pointer.
#define ZB_NETS_MSG_REMOVELOG 101u
// A request body larger than this ends the session ("Invalid content").
#define ZB_NETS_BODY_LIMIT 0x100000u

class CZBNetServer;
class CZBNetLOG;

// The user information of url, percent-decoded, into auth (cleared when url
// has none). False when it cannot travel as Basic credentials: a password
// without a user, a user holding ':', a bad escape or a control byte.
bool ZBNetUrlCredentials(const CZBUrl& url, CZBHTTPAuthen& auth);
// url without its user information, for debug lines: the secret stays out
// of the log that the remote log streams.
std::string ZBNetUrlForLog(const char* url);

// One attached application: its URI prefix and its callback.
class CZBNetWorker : public CZBObject {
 public:
  CZBNetWorker(CZBNetServer* server, const char* prefix);
  ~CZBNetWorker() override;
  CZBNetWorker(const CZBNetWorker&) = delete;
  CZBNetWorker& operator=(const CZBNetWorker&) = delete;

  int Attach(CZBObject* object, ZBSignalProc method);
  // True when the prefix is not empty and text starts with it.
  bool Matches(const char* text) const;
  // Calls the callback with (server, 1, session, result).
  int Dispatch(const char* path, CZBHTTPSession* session, int* result);

 private:
  CZBNetServer* m_server;  // not owned
  CZBString m_prefix;
  IZBSignal m_signal;
};

class CZBNetServer : public CZBThread {
 public:
  CZBNetServer();
  ~CZBNetServer() override;

  // Takes the ports, addresses and credentials from uri (see ZBNETSStart)
  // without opening anything. 0; ZB_E_INVALID_ARG; ZB_E_BAD_ADDRESS.
  int Configure(const char* uri);
  // Configure, then opens the listeners, creates the log pool and starts
  // the thread. 0; ZB_E_INVALID_ARG; ZB_E_BAD_ADDRESS; ZB_E_FAILED (a listener
  // that cannot be opened included: nothing is left open then).
  int Start(const char* uri);
  // Stops the thread, ends every stream and session, drops the pool.
  void Stop();

  // Host threads; server's lock.
  int Attach(const char* uri, CZBObject* object, ZBSignalProc method);
  int Detach(const char* uri);

  // Server thread only: the session leaves the server, which drops its
  // reference, with the line "Removed. Reason = reason".
  void RemoveSession(CZBHTTPSession* session, const char* reason);
  // Server thread only: a stream joins the logs, or is ended and destroyed
  // (nothing happens for one that is not on the list).
  void AddLog(std::unique_ptr<CZBNetLOG> log);
  void RemoveLog(CZBNetLOG* log);
  CZBThreadPool* GetLogPool() { return m_pool.get(); }

  // The address a listener binds (port 0: disabled); family 2 or 23.
  const CZBSocketAddress& GetAddress(int family) const;
  // Writes "VEDIRSession( IP = peer): message\n".
  static void SessionLine(CZBHTTPSession* session, const char* message);

  // Observers of the running singleton for checks from other threads:
  // ZB_E_STATE when the server is not started.
  static int GetSessionCount();
  static int GetLogCount();

 protected:
  int OnThread() override;

 private:
  struct Listener {
    CZBSocketAddress address;
    CZBListenSocket listen;  // the socket and its retry timer
  };

  // Opens and listens, with the "Listen OK." / "Listen Fail." line; a
  // failure sets the retry timer. 0 or ZB_E_FAILED.
  int OpenListener(Listener& listener);
  // One look at a listener; returns the wait it allows in ms.
  unsigned int OnListen(Listener& listener);
  // True when no credentials are required or the request carries them.
  bool IsAuthorized(const CZBHTTPCommand& requ) const;
  // Sends the response command and its body, and readies the session for
  // its next request. Returns 1.
  static int SendAnswer(CZBHTTPSession* session);
  // One pass over one session: 0 idle, non-zero activity or failure.
  int OnSession(CZBHTTPSession* session);
  int OnSessionPost(CZBHTTPSession* session);
  static void CloseListener(Listener& listener);

  Listener m_v4;
  Listener m_v6;
  CZBHTTPAuthen m_auth;  // set by Configure: no user, no check
  // Guards m_apps and the dispatch of a request. Recursive (CZBMutex): the
  // host's handler runs under it.
  CZBMutex m_lock;
  std::vector<CZBHTTPSession*> m_sessions;  // one reference each; server thread
  std::vector<std::unique_ptr<CZBNetWorker>> m_apps ZB_GUARDED_BY(m_lock);  // attach order
  std::vector<std::unique_ptr<CZBNetLOG>> m_logs;                           // server thread
  std::unique_ptr<CZBThreadPool> m_pool;                                    // polls the streams
  std::atomic<int> m_sessionCount{0};
  std::atomic<int> m_logCount{0};
};
