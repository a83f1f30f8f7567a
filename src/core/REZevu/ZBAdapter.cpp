/*
 * Lists the network interfaces of a Linux host through getifaddrs, which reports a record per
 * address rather than per interface. ZBGetAdapters merges records of the same name into one entry:
 * AF_PACKET gives hardware address and type, the first AF_INET record gives IP and mask.
 * ZBAdapterListInOrder then sorts the entries and fills the caller's list.
 */
#include "REZevu/ZBAdapter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "REZevu/ZBError.h"
#include "ZBAdapterOrder.h"

namespace {

struct IfAddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

unsigned int TypeOf(unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_ETHER:
      return ZB_ADAPTER_ETHERNET;
    case ARPHRD_LOOPBACK:
      return ZB_ADAPTER_LOOPBACK;
    case ARPHRD_PPP:
      return ZB_ADAPTER_PPP;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP:
      return ZB_ADAPTER_WIRELESS;
    default:
      return ZB_ADAPTER_OTHER;
  }
}

// Text that does not fit is cut, and the result still ends in a NUL.
void Copy(char* out, size_t size, const char* text) {
  std::snprintf(out, size, "%s", text);
}

}  // namespace

int ZBGetAdapters(std::vector<ZBAdapterInfo>& list) {
  list.clear();
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return ZB_E_FAILED;
  // Frees the system's list on every return below, also when a vector throws.
  std::unique_ptr<ifaddrs, IfAddrsFree> all(raw);
  try {
    std::vector<ZBAdapterEntry> entries;
    auto find = [&entries](const char* name) -> ZBAdapterEntry& {
      for (ZBAdapterEntry& e : entries)
        if (std::strcmp(e.info.name, name) == 0) return e;
      ZBAdapterEntry e{};
      Copy(e.info.name, sizeof(e.info.name), name);
      Copy(e.info.desc, sizeof(e.info.desc), name);
      Copy(e.info.ip, sizeof(e.info.ip), "0.0.0.0");
      Copy(e.info.mask, sizeof(e.info.mask), "0.0.0.0");
      e.info.type = ZB_ADAPTER_OTHER;
      e.index = if_nametoindex(name);
      entries.push_back(e);
      return entries.back();
    };
    for (ifaddrs* a = all.get(); a; a = a->ifa_next) {
      // An interface can be reported without an address, and sa_family is read through that
      // pointer next.
      if (!a->ifa_name || !a->ifa_addr) continue;
      if (a->ifa_addr->sa_family == AF_PACKET) {
        ZBAdapterEntry& e = find(a->ifa_name);
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        size_t n = std::min<size_t>(ll->sll_halen, sizeof(e.info.address));
        std::memcpy(e.info.address, ll->sll_addr, n);
        e.info.addressLength = ll->sll_halen;
        e.info.type = TypeOf(ll->sll_hatype);
      } else if (a->ifa_addr->sa_family == AF_INET) {
        ZBAdapterEntry& e = find(a->ifa_name);
        if (e.hasIp) continue;  // the first IPv4 address only
        e.hasIp = true;
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, e.info.ip,
                  sizeof(e.info.ip));
        if (a->ifa_netmask)
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, e.info.mask,
                    sizeof(e.info.mask));
      }
    }
    ZBAdapterListInOrder(entries, list);
  } catch (const std::bad_alloc&) {
    list.clear();
    return ZB_E_FAILED;
  }
  return static_cast<int>(list.size());
}
