#include "REZevu/ZBList.h"

#include <utility>

#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"

CZBList::CZBList(int blockSize) : m_blockSize(blockSize > 0 ? blockSize : 1) {}

CZBList::CZBList(const CZBList& other) : CZBObject(other), m_blockSize(other.m_blockSize) {
  // Out of memory leaves the copy empty: the constructor cannot report it.
  CopyFrom(other);
}

CZBList& CZBList::operator=(const CZBList& other) {
  if (this != &other) {
    m_blockSize = other.m_blockSize;
    CopyFrom(other);
  }
  return *this;
}

CZBList::~CZBList() = default;

bool CZBList::CopyFrom(const CZBList& other) {
  m_head = 0;
  m_count = 0;
  if (other.m_count > m_capacity) {
    size_t capacity = static_cast<size_t>(m_blockSize);
    while (capacity < other.m_count) capacity *= 2;
    std::unique_ptr<void*[]> slots(ZBNewArray<void*>(capacity));
    if (!slots) return false;
    m_slots = std::move(slots);
    m_capacity = capacity;
  }
  for (size_t i = 0; i < other.m_count; ++i) m_slots[i] = other.m_slots[other.Slot(i)];
  m_count = other.m_count;
  return true;
}

bool CZBList::Grow() {
  size_t capacity = m_capacity ? m_capacity * 2 : static_cast<size_t>(m_blockSize);
  std::unique_ptr<void*[]> slots(ZBNewArray<void*>(capacity));
  if (!slots) return false;
  // Unwrap the items to the front of the new ring.
  for (size_t i = 0; i < m_count; ++i) slots[i] = m_slots[Slot(i)];
  m_slots = std::move(slots);
  m_capacity = capacity;
  m_head = 0;
  return true;
}

int CZBList::AddTail(void* item) {
  if (m_count == m_capacity && !Grow()) return ZB_E_NO_BUFFER;
  m_slots[Slot(m_count)] = item;
  ++m_count;
  return ZB_OK;
}

int CZBList::AddHead(void* item) {
  if (m_count == m_capacity && !Grow()) return ZB_E_NO_BUFFER;
  m_head = m_head ? m_head - 1 : m_capacity - 1;
  m_slots[m_head] = item;
  ++m_count;
  return ZB_OK;
}

void* CZBList::GetHead() const {
  return m_count ? m_slots[m_head] : nullptr;
}

void* CZBList::GetTail() const {
  return m_count ? m_slots[Slot(m_count - 1)] : nullptr;
}

void* CZBList::GetAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return m_slots[Slot(static_cast<size_t>(index))];
}

void* CZBList::RemoveHead() {
  if (!m_count) return nullptr;
  void* item = m_slots[m_head];
  m_head = Slot(1);
  --m_count;
  return item;
}

void* CZBList::RemoveTail() {
  if (!m_count) return nullptr;
  --m_count;
  return m_slots[Slot(m_count)];
}

void* CZBList::RemoveAt(int index) {
  if (index < 0 || index >= GetCount()) return nullptr;
  size_t at = static_cast<size_t>(index);
  void* item = m_slots[Slot(at)];
  if (at < m_count / 2) {
    // Nearer the head: move the items before it one slot on.
    for (size_t i = at; i > 0; --i) m_slots[Slot(i)] = m_slots[Slot(i - 1)];
    m_head = Slot(1);
  } else {
    for (size_t i = at; i + 1 < m_count; ++i) m_slots[Slot(i)] = m_slots[Slot(i + 1)];
  }
  --m_count;
  return item;
}

void CZBList::RemoveAll() {
  // Detach first: OnDataFree may run code that looks at this list (and may
  // add to it).
  std::unique_ptr<void*[]> slots = std::move(m_slots);
  size_t capacity = m_capacity, head = m_head, count = m_count;
  m_capacity = m_head = m_count = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t slot = head + i;
    OnDataFree(slots[slot < capacity ? slot : slot - capacity]);
  }
  // Keep the ring for the next use unless OnDataFree gave the list a new one.
  if (!m_slots) {
    m_slots = std::move(slots);
    m_capacity = capacity;
  }
}

void CZBList::OnDataFree(void*) {}
