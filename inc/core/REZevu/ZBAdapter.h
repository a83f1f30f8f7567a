// Network adapter list of this host: name, description, type, first IPv4
// address and mask, and hardware address of each adapter. Any thread.
#pragma once

#include <vector>

#include "REZevu/ZBDefine.h"

// Adapter types, numbered as the interface-type registry numbers them.
#define ZB_ADAPTER_OTHER 1
#define ZB_ADAPTER_ETHERNET 6
#define ZB_ADAPTER_PPP 23
#define ZB_ADAPTER_LOOPBACK 24
#define ZB_ADAPTER_WIRELESS 71

struct ZBAdapterInfo {
  char name[260];
  // The OS's description text; on Linux, which has none, the interface name.
  char desc[132];
  unsigned int type;
  char ip[16];    // first IPv4 address, "0.0.0.0" when none
  char mask[16];  // its mask
  // Hardware address, unused bytes zero; addressLength is its stated length.
  unsigned char address[8];
  unsigned int addressLength;
};

// Fills list with the adapters in a stable order: adapters with an IPv4
// address first, then those without, adapters with no hardware address
// (loopback) last; by interface index within each group. Returns the count
// or ZB_E_FAILED when the list is unavailable.
REZEVU_API int ZBGetAdapters(std::vector<ZBAdapterInfo>& list);
