// CZBListP<T> is a typed list that owns its items or not, as chosen at
// construction: an owning list deletes every item that RemoveAll (and so its
// destructor) drops; RemoveHead/RemoveAt hand ownership back to the caller.
// One thread at a time per list.
#pragma once

#include "REZevu/ZBListT.h"

template <typename T>
class CZBListP : public CZBListT<T> {
 public:
  explicit CZBListP(bool owner = true, int blockSize = 10) : CZBListT<T>(blockSize), m_owner(owner) {}
  ~CZBListP() override { this->RemoveAll(); }
  // An owning copy would delete the same items twice.
  CZBListP(const CZBListP&) = delete;
  CZBListP& operator=(const CZBListP&) = delete;

  bool IsOwner() const { return m_owner; }

 protected:
  void OnDataFree(void* item) override {
    if (m_owner) delete static_cast<T*>(item);
  }

 private:
  bool m_owner;
};
