#include "REZevu/ZBProxyHeader.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "REZevu/ZBError.h"

namespace {

const char kV1Signature[] = "PROXY ";
const size_t kV1SignatureLength = sizeof(kV1Signature) - 1;
const unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Longest address or port field of a v1 line worth reading: an IPv6 text
// with an IPv4 tail is at most 45 characters.
const size_t kV1FieldMax = 45;

// True when the length bytes at data begin signature (or are all of it).
bool StartsLike(const unsigned char* data, size_t length, const unsigned char* signature, size_t size) {
  return std::memcmp(data, signature, length < size ? length : size) == 0;
}

unsigned int Be16(const unsigned char* p) {
  return static_cast<unsigned int>(p[0]) << 8 | p[1];
}

// Dotted decimal, four parts of 1 to 3 digits without leading zeros, each
// at most 255; into network order.
bool ParseIPv4(const char* text, unsigned char out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *text++ != '.') return false;
    unsigned int value = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned int>(*text++ - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[-digits] == '0')) return false;
    out[part] = static_cast<unsigned char>(value);
  }
  return *text == '\0';
}

// An IPv6 text as the system reads it, made of hex digits, colons and the
// dots of an IPv4 tail only (no brackets, zones or names).
bool ParseIPv6(const char* text, unsigned char out[16]) {
  if (std::strspn(text, "0123456789abcdefABCDEF:.") != std::strlen(text)) return false;
  return inet_pton(AF_INET6, text, out) == 1;
}

// A decimal port, 0 to 65535, without leading zeros.
bool ParsePort(const char* text, unsigned int* port) {
  size_t n = std::strlen(text);
  if (n == 0 || n > 5 || (n > 1 && text[0] == '0')) return false;
  unsigned int value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned int>(text[i] - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

// An address of 4 (IPv4) or 16 (IPv6) bytes in network order and a port.
void SetAddress(CZBSocketAddress& address, const unsigned char* bytes, size_t size, unsigned int port) {
  unsigned short net = htons(static_cast<unsigned short>(port));
  if (size == 4) {
    sockaddr_in in;
    std::memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes, 4);
    in.sin_port = net;
    address.SetAddress(reinterpret_cast<const sockaddr*>(&in), sizeof(in));
  } else {
    sockaddr_in6 in6;
    std::memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, bytes, 16);
    in6.sin6_port = net;
    address.SetAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
  }
}

}  // namespace

CZBProxyHeader::Match CZBProxyHeader::Detect(const void* data, size_t length) {
  if (!data || length == 0) return kMaybe;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned char* v1 = reinterpret_cast<const unsigned char*>(kV1Signature);
  if (StartsLike(p, length, v1, kV1SignatureLength)) return length >= kV1SignatureLength ? kYes : kMaybe;
  if (StartsLike(p, length, kV2Signature, sizeof(kV2Signature)))
    return length >= sizeof(kV2Signature) ? kYes : kMaybe;
  return kNot;
}

size_t CZBProxyHeader::ReadLimit(const void* data, size_t length) {
  const size_t shortest = 15;
  if (!data || length == 0) return shortest;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (Detect(p, length) == kNot) return 0;
  if (p[0] == 'P') {
    if (length < shortest) return shortest - length;
    bool ended = p[length - 2] == '\r' && p[length - 1] == '\n';
    return ended || length >= ZB_PROXY_V1_MAX ? 0 : 1;
  }
  if (length < ZB_PROXY_V2_HEAD) return ZB_PROXY_V2_HEAD - length;
  unsigned int block = Be16(p + 14);
  if (block > ZB_PROXY_V2_MAX_LENGTH) return 0;
  return ZB_PROXY_V2_HEAD + block > length ? ZB_PROXY_V2_HEAD + block - length : 0;
}

void CZBProxyHeader::Reset() {
  m_result = 0;
  m_version = 0;
  m_scanned = 0;
  m_address = false;
  m_source.Clear();
  m_destination.Clear();
  m_reason[0] = '\0';
}

int CZBProxyHeader::Fail(const char* format, ...) {
  int n = std::snprintf(m_reason, sizeof(m_reason), "PROXY header%s: ",
                        m_version == 1   ? " v1"
                        : m_version == 2 ? " v2"
                                         : "");
  if (n > 0 && static_cast<size_t>(n) < sizeof(m_reason)) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_reason + n, sizeof(m_reason) - static_cast<size_t>(n), format, args);
    va_end(args);
  }
  ZBSetErrorReason("%s", m_reason);
  m_address = false;
  m_source.Clear();
  m_destination.Clear();
  m_result = ZB_E_BAD_DATA;
  return m_result;
}

int CZBProxyHeader::Parse(const void* data, size_t length) {
  if (m_result != 0) return m_result;
  if (!data || length == 0) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (m_version == 0) {
    switch (Detect(p, length)) {
      case kNot:
        return Fail("the connection does not start with a PROXY signature");
      case kMaybe:
        return 0;
      case kYes:
        m_version = p[0] == 'P' ? 1 : 2;
        break;
    }
  }
  return m_version == 1 ? ParseV1(p, length) : ParseV2(p, length);
}

// The line ends at the first CRLF within ZB_PROXY_V1_MAX bytes; it holds
// printable ASCII only, so a binary stream fails at its first odd byte
// instead of after the whole limit.
int CZBProxyHeader::ParseV1(const unsigned char* data, size_t length) {
  size_t end = length < ZB_PROXY_V1_MAX ? length : ZB_PROXY_V1_MAX;
  size_t at = m_scanned;
  for (; at < end; ++at) {
    unsigned char c = data[at];
    bool afterCR = at > 0 && data[at - 1] == '\r';
    if (c == '\n') {
      if (!afterCR) return Fail("the line ends in a bare LF");
      int r =
          ParseV1Line(reinterpret_cast<const char*>(data) + kV1SignatureLength, at - 1 - kV1SignatureLength);
      if (r < 0) return r;
      m_result = static_cast<int>(at + 1);
      return m_result;
    }
    if (afterCR) return Fail("CR not followed by LF");
    if (c != '\r' && (c < 0x20 || c > 0x7E)) return Fail("byte 0x%02X in the line", c);
  }
  m_scanned = at;
  if (at >= ZB_PROXY_V1_MAX) return Fail("no CRLF within the first %d bytes", ZB_PROXY_V1_MAX);
  return 0;
}

// line: what follows "PROXY " up to the CRLF: "UNKNOWN" with anything
// after a space, or "TCP4"/"TCP6" and four fields, one space apart.
int CZBProxyHeader::ParseV1Line(const char* line, size_t length) {
  const char* end = line + length;
  const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
  const char* protocolEnd = space ? space : end;
  size_t protocolLength = static_cast<size_t>(protocolEnd - line);
  if (protocolLength == 7 && std::memcmp(line, "UNKNOWN", 7) == 0) return ZB_OK;
  bool v4 = protocolLength == 4 && std::memcmp(line, "TCP4", 4) == 0;
  bool v6 = protocolLength == 4 && std::memcmp(line, "TCP6", 4) == 0;
  if (!v4 && !v6)
    return Fail("unknown protocol \"%.*s\"", static_cast<int>(protocolLength < 16 ? protocolLength : 16),
                line);

  static const char* const kNames[4] = {"source address", "destination address", "source port",
                                        "destination port"};
  char fields[4][kV1FieldMax + 1];
  const char* at = protocolEnd;
  for (int i = 0; i < 4; ++i) {
    if (at == end) return Fail("the %s is missing", kNames[i]);
    ++at;  // the space before the field
    const char* stop = static_cast<const char*>(std::memchr(at, ' ', static_cast<size_t>(end - at)));
    if (!stop) stop = end;
    size_t n = static_cast<size_t>(stop - at);
    if (n == 0) return Fail("the %s is empty", kNames[i]);
    if (n > kV1FieldMax) return Fail("the %s is %u characters long", kNames[i], static_cast<unsigned int>(n));
    std::memcpy(fields[i], at, n);
    fields[i][n] = '\0';
    at = stop;
  }
  if (at != end) return Fail("more than four fields after %s", v4 ? "TCP4" : "TCP6");

  unsigned char source[16], destination[16];
  for (int i = 0; i < 2; ++i) {
    unsigned char* bytes = i == 0 ? source : destination;
    if (!(v4 ? ParseIPv4(fields[i], bytes) : ParseIPv6(fields[i], bytes)))
      return Fail("%s \"%s\" is not %s", kNames[i], fields[i], v4 ? "IPv4" : "IPv6");
  }
  unsigned int ports[2];
  for (int i = 0; i < 2; ++i)
    if (!ParsePort(fields[2 + i], &ports[i]))
      return Fail("%s \"%s\" is not a port", kNames[2 + i], fields[2 + i]);
  SetAddress(m_source, source, v4 ? 4 : 16, ports[0]);
  SetAddress(m_destination, destination, v4 ? 4 : 16, ports[1]);
  m_address = true;
  return ZB_OK;
}

// Signature, version 2 with the LOCAL (0) or PROXY (1) command, family and
// protocol, the length of what follows: addresses of the family's size,
// then TLVs, each of which must fit.
int CZBProxyHeader::ParseV2(const unsigned char* data, size_t length) {
  if (length < ZB_PROXY_V2_HEAD) return 0;
  unsigned int version = data[12] >> 4, command = data[12] & 0x0F;
  if (version != 2) return Fail("version %u", version);
  if (command > 1) return Fail("command %u", command);
  unsigned int block = Be16(data + 14);
  if (block > ZB_PROXY_V2_MAX_LENGTH)
    return Fail("address and TLV block of %u bytes is over the %d taken", block, ZB_PROXY_V2_MAX_LENGTH);
  if (length < ZB_PROXY_V2_HEAD + block) return 0;
  const int taken = static_cast<int>(ZB_PROXY_V2_HEAD + block);
  if (command == 0) {  // LOCAL: the balancer's own connection; the block is ignored
    m_result = taken;
    return m_result;
  }

  unsigned int family = data[13];
  unsigned int addresses;
  bool tcp = false;
  switch (family) {
    case 0x00:  // unspecified
      addresses = 0;
      break;
    case 0x11:  // TCP over IPv4
    case 0x12:  // UDP over IPv4
      addresses = 12;
      tcp = family == 0x11;
      break;
    case 0x21:  // TCP over IPv6
    case 0x22:  // UDP over IPv6
      addresses = 36;
      tcp = family == 0x21;
      break;
    case 0x31:  // UNIX stream
    case 0x32:  // UNIX datagram
      addresses = 216;
      break;
    default:
      return Fail("family and protocol 0x%02X", family);
  }
  if (block < addresses)
    return Fail("address block of %u bytes, family 0x%02X needs %u", block, family, addresses);

  const unsigned char* tlv = data + ZB_PROXY_V2_HEAD + addresses;
  const unsigned char* end = data + taken;
  while (tlv < end) {
    unsigned int offset = static_cast<unsigned int>(tlv - data);
    if (end - tlv < 3) return Fail("TLV at byte %u is cut short", offset);
    unsigned int size = Be16(tlv + 1);
    if (static_cast<size_t>(end - tlv) < 3 + size)
      return Fail("TLV 0x%02X at byte %u runs %u bytes past the header", tlv[0], offset,
                  static_cast<unsigned int>(3 + size - static_cast<size_t>(end - tlv)));
    tlv += 3 + size;
  }

  if (tcp) {
    const unsigned char* a = data + ZB_PROXY_V2_HEAD;
    const size_t size = family == 0x11 ? 4 : 16;  // then the two ports
    SetAddress(m_source, a, size, Be16(a + 2 * size));
    SetAddress(m_destination, a + size, size, Be16(a + 2 * size + 2));
    m_address = true;
  }
  m_result = taken;
  return m_result;
}
