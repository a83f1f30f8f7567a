/*
 * Routes a text to an object's method by key prefix. Attach fills the slots, Commit finds the
 * first slot whose key starts the text and calls its method, and Detach erases the slot found the
 * same way. The slots and the limit are guarded by m_lock.
 */
#include "REZevu/ZBSignal.h"

#include <cstring>
#include <new>

#include "REZevu/ZBError.h"

IZBSignal::IZBSignal(unsigned int limit) : m_limit(limit) {}

IZBSignal::~IZBSignal() = default;

IZBSignal::IZBSignal(const IZBSignal& other) : CZBObject(other) {
  CZBGuard guard(other.m_lock);
  m_limit = other.m_limit;
  m_slots = other.m_slots;
}

IZBSignal& IZBSignal::operator=(const IZBSignal& other) {
  if (this == &other) return *this;
  // Copy under the other's lock, then swap under our own: the two locks are never held together,
  // so crossed assignments cannot deadlock.
  std::vector<Slot> slots;
  unsigned int limit;
  {
    CZBGuard guard(other.m_lock);
    slots = other.m_slots;
    limit = other.m_limit;
  }
  CZBGuard guard(m_lock);
  m_slots.swap(slots);
  m_limit = limit;
  return *this;
}

// The caller holds m_lock. Key "play" matches "play/1"; a null text picks the first slot, and an
// empty key is never matched by text.
int IZBSignal::Match(const char* text) const {
  if (!text) return m_slots.empty() ? -1 : 0;
  for (size_t i = 0; i < m_slots.size(); ++i) {
    const std::string& key = m_slots[i].key;
    if (!key.empty() && std::strncmp(key.c_str(), text, key.size()) == 0) return static_cast<int>(i);
  }
  return -1;
}

int IZBSignal::Attach(const char* key, CZBObject* object, ZBSignalProc proc) {
  if (!key || !object || !proc) return ZB_E_INVALID_ARG;
  CZBGuard guard(m_lock);
  // A key that an earlier one already covers is refused: after "play", "player" fails, but the
  // reverse order is accepted.
  if (*key && Match(key) >= 0) return ZB_E_STATE;
  if (m_limit && m_slots.size() >= m_limit) return ZB_E_NO_ROOM;
  try {
    m_slots.push_back(Slot{key, object, proc});
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int IZBSignal::Detach(const char* text) {
  if (!text) return ZB_E_INVALID_ARG;
  CZBGuard guard(m_lock);
  int i = Match(text);
  if (i < 0) return ZB_E_NOT_FOUND;
  m_slots.erase(m_slots.begin() + i);
  return ZB_OK;
}

// The lock stays held during the method, so other threads wait for it to return.
int IZBSignal::Commit(const char* text, CZBObject* sender, unsigned int code, void* param1, void* param2) {
  CZBGuard guard(m_lock);
  int i = Match(text);
  if (i < 0) return ZB_E_NOT_FOUND;
  // The method may change the slots: call through a copy.
  CZBObject* object = m_slots[i].object;
  ZBSignalProc proc = m_slots[i].proc;
  return (object->*proc)(sender, code, param1, param2);
}

bool IZBSignal::Find(const char* text) const {
  CZBGuard guard(m_lock);
  return Match(text) >= 0;
}

unsigned int IZBSignal::GetCount() const {
  CZBGuard guard(m_lock);
  return static_cast<unsigned int>(m_slots.size());
}

void IZBSignal::RemoveAll() {
  CZBGuard guard(m_lock);
  m_slots.clear();
}
