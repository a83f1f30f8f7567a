// Frame queues that hosts create and use directly. CZBNetStreamQueue keeps
// the newest GOP and the one before it and thins a GOP by limits derived
// from how much of the older GOP the consumer took; CZBNetStreamSimpleQueue
// is one byte-limited list that restarts from a key frame when full. One
// producer thread (Put), one consumer thread (Get); each queue holds its own
// lock for every operation. Used in place, never copied.
#pragma once

#include <memory>

#include "DEDovIzerDefine.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"

class DEDOVIZER_API IZBNETStreamQueue : public CZBObject {
 public:
  IZBNETStreamQueue();
  ~IZBNETStreamQueue() override;

  // The interface's own bodies answer ZB_E_UNSUPPORTED.
  virtual int Reset();
  virtual int Enable(bool enable);
  // Never takes over the caller's reference; a stored frame gets its own.
  virtual int Put(CPacket* packet);
  // ZB_OK with a frame whose reference passes to the caller; ZB_E_FAILED
  // with null.
  virtual int Get(CPacket*& packet);
};

class INETPacketQueue;
class INETPacketSimpleQueue;

// What both stream queues share: the lock held for every operation, the
// enabled flag, and Enable, which empties the queue (as Reset) whenever the
// flag changes. Not copyable.
class DEDOVIZER_API CZBNetStreamQueueBase : public IZBNETStreamQueue {
 public:
  CZBNetStreamQueueBase(const CZBNetStreamQueueBase&) = delete;
  CZBNetStreamQueueBase& operator=(const CZBNetStreamQueueBase&) = delete;

  // A change of the flag empties the queue as Reset does. ZB_OK.
  int Enable(bool enable) override;

 protected:
  CZBNetStreamQueueBase();
  ~CZBNetStreamQueueBase() override;
  // Does nothing.
  void OnDump();

  // Recursive: Enable holds it and calls the derived Reset, which takes it.
  CZBMutex m_mutex;
  bool m_enabled ZB_GUARDED_BY(m_mutex) = true;
};

class DEDOVIZER_API CZBNetStreamQueue : public CZBNetStreamQueueBase {
 public:
  CZBNetStreamQueue();
  // Disables (emptying the lists), then frees them.
  ~CZBNetStreamQueue() override;

  // Empties both GOPs; their limits survive. ZB_OK.
  int Reset() override;
  // ZB_OK stored or dropped by a limit; ZB_E_FAILED null, disabled or
  // refused.
  int Put(CPacket* packet) override;
  // ZB_OK with a frame; ZB_E_FAILED with null when nothing is queued.
  int Get(CPacket*& packet) override;

 private:
  // Each a single pointer, as the raw owners they replace were.
  std::unique_ptr<INETPacketQueue> m_cur ZB_GUARDED_BY(m_mutex);   // the newest GOP
  std::unique_ptr<INETPacketQueue> m_prev ZB_GUARDED_BY(m_mutex);  // drained first
};

class DEDOVIZER_API CZBNetStreamSimpleQueue : public CZBNetStreamQueueBase {
 public:
  CZBNetStreamSimpleQueue();
  ~CZBNetStreamSimpleQueue() override;

  // Empties the list and waits for a key frame. ZB_OK.
  int Reset() override;
  // ZB_OK stored; ZB_E_FAILED null, disabled, waiting for a key frame, or
  // over the limit.
  int Put(CPacket* packet) override;
  int Get(CPacket*& packet) override;

 private:
  std::unique_ptr<INETPacketSimpleQueue> m_list ZB_GUARDED_BY(m_mutex);
};

// Byte limit of every simple queue from its next Put on (819200 at start);
// ZB_OK.
ZB_EXTERN_C DEDOVIZER_API int VEDIRSetSimplePacketLimit(unsigned int limit);
