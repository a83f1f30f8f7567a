// Winsock first: the other Windows headers build on it.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "REZevu/ZBAdapter.h"
#include "REZevu/ZBError.h"
#include "ZBAdapterOrder.h"

// Adapters through IP Helper's GetAdaptersAddresses: the adapter's GUID name,
// its friendly description, interface type, first IPv4 address with its
// prefix as a mask, and the hardware address.

namespace {

unsigned int TypeOf(IFTYPE type) {
  switch (type) {
    case IF_TYPE_ETHERNET_CSMACD:
      return ZB_ADAPTER_ETHERNET;
    case IF_TYPE_SOFTWARE_LOOPBACK:
      return ZB_ADAPTER_LOOPBACK;
    case IF_TYPE_PPP:
      return ZB_ADAPTER_PPP;
    case IF_TYPE_IEEE80211:
      return ZB_ADAPTER_WIRELESS;
    default:
      return ZB_ADAPTER_OTHER;
  }
}

// Needs a size of at least 1. Text that does not fit makes the conversion return 0, so the result
// is then an empty string, not a shortened one.
void Narrow(char* out, size_t size, const wchar_t* text) {
  out[0] = 0;
  if (!text) return;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr);
  if (n <= 0) out[0] = 0;
  out[size - 1] = 0;
}

}  // namespace

int ZBGetAdapters(std::vector<ZBAdapterInfo>& list) {
  list.clear();
  try {
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // Starting with the overflow code lets the loop run its first pass. Each overflow updates size
    // to what is needed, and the adapter list can grow before the next call, hence several tries.
    // If the fourth still overflows, the function returns ZB_E_FAILED.
    ULONG r = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
      r = GetAdaptersAddresses(AF_INET, flags, nullptr,
                               reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
      if (r == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
    }
    // Having no adapters to report is a valid empty result, not an error.
    if (r == ERROR_NO_DATA) return 0;
    if (r != ERROR_SUCCESS) return ZB_E_FAILED;
    std::vector<ZBAdapterEntry> entries;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
      ZBAdapterEntry e{};
      std::snprintf(e.info.name, sizeof(e.info.name), "%s", a->AdapterName ? a->AdapterName : "");
      Narrow(e.info.desc, sizeof(e.info.desc), a->Description);
      // An adapter without an IPv4 address stays in the list with these zero texts and hasIp
      // false.
      std::snprintf(e.info.ip, sizeof(e.info.ip), "0.0.0.0");
      std::snprintf(e.info.mask, sizeof(e.info.mask), "0.0.0.0");
      e.info.type = TypeOf(a->IfType);
      // The copy is limited to the room in the field, however long the reported hardware address
      // is.
      size_t n = std::min<size_t>(a->PhysicalAddressLength, sizeof(e.info.address));
      std::memcpy(e.info.address, a->PhysicalAddress, n);
      e.info.addressLength = a->PhysicalAddressLength;
      e.index = a->IfIndex;
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (!sa || sa->sa_family != AF_INET) continue;
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, e.info.ip, sizeof(e.info.ip));
        ULONG mask = 0;
        // The mask comes back in network byte order, so it goes into s_addr unswapped: a prefix
        // length of 24 prints as 255.255.255.0.
        ConvertLengthToIpv4Mask(u->OnLinkPrefixLength, &mask);
        in_addr m{};
        m.s_addr = mask;
        inet_ntop(AF_INET, &m, e.info.mask, sizeof(e.info.mask));
        e.hasIp = true;
        break;  // the first IPv4 address only
      }
      entries.push_back(e);
    }
    ZBAdapterListInOrder(entries, list);
  } catch (const std::bad_alloc&) {
    // Running out of memory may leave list partly filled, so it is emptied before the error is
    // returned.
    list.clear();
    return ZB_E_FAILED;
  }
  return static_cast<int>(list.size());
}
