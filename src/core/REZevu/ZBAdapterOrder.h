// The platform-neutral half of ZBGetAdapters: what each platform's scan
// collects per adapter, and the order the list is handed out in. Internal
// to the base library (ZBAdapter.cpp, win/ZBAdapter_win.cpp).
#pragma once

#include <algorithm>
#include <vector>

#include "REZevu/ZBAdapter.h"

struct ZBAdapterEntry {
  ZBAdapterInfo info;
  unsigned int index;  // the system's interface index
  bool hasIp;
};

// Fills list from entries in the order ZBGetAdapters promises: with an
// IPv4 address first, then without, no hardware address (loopback) last;
// by interface index within each group. May throw std::bad_alloc.
inline void ZBAdapterListInOrder(std::vector<ZBAdapterEntry>& entries, std::vector<ZBAdapterInfo>& list) {
  auto hasAddress = [](const ZBAdapterInfo& a) {
    return std::any_of(a.address, a.address + sizeof(a.address), [](unsigned char b) { return b != 0; });
  };
  auto rank = [&](const ZBAdapterEntry& e) { return !hasAddress(e.info) ? 2 : (e.hasIp ? 0 : 1); };
  std::stable_sort(entries.begin(), entries.end(), [&rank](const ZBAdapterEntry& a, const ZBAdapterEntry& b) {
    int ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a.index < b.index;
  });
  list.reserve(entries.size());
  for (const ZBAdapterEntry& e : entries) list.push_back(e.info);
}
