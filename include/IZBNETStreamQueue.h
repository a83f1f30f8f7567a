// Frame queues that hosts create and use directly. CZBNetStreamQueue keeps
// the newest GOP and the one before it and thins a GOP by limits derived
// from how much of the older GOP the consumer took; CZBNetStreamSimpleQueue
// is one byte-limited list that restarts from a key frame when full. One
// producer thread (Put), one consumer thread (Get); each queue holds its own
// lock for every operation. Used in place, never copied.
#pragma once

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
  // 0 with a frame whose reference passes to the caller; -1 with null.
  virtual int Get(CPacket*& packet);
};

class INETPacketQueue;
class INETPacketSimpleQueue;

class DEDOVIZER_API CZBNetStreamQueue : public IZBNETStreamQueue {
 public:
  CZBNetStreamQueue();
  // Disables (emptying the lists), then frees them.
  ~CZBNetStreamQueue() override;
  CZBNetStreamQueue(const CZBNetStreamQueue&) = delete;
  CZBNetStreamQueue& operator=(const CZBNetStreamQueue&) = delete;

  // Empties both GOPs; their limits survive. 0.
  int Reset() override;
  // A change resets as Reset. 0.
  int Enable(bool enable) override;
  // 0 stored or dropped by a limit; -1 null, disabled or refused.
  int Put(CPacket* packet) override;
  // 0 with a frame; -1 with null when nothing is queued.
  int Get(CPacket*& packet) override;

 protected:
  void OnDump();

 private:
  CZBMutex m_mutex;
  bool m_enabled = true;    // guarded by m_mutex
  INETPacketQueue* m_cur;   // guarded by m_mutex; owned; the newest GOP
  INETPacketQueue* m_prev;  // guarded by m_mutex; owned; drained first
};

class DEDOVIZER_API CZBNetStreamSimpleQueue : public IZBNETStreamQueue {
 public:
  CZBNetStreamSimpleQueue();
  ~CZBNetStreamSimpleQueue() override;
  CZBNetStreamSimpleQueue(const CZBNetStreamSimpleQueue&) = delete;
  CZBNetStreamSimpleQueue& operator=(const CZBNetStreamSimpleQueue&) = delete;

  // Empties the list and waits for a key frame. 0.
  int Reset() override;
  int Enable(bool enable) override;
  // 0 stored; -1 null, disabled, waiting for a key frame, or over the limit.
  int Put(CPacket* packet) override;
  int Get(CPacket*& packet) override;

 protected:
  void OnDump();

 private:
  CZBMutex m_mutex;
  bool m_enabled = true;          // guarded by m_mutex
  INETPacketSimpleQueue* m_list;  // guarded by m_mutex; owned
};

// Byte limit of every simple queue from its next Put on (819200 at start); 0.
ZB_EXTERN_C DEDOVIZER_API int VEDIRSetSimplePacketLimit(unsigned int limit);
