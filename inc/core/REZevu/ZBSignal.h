// IZBSignal dispatches a call to one of its slots by text: each slot is a key
// with an (object, method) pair, and Commit calls the first slot, in attach
// order, whose key is a prefix of the text (URI prefixes, command names).
// Any thread; calls through one signal are serialised.
#pragma once

#include <string>
#include <vector>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"

// A signal method of the receiving CZBObject: the sender, a code and two
// parameters, all the committer's; the result goes back to the committer.
typedef int (CZBObject::*ZBSignalProc)(CZBObject* sender, unsigned int code, void* param1, void* param2);

// Keys match as prefixes: a slot matches a text when its key is not empty
// and the text starts with it (case-sensitive). An empty key never matches
// a text; it is reached only by a Commit without text.
class REZEVU_API IZBSignal : public CZBObject {
 public:
  // limit is the most slots the signal takes; 0 for no limit.
  explicit IZBSignal(unsigned int limit = 0);
  ~IZBSignal() override;
  // A copy has the same slots; the objects are shared, not owned.
  IZBSignal(const IZBSignal& other);
  IZBSignal& operator=(const IZBSignal& other);

  // 0 attached; ZB_E_INVALID_ARG null key, object or method; ZB_E_STATE an
  // attached key is a prefix of key (so /a blocks /a/b and /a itself,
  // while /a may join an attached /a/b); ZB_E_NO_ROOM the limit is
  // reached; ZB_E_FAILED out of memory.
  int Attach(const char* key, CZBObject* object, ZBSignalProc proc);
  // Removes the slot that Commit(text) would call. 0 removed; ZB_E_INVALID_ARG
  // null text; ZB_E_NOT_FOUND no slot matches. Once it returns that slot's
  // method is not running on another thread.
  int Detach(const char* text);
  // Calls the matching slot's method with (sender, code, param1, param2)
  // and returns its result; ZB_E_NOT_FOUND when no slot matches. A null
  // text calls the first slot, whatever its key. The signal's lock is
  // held during the call: the method may use this signal, but must not
  // wait for another thread that does.
  int Commit(const char* text, CZBObject* sender, unsigned int code, void* param1, void* param2);
  // True when Commit(text) would call a slot.
  bool Find(const char* text) const;

  unsigned int GetCount() const;
  void RemoveAll();

 private:
  struct Slot {
    std::string key;
    CZBObject* object;
    ZBSignalProc proc;
  };
  // Index of the slot Commit(text) calls, or -1. Lock held.
  int Match(const char* text) const ZB_REQUIRES(m_lock);

  mutable CZBMutex m_lock;  // guards m_slots, held during a Commit's call
  unsigned int m_limit;
  std::vector<Slot> m_slots ZB_GUARDED_BY(m_lock);  // attach order
};
