// CZBThreadPool runs attached (object, method) polling callbacks on a fixed
// set of named threads; CZBThreadWorker (ZBThreadWorker.h) is the one-thread
// form. Any thread may call every operation, callbacks included (on their
// own pool), except that a pool is never destroyed from one of its callbacks.
#pragma once

#include <memory>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBThread.h"

// A polling callback: a method of a CZBObject. message is null (reserved for
// a message handed to the pass), id identifies the calling thread (the
// pool's thread index; a worker's own id), and wait comes in as the pool's
// default and goes out as the milliseconds until the callback wants its
// next call (ZB_WAIT_INFINITE: only when its socket is ready or it is
// woken; 0: in the next pass). Its result is ignored.
typedef int (CZBObject::*ZBPollProc)(CZBMessageT* message, unsigned int id, unsigned int& wait);

// The wait each callback is offered on every call.
#define ZB_POLL_WAIT_DEFAULT 100u

// How a pass runs: each pool thread owns the callbacks given to it at Attach
// (to the thread with the fewest), so one callback never runs concurrently
// with itself. A callback is called when it is newly attached, when the wait
// it returned last has run out (ZB_WAIT_INFINITE: never), when its wait
// socket is ready, or when it is woken. A pass calls the entries whose
// sockets were reported ready or that were woken, in that order (the order
// their data arrived), then those whose wait ran out, by due time; after
// Wake() it calls every entry in attach order. Idle callbacks cost nothing
// per pass: a pass with k callbacks to call among n attached costs
// O(k log n). Sockets are watched level-triggered: a callback that leaves
// its socket ready (unread data, a hang-up) is called again at once.
class REZEVU_API CZBThreadPool : public CZBObject {
 public:
  // threads 0 counts as 1. The two thread parameters are accepted for the
  // callers that pass them (the library's own pools pass 0 and 30); this
  // platform does not use them.
  CZBThreadPool(unsigned int threads, const char* name, unsigned long long param1 = 0, int param2 = 30);
  // Stops the threads. Callbacks still attached are not called again.
  ~CZBThreadPool() override;
  CZBThreadPool(const CZBThreadPool&) = delete;
  CZBThreadPool& operator=(const CZBThreadPool&) = delete;

  // 0 started; ZB_E_STATE running; ZB_E_FAILED the OS refused a thread or an
  // event handle. Attach starts the threads when they are not running, so
  // callers need not call Start themselves.
  int Start();
  // Ends the threads after their current callback; nothing is detached. From
  // inside a callback it only requests the end. 0 always.
  int Stop();
  bool IsRunning() const;

  // 0 attached (called in its thread's next pass); ZB_E_INVALID_ARG null
  // object or method; ZB_E_EXISTS attached already; ZB_E_FAILED out of
  // memory or no thread could start.
  int Attach(CZBObject* object, ZBPollProc proc);
  // 0 detached; ZB_E_NOT_FOUND not attached. Once it returns the callback is
  // never called again and, when Detach is called from outside the pool's
  // threads, is not running. From inside any callback of this pool it only
  // marks the entry and returns, so a callback may detach itself or another
  // one without deadlock; the other one may then still be finishing its
  // current call on another pool thread. Either way its wait socket is
  // unregistered at once, so the owner may close it right after.
  int Detach(CZBObject* object, ZBPollProc proc);
  // Registers the native socket of an attached callback: the callback is
  // then also called when the socket is readable (read) or writable (write).
  // A new socket replaces the entry's previous one; INVALID_SOCKET, or
  // neither read nor write, removes the registration, and so does Detach.
  // The owner unregisters a socket before closing it (a closed number may be
  // reused for another socket at once). From a thread other than the
  // callback's own, the callback is also called once soon after.
  // 0 done; ZB_E_NOT_FOUND not attached; ZB_E_INVALID_ARG not a usable socket
  // (not open, or of a kind that cannot be watched; the entry is then left
  // without socket); ZB_E_FAILED out of memory.
  int SetWaitSocket(CZBObject* object, ZBPollProc proc, ZBSOCKET socket, bool read, bool write);
  // Removes the registration of a socket the owner closes right after and that
  // no other descriptor shares: the close itself takes it out of the readiness
  // set, so this costs no system call. 0, or ZB_E_NOT_FOUND not attached.
  int CloseWaitSocket(CZBObject* object, ZBPollProc proc);
  // Every callback of every thread is called once at once.
  void Wake();
  // That one callback is called at once (again after its current call, if
  // it is running). Cheap and callable from any thread; an entry that is not
  // attached is ignored.
  void Wake(CZBObject* object, ZBPollProc proc);

  // The calling thread's passes so far over its due callbacks (0 on a
  // thread that is no pool's). A callback that rations work per pass leaves
  // the rest to the next pass, which follows at once while its socket stays
  // ready.
  static unsigned long long GetPass();

  const char* GetName() const;
  unsigned int GetThreadCount() const;
  // Callbacks attached and not detached.
  unsigned int GetCount() const;

 protected:
  // idBase is added to the thread index to form the callbacks' id.
  CZBThreadPool(unsigned int threads, const char* name, unsigned long long param1, int param2,
                unsigned int idBase);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
