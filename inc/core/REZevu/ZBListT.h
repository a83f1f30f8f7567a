// CZBListT<T> is CZBList with typed item pointers. Like CZBList it does not
// own its items (RemoveAll only forgets them unless a derived list overrides
// OnDataFree). One thread at a time per list.
#pragma once

#include "REZevu/ZBList.h"

template <typename T>
class CZBListT : public CZBList {
 public:
  explicit CZBListT(int blockSize = 10) : CZBList(blockSize) {}

  int AddTail(T* item) { return CZBList::AddTail(item); }
  int AddHead(T* item) { return CZBList::AddHead(item); }
  T* GetHead() const { return static_cast<T*>(CZBList::GetHead()); }
  T* GetTail() const { return static_cast<T*>(CZBList::GetTail()); }
  T* GetAt(int index) const { return static_cast<T*>(CZBList::GetAt(index)); }
  T* RemoveHead() { return static_cast<T*>(CZBList::RemoveHead()); }
  T* RemoveTail() { return static_cast<T*>(CZBList::RemoveTail()); }
  T* RemoveAt(int index) { return static_cast<T*>(CZBList::RemoveAt(index)); }
};
