// CZBList is the family's list of item pointers in insertion order. It never
// owns items by itself: RemoveAll hands every item to the virtual OnDataFree
// (a no-op here) so derived lists decide ownership; RemoveHead and RemoveAt
// give the item back to the caller untouched. One thread at a time per list
// (owners lock around it).
#pragma once

#include <deque>

#include "REZevu/ZBObject.h"

class REZEVU_API CZBList : public CZBObject {
 public:
  // blockSize: items reserved per growth step (a hint).
  explicit CZBList(int blockSize = 10);
  // Copies the item pointers, not the items.
  CZBList(const CZBList& other);
  CZBList& operator=(const CZBList& other);
  // Drops the pointers without OnDataFree (a base destructor cannot reach
  // the derived one): a list that owns its items calls RemoveAll first.
  ~CZBList() override;

  int GetCount() const { return static_cast<int>(m_items.size()); }
  bool IsEmpty() const { return m_items.empty(); }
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
  std::deque<void*> m_items;
  int m_blockSize;
};
