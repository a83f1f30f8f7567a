// The remote log. CZBNetLOG is one stream on the serving side: every debug
// text of the process is collected into a pending buffer (any thread, one
// locked append) and a "VEDirLOG" pool thread sends it as the chunked body
// of an endless response; the diagnostic server's thread starts and removes
// streams. CZBNetLOGClient is the watching side: thread "ZBNETLOGClient"
// reads such a stream and writes it into this process's debug output,
// sending the credentials of its URL when it has some; the host drives it
// through the ZBNETLOG functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "DEDovIzerDefine.h"
#include "REZevu/ZBHTTPSession.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBThread.h"
#include "REZevu/ZBThreadPool.h"
#include "REZevu/ZBTime.h"
#include "REZevu/ZBUrl.h"

class CZBNetServer;

// The MIME type both sides of the stream exchange.
#define ZB_NETLOG_MIME "text/application"
// Text waiting to be sent beyond this many bytes is dropped.
#define ZB_NETLOG_PENDING_LIMIT 0x100000u
// A stream with text to send that could not send a byte for this long ends.
#define ZB_NETLOG_STALL_MS 60000u

class CZBNetLOG : public CZBObject {
 public:
  enum State { kIdle = 0, kStreaming = 5, kFailed = 6 };

  explicit CZBNetLOG(CZBNetServer* server);
  ~CZBNetLOG() override;
  CZBNetLOG(const CZBNetLOG&) = delete;
  CZBNetLOG& operator=(const CZBNetLOG&) = delete;

  // Server thread: turns the session of a GET /getlog request into a
  // stream (or answers 500 when the debug stream cannot be attached, the
  // session then staying with the server). Returns 1.
  static int StartLog(CZBNetServer* server, CZBHTTPSession* session);
  // Server thread, from RemoveLog: ends the stream (pool callback and debug
  // stream detached, session released, buffers freed).
  void StopLog();

  // Debug-stream callback, on whatever thread writes debug output.
  static int StreamOutput(void* context, void* reserved, int type, const char* text, int* length);
  // Pool callback: reads and drops what the watcher sends, swaps the
  // buffers, sends.
  int PollLog(CZBMessageT* message, unsigned int id, unsigned int& wait);

  int GetState() const { return m_state.load(std::memory_order_acquire); }

 private:
  // "VEDIRLog( IP = peer): message\n", while there is a server and a session.
  void LogLine(const char* message);
  // Marks the stream failed and asks the server thread to remove it.
  int Fail();

  CZBNetServer* m_server;            // not owned
  CZBThreadPool* m_pool = nullptr;   // the server's log pool
  CZBRef<CZBHTTPSession> m_session;  // while streaming
  std::atomic<int> m_state{kIdle};

  // Guards m_pending, m_wakeAsked and the swap. Never re-entered: nothing
  // under it writes debug output (which would call StreamOutput again).
  CZBLock m_lock;
  CZBString m_pending ZB_GUARDED_BY(m_lock);       // text collected since the last swap
  bool m_wakeAsked ZB_GUARDED_BY(m_lock) = false;  // the pool was woken for m_pending already

  // Pool thread only:
  CZBString m_sending;  // text being sent; m_sendOff bytes of it are out
  size_t m_sendOff = 0;
  CZBTimeout m_stall;  // runs while there is output and none moves
  uint64_t m_sentMark = 0;
  bool m_watchWrite = false;
};

class CZBNetLOGClient : public CZBThread {
 public:
  enum State { kNone = 0, kCreated = 1, kStarted = 5, kStopped = 6 };

  CZBNetLOGClient();
  ~CZBNetLOGClient() override;

  // false when url is not accepted or its user information cannot be sent
  // as Basic credentials.
  bool Init(const char* url);
  // 0 started; ZB_E_STATE not in the created state; ZB_E_FAILED the thread did not start.
  int Start();
  // 0; a started client becomes stopped.
  int Stop();
  int GetState() const { return m_state.load(std::memory_order_acquire); }

 protected:
  int OnThread() override;

 private:
  // Connects and sends the request; false when that failed.
  bool Connect();
  // One receive step: > 0 activity, 0 nothing, < 0 the connection is done.
  int Receive();
  void Drop();

  CZBLock m_control;  // serialises Start and Stop
  std::atomic<int> m_state{kNone};
  CZBUrl m_url;
  CZBString m_authorization;  // "Basic ..." from the URL's user information, or empty
  // Thread only:
  CZBRef<CZBHTTPSession> m_session;
  CZBTimeout m_retry;  // next connection attempt
  bool m_retrying = false;
  CZBTimeout m_headWait;  // the response head must come within this
};
