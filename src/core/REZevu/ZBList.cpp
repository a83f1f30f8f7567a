#include "REZevu/ZBList.h"

#include <new>

#include "REZevu/ZBError.h"

CZBList::CZBList(int blockSize) : m_blockSize(blockSize > 0 ? blockSize : 1) {}

CZBList::CZBList(const CZBList& other)
    : CZBObject(other), m_items(other.m_items), m_blockSize(other.m_blockSize) {}

CZBList& CZBList::operator=(const CZBList& other) {
  if (this != &other) {
    m_items = other.m_items;
    m_blockSize = other.m_blockSize;
  }
  return *this;
}

CZBList::~CZBList() = default;

int CZBList::AddTail(void* item) {
  try {
    m_items.push_back(item);
  } catch (const std::bad_alloc&) {
    return ZB_E_NO_BUFFER;
  }
  return ZB_OK;
}

int CZBList::AddHead(void* item) {
  try {
    m_items.push_front(item);
  } catch (const std::bad_alloc&) {
    return ZB_E_NO_BUFFER;
  }
  return ZB_OK;
}

void* CZBList::GetHead() const {
  return m_items.empty() ? nullptr : m_items.front();
}

void* CZBList::GetTail() const {
  return m_items.empty() ? nullptr : m_items.back();
}

void* CZBList::GetAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return m_items[static_cast<size_t>(index)];
}

void* CZBList::RemoveHead() {
  if (m_items.empty()) return nullptr;
  void* item = m_items.front();
  m_items.pop_front();
  return item;
}

void* CZBList::RemoveTail() {
  if (m_items.empty()) return nullptr;
  void* item = m_items.back();
  m_items.pop_back();
  return item;
}

void* CZBList::RemoveAt(int index) {
  if (index < 0 || index >= GetCount()) return nullptr;
  auto it = m_items.begin() + index;
  void* item = *it;
  m_items.erase(it);
  return item;
}

void CZBList::RemoveAll() {
  // Detach first: OnDataFree may run code that looks at this list.
  std::deque<void*> items;
  items.swap(m_items);
  for (void* item : items) OnDataFree(item);
}

void CZBList::OnDataFree(void*) {}
