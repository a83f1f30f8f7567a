/*
 * Holds one IPv4 or IPv6 endpoint as a native sockaddr in a byte buffer and converts it from and
 * to text, resolver results and sockets. Text passes through Parse, which splits off the port, and
 * then Resolve, which tries address literals before getaddrinfo; resolver and socket results are
 * both stored by SetAddress. m_family holds the ZB_ constant, which can differ from the platform's
 * AF_ value, so the two are converted where they meet. m_valid says whether the buffer holds an
 * address. A failed Parse or Resolve leaves the object invalid and sets an error reason.
 */
#include "REZevu/ZBSocketAddress.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "REZevu/ZBError.h"
#include "REZevu/ZBString.h"

// Whole native structs are copied into m_storage and read back by casts, so both size and
// alignment have to fit. On Linux sockaddr_in6 takes 28 bytes and sockaddr_in 16.
static_assert(sizeof(sockaddr_in6) <= 32, "address storage too small");
static_assert(sizeof(sockaddr_in) <= 32, "address storage too small");
static_assert(alignof(sockaddr_in6) <= 8, "address storage under-aligned");

namespace {

// Anything but ZB_AF_INET6 maps to AF_INET, so pass only a family that NormalizeFamily has
// accepted; Resolve handles "either family" (0) itself.
int ToNative(int family) {
  return family == ZB_AF_INET6 ? AF_INET6 : AF_INET;
}

// Parses a decimal port of 1 to 5 digits, at most 65535.
bool ParsePort(const char* text, unsigned short* port) {
  size_t n = strlen(text);
  // Five digits keep value at 99999 or less, so the sum cannot overflow. Leading zeros count as
  // digits: "00080" gives 80, "000080" is refused.
  if (n == 0 || n > 5) return false;
  unsigned long value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  // "65536" has a legal length and is caught only here; *port is written only on success.
  if (value > 65535) return false;
  *port = static_cast<unsigned short>(value);
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]", a bare v6 literal or "host".
bool SplitHostPort(const char* text, std::string* host, unsigned short* port) {
  *port = 0;
  // "[::1]:443" gives host "::1" and port 443, "[::1]" leaves port 0, while "[]" and "[::1]x" are
  // refused.
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (!close || close == text + 1) return false;
    host->assign(text + 1, close);
    if (close[1] == 0) return true;
    if (close[1] != ':') return false;
    return ParsePort(close + 2, port);
  }
  // The number of colons decides. "host:80" has one and is split; "::1:80" has several and is
  // taken whole as a host, so a v6 literal needs brackets to carry a port.
  const char* colon = strchr(text, ':');
  if (!colon) {
    host->assign(text);
  } else if (strchr(colon + 1, ':')) {
    host->assign(text);  // more than one colon: a bare IPv6 literal
  } else {
    host->assign(text, colon);
    // "host:" fails here, because ParsePort refuses an empty text.
    if (!ParsePort(colon + 1, port)) return false;
  }
  // Catches ":80", whose port is fine but whose host is empty.
  return !host->empty();
}

// The calling thread's reason for a failed getaddrinfo of name.
void SetResolveReason(const char* name, int error) {
#ifdef _WIN32
  // Winsock's lookup results are its own error codes.
  ZBSetErrorReason("resolve %s: %s", name, ZBSystemErrorText(error));
#else
  // EAI_SYSTEM only says that the real cause is in errno.
  if (error == EAI_SYSTEM)
    ZBSetErrorReason("resolve %s: %s", name, ZBSystemErrorText(errno));
  else
    ZBSetErrorReason("resolve %s: %s", name, error == 0 ? "no address" : gai_strerror(error));
#endif
}

}  // namespace

CZBSocketAddress::CZBSocketAddress() : m_family(ZB_AF_INET), m_valid(false), m_length(0), m_storage{} {}

CZBSocketAddress::CZBSocketAddress(int family) : CZBSocketAddress() {
  Init(family);
}

// A constructor has no result to return, so a failed parse shows only as an address that is not
// valid.
CZBSocketAddress::CZBSocketAddress(const char* text) : CZBSocketAddress() {
  Parse(text);
}

// May block in the resolver when host is a name and not a literal.
CZBSocketAddress::CZBSocketAddress(const char* host, unsigned short port) : CZBSocketAddress() {
  Resolve(host, port);
}

CZBSocketAddress& CZBSocketAddress::operator=(const char* text) {
  Parse(text);
  return *this;
}

// Takes the platform's AF_INET6 as well as the ZB_ constant, since they can differ: on Linux
// AF_INET6 is 10. Returns 0 for an unsupported family.
int CZBSocketAddress::NormalizeFamily(int family) {
  if (family == ZB_AF_INET) return ZB_AF_INET;
  if (family == ZB_AF_INET6 || family == AF_INET6) return ZB_AF_INET6;
  return 0;
}

bool CZBSocketAddress::IsAddressLiteral(const char* text, int* family) {
  if (CZBString::IsEmpty(text)) return false;
  // Sized for the 16 bytes of IPv6, which also covers the 4 that the IPv4 attempt writes.
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text, address) == 1) {
    if (family) *family = ZB_AF_INET;
    return true;
  }
  size_t n = strlen(text);
  std::string bare = n > 2 && text[0] == '[' && text[n - 1] == ']' ? std::string(text + 1, n - 2) : text;
  if (inet_pton(AF_INET6, bare.c_str(), address) != 1) return false;
  if (family) *family = ZB_AF_INET6;
  return true;
}

// m_family keeps its old value; the methods here that read it check m_valid first.
void CZBSocketAddress::Clear() {
  m_valid = false;
  m_length = 0;
  memset(m_storage, 0, sizeof(m_storage));
}

// Produces the wildcard address with port 0, which comes from the zeroed storage. An unsupported
// family leaves the object cleared.
bool CZBSocketAddress::Init(int family) {
  Clear();
  int f = NormalizeFamily(family);
  if (f == 0) return false;
  m_family = f;
  if (f == ZB_AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(m_storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    m_length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(m_storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    m_length = sizeof(sockaddr_in6);
  }
  m_valid = true;
  return true;
}

// Clear runs only after family and length were accepted, so a refused address leaves the current
// one untouched. A longer input is fine; just the struct of its family is copied.
bool CZBSocketAddress::SetAddress(const struct sockaddr* address, size_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    Clear();
    memcpy(m_storage, address, sizeof(sockaddr_in));
    m_family = ZB_AF_INET;
    m_length = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    Clear();
    memcpy(m_storage, address, sizeof(sockaddr_in6));
    m_family = ZB_AF_INET6;
    m_length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  m_valid = true;
  return true;
}

// Without a port in the text the result has port 0. A family other than 0 restricts what Resolve
// may return.
bool CZBSocketAddress::Parse(const char* text, int family) {
  Clear();
  ZBClearErrorReason();
  if (CZBString::IsEmpty(text)) {
    ZBSetErrorReason("resolve: no address");
    return false;
  }
  std::string host;
  unsigned short port = 0;
  if (!SplitHostPort(text, &host, &port)) {
    ZBSetErrorReason("resolve %s: not a host with an optional port", text);
    return false;
  }
  return Resolve(host.c_str(), port, family);
}

bool CZBSocketAddress::Resolve(const char* host, unsigned short port, int family) {
  Clear();
  ZBClearErrorReason();
  if (CZBString::IsEmpty(host)) {
    ZBSetErrorReason("resolve: no host name");
    return false;
  }
  // 0 means either family; otherwise only the wanted one is tried and asked for.
  int want = 0;
  if (family != 0) {
    want = NormalizeFamily(family);
    if (want == 0) {
      ZBSetErrorReason("resolve %s: address family %d is not IPv4 (2) or IPv6 (23)", host, family);
      return false;
    }
  }
  std::string name(host);
  // inet_pton wants the bare literal, so "[::1]" becomes "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  // Literals first: no resolver round trip.
  in_addr a4;
  in6_addr a6;
  // An IPv4 literal with IPv6 wanted skips this branch and goes on to getaddrinfo, which then
  // decides.
  if (want != ZB_AF_INET6 && inet_pton(AF_INET, name.c_str(), &a4) == 1) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = a4;
    in.sin_port = htons(port);
    return SetAddress(reinterpret_cast<sockaddr*>(&in), sizeof(in));
  }
  if (want != ZB_AF_INET && inet_pton(AF_INET6, name.c_str(), &a6) == 1) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = a6;
    in6.sin6_port = htons(port);
    return SetAddress(reinterpret_cast<sockaddr*>(&in6), sizeof(in6));
  }

  addrinfo hints{};
  hints.ai_family = want == 0 ? AF_UNSPEC : ToNative(want);
  // Naming one socket type keeps getaddrinfo from listing each address once per type. No service
  // is passed, so the port is filled in afterwards.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int found = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (found != 0 || !list) {
    SetResolveReason(name.c_str(), found);
    return false;
  }
  // The first IPv4 entry wins wherever it stands; without one, the first IPv6 entry is used. A
  // list of v6, v4, v6 gives the v4 entry.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && !pick) pick = ai;
  }
  // SetAddress copies the bytes, which has to happen before freeaddrinfo releases what pick points
  // to.
  bool ok = pick && SetAddress(pick->ai_addr, pick->ai_addrlen);
  freeaddrinfo(list);
  if (ok)
    SetPort(port);
  else
    ZBSetErrorReason("resolve %s: no IPv4 or IPv6 address", name.c_str());
  return ok;
}

// Takes the local end of the socket. sockaddr_storage has room for other families too, and
// SetAddress then refuses what is not IPv4 or IPv6. On failure the old address stays.
int CZBSocketAddress::SetSocketName(ZBSOCKET socket) {
  if (socket == INVALID_SOCKET) return ZB_E_FAILED;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return ZB_E_FAILED;
  return SetAddress(reinterpret_cast<sockaddr*>(&ss), len) ? ZB_OK : ZB_E_FAILED;
}

// Takes the remote end, so it fails while the socket has no peer.
int CZBSocketAddress::SetSocketPeer(ZBSOCKET socket) {
  if (socket == INVALID_SOCKET) return ZB_E_FAILED;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return ZB_E_FAILED;
  return SetAddress(reinterpret_cast<sockaddr*>(&ss), len) ? ZB_OK : ZB_E_FAILED;
}

// The port is in host byte order. 0 can mean an invalid address or a port that was not set.
unsigned short CZBSocketAddress::GetPort() const {
  if (!m_valid) return 0;
  if (m_family == ZB_AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(m_storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(m_storage)->sin6_port);
}

// Does nothing on an invalid address, so call it after Init or a successful Resolve, both of which
// rewrite the port.
void CZBSocketAddress::SetPort(unsigned short port) {
  if (!m_valid) return;
  if (m_family == ZB_AF_INET)
    reinterpret_cast<sockaddr_in*>(m_storage)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(m_storage)->sin6_port = htons(port);
}

bool CZBSocketAddress::IsAny() const {
  if (!m_valid) return false;
  if (m_family == ZB_AF_INET)
    return reinterpret_cast<const sockaddr_in*>(m_storage)->sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(m_storage)->sin6_addr);
}

bool CZBSocketAddress::IsLoopback() const {
  if (!m_valid) return false;
  if (m_family == ZB_AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(m_storage)->sin_addr.s_addr) >> 24) == 127;
  const in6_addr* a6 = &reinterpret_cast<const sockaddr_in6*>(m_storage)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(a6) && a6->s6_addr[12] == 127;
}

const struct sockaddr* CZBSocketAddress::GetAddress() const {
  return reinterpret_cast<const sockaddr*>(m_storage);
}

// Writing through this pointer updates neither m_family, m_length nor m_valid; SetAddress keeps
// them in step.
struct sockaddr* CZBSocketAddress::GetAddress() {
  return reinterpret_cast<sockaddr*>(m_storage);
}

const char* CZBSocketAddress::ToString(char* buffer, size_t size, bool port) const {
  if (!buffer || size == 0) return buffer;
  buffer[0] = 0;
  if (!m_valid) return buffer;
  char ip[INET6_ADDRSTRLEN] = {0};
  if (m_family == ZB_AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(m_storage)->sin_addr, ip, sizeof(ip));
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(m_storage)->sin6_addr, ip, sizeof(ip));
  if (!port)
    snprintf(buffer, size, "%s", ip);
  else if (m_family == ZB_AF_INET)
    snprintf(buffer, size, "%s:%u", ip, static_cast<unsigned>(GetPort()));
  else
    snprintf(buffer, size, "[%s]:%u", ip, static_cast<unsigned>(GetPort()));
  return buffer;
}

// Appends to out without emptying it first; an invalid address adds nothing and returns 0.
int CZBSocketAddress::ToString(CZBString& out, bool port) const {
  char text[ZB_ADDRSTRLEN];
  return out.AppendSTR(ToString(text, port));
}

// Two invalid addresses are equal. Fields are compared one by one, so padding, IPv6 scope id and
// flow info play no part.
bool CZBSocketAddress::IsEqual(const CZBSocketAddress& other) const {
  if (m_valid != other.m_valid) return false;
  if (!m_valid) return true;
  if (m_family != other.m_family || GetPort() != other.GetPort()) return false;
  if (m_family == ZB_AF_INET)
    return reinterpret_cast<const sockaddr_in*>(m_storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(other.m_storage)->sin_addr.s_addr;
  return memcmp(&reinterpret_cast<const sockaddr_in6*>(m_storage)->sin6_addr,
                &reinterpret_cast<const sockaddr_in6*>(other.m_storage)->sin6_addr, sizeof(in6_addr)) == 0;
}
