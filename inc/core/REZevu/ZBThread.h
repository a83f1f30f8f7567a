// CZBThread is a named thread with a message queue: a derived class writes
// the body (OnThread), which takes messages with GetMessageW. Any thread may
// post messages and call ThreadStart/ThreadStop/IsRunning; GetMessageW is
// meant for the thread's own body (the socket form only for it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"

// A wait in ms that never runs out.
#define ZB_WAIT_INFINITE 0xFFFFFFFFu
// The message id of the stop request: the body ends when it takes it.
#define ZB_MSG_QUIT 1u

// One thread message. The meaning of the parameters is the poster's.
struct REZEVU_API CZBMessageT {
  unsigned int id = 0;
  uintptr_t wParam = 0;
  uintptr_t lParam = 0;
  void* pData = nullptr;
};

// Names the calling thread for the OS: on Linux cut to its limit of 15
// bytes, on Windows whole as the thread's description (where the system has
// SetThreadDescription).
REZEVU_API void ZBSetThreadName(const char* name);

// Marks the calling thread as throughput work for the scheduler: on Linux
// SCHED_BATCH, so that its wake-ups do not preempt a thread running on its
// CPU (it keeps its fair share and runs at once on an idle CPU); on Windows
// nothing. True when set. The threads it starts with CZBThread or
// CZBThreadPool run under the class it had before the mark; threads it
// starts otherwise inherit the batch class.
REZEVU_API bool ZBSetThreadBatch();

class REZEVU_API CZBThread : public CZBObject {
 public:
  // The name is kept in full; the OS thread name is its first 15 bytes
  // (Windows: the whole name, see ZBSetThreadName). The
  // two thread parameters are accepted for the callers that pass them (the
  // library's own threads pass 0 and 30); this platform does not use them.
  explicit CZBThread(const char* name = nullptr, unsigned long long param1 = 0, int param2 = 30);
  // Stops and joins the thread. A derived class must call ThreadStop in its
  // own destructor, since its OnThread may use members destroyed before this
  // one runs. Never destroy the object from its own thread.
  ~CZBThread() override;
  CZBThread(const CZBThread&) = delete;
  CZBThread& operator=(const CZBThread&) = delete;

  // 0 started; ZB_E_STATE already running (also when called from the thread
  // itself); ZB_E_FAILED the OS refused a thread.
  int ThreadStart();
  // Requests the stop (the body's next GetMessageW returns ZB_MSG_QUIT ahead
  // of anything queued) and waits for the thread to end; the queue is then
  // emptied. From the thread itself it only requests the stop and returns.
  // 0 always, also when not running.
  int ThreadStop();
  // True from ThreadStart until a stop is requested or the body returns.
  bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
  // True when called on this object's thread.
  bool IsCurrentThread() const;

  const char* GetName() const { return m_name.c_str(); }

  // Takes the oldest message, waiting up to waitMs (0 only looks,
  // ZB_WAIT_INFINITE waits without limit). 0 taken; ZB_E_TIMEOUT nothing in time.
  int GetMessageW(CZBMessageT& message, unsigned int waitMs);
  int ZBGetMessage(CZBMessageT& message, unsigned int waitMs) { return GetMessageW(message, waitMs); }
  // As above, but the wait also ends when socket turns readable (a
  // CZBSocketWatch handle stands for many sockets). Only for the thread's
  // own body. 0 a message taken (the stop request first); 1 the socket is
  // readable or failed, nothing taken; ZB_E_TIMEOUT neither in time;
  // ZB_E_INVALID_ARG not a usable socket number; ZB_E_FAILED the wake-up handle
  // or the wait itself failed (the plain form still works then).
  int GetMessageW(CZBMessageT& message, unsigned int waitMs, ZBSOCKET socket);
  // Queues a message for the thread (also before it starts). 0 queued;
  // ZB_E_FAILED out of memory.
  int ZBPostMessage(unsigned int id, uintptr_t wParam = 0, uintptr_t lParam = 0, void* data = nullptr);
  // Messages waiting in the queue.
  size_t GetMessageCount() const;

 protected:
  // The thread body; its result is ignored. It should end when it takes
  // ZB_MSG_QUIT or when IsRunning turns false.
  virtual int OnThread() = 0;

 private:
  void Run();
  // Lock held: queued message or stop request into message.
  void TakeLocked(CZBMessageT& message) ZB_REQUIRES(m_queueLock);
  // Lock held: ends a socket wait in progress.
  void WakeLocked() ZB_REQUIRES(m_queueLock);

  // An eventfd, closed with the object.
  struct WakeHandle {
    int fd = -1;
    WakeHandle() = default;
    WakeHandle(const WakeHandle&) = delete;
    WakeHandle& operator=(const WakeHandle&) = delete;
    ~WakeHandle();
  };

  std::string m_name;
  std::atomic<bool> m_running{false};

  CZBMutex m_control;  // serialises ThreadStart/ThreadStop
  std::thread m_thread ZB_GUARDED_BY(m_control);

  // Guards the queue, the stop request and the socket-wait fields; never
  // held across a call out of the class.
  mutable CZBLock m_queueLock;
  std::condition_variable m_queueCv;
  std::deque<CZBMessageT> m_queue ZB_GUARDED_BY(m_queueLock);
  bool m_quit ZB_GUARDED_BY(m_queueLock) = false;  // a stop was requested: GetMessageW yields ZB_MSG_QUIT
  // Socket waits: posters and the stop write the eventfd (made by the first
  // socket wait) while the body sleeps in one.
  WakeHandle m_wake ZB_GUARDED_BY(m_queueLock);
  bool m_polling ZB_GUARDED_BY(m_queueLock) = false;   // the body is inside a socket wait
  bool m_signaled ZB_GUARDED_BY(m_queueLock) = false;  // the eventfd was written since the body looked
};
