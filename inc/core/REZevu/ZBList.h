// CZBList is the family's list of item pointers in insertion order. It never
// owns items by itself: RemoveAll hands every item to the virtual OnDataFree
// (a no-op here) so derived lists decide ownership; RemoveHead and RemoveAt
// give the item back to the caller untouched. The pointers sit in a ring of
// slots that grows by doubling from one block and keeps its slots when the
// list empties (they go with the list), so a warm list adds and removes
// without touching the heap. One thread at a time per list (owners lock
// around it).
#pragma once

#include <cstddef>
#include <memory>

#include "REZevu/ZBObject.h"

class REZEVU_API CZBList : public CZBObject {
 public:
  // blockSize: slots of the first block; the ring doubles from there.
  explicit CZBList(int blockSize = 10);
  // Copies the item pointers, not the items.
  CZBList(const CZBList& other);
  CZBList& operator=(const CZBList& other);
  // Drops the pointers without OnDataFree (a base destructor cannot reach
  // the derived one): a list that owns its items calls RemoveAll first.
  ~CZBList() override;

  int GetCount() const { return static_cast<int>(m_count); }
  bool IsEmpty() const { return m_count == 0; }
  int GetBlockSize() const { return m_blockSize; }

  // 0 when stored, ZB_E_NO_BUFFER when memory runs out.
  int AddTail(void* item);
  int AddHead(void* item);
  // Null when empty or out of range.
  void* GetHead() const;
  void* GetTail() const;
  void* GetAt(int index) const;
  // Remove and return the item; null when empty or out of range. The item is
  // not passed to OnDataFree.
  void* RemoveHead();
  void* RemoveTail();
  void* RemoveAt(int index);
  // Removes every item, passing each (head first) to OnDataFree.
  void RemoveAll();

 protected:
  virtual void OnDataFree(void* item);

 private:
  // Slot of the i-th item, 0 <= i < capacity.
  size_t Slot(size_t i) const {
    size_t slot = m_head + i;
    return slot < m_capacity ? slot : slot - m_capacity;
  }
  // False when the ring is full and a bigger one cannot be had.
  bool Grow();
  // Copies other's items into a ring of this list's own.
  bool CopyFrom(const CZBList& other);

  std::unique_ptr<void*[]> m_slots;
  size_t m_capacity = 0;
  size_t m_head = 0;  // slot of the head item
  size_t m_count = 0;
  int m_blockSize;
};
