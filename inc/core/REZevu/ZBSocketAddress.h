// CZBSocketAddress is one IPv4 or IPv6 socket address (address and port) in
// the interface's family numbers (2, 23), parsed from text or read from a
// socket. A plain value: copy it freely; one thread at a time per object.
#pragma once

#include <cstddef>

#include "REZevu/ZBDefine.h"

struct sockaddr;
class CZBString;

// Room for the longest text ToString writes: "[" IPv6 "]:65535" and the NUL.
#define ZB_ADDRSTRLEN 64

class REZEVU_API CZBSocketAddress {
 public:
  // Family 2 with no address: IsValid() is false until Init, Parse or a
  // socket name fills it.
  CZBSocketAddress();
  // The any-address of family (2, 23, or the OS's AF_INET6), port 0.
  explicit CZBSocketAddress(int family);
  // Parses text (see Parse); IsValid() tells whether it resolved.
  explicit CZBSocketAddress(const char* text);
  // Resolves host with port (see Resolve).
  CZBSocketAddress(const char* host, unsigned short port);
  CZBSocketAddress(const CZBSocketAddress&) = default;
  CZBSocketAddress& operator=(const CZBSocketAddress&) = default;
  // Same as Parse(text): a text that does not resolve leaves the address unset.
  CZBSocketAddress& operator=(const char* text);

  // Family of a family number given in (2, 23 or the OS's AF_INET6): 2 or 23;
  // 0 for anything else.
  static int NormalizeFamily(int family);
  // True when text is a numeric address, never looked up: IPv4 dotted
  // decimal ("192.0.2.7") or IPv6 ("::1", also in brackets "[::1]"), with no
  // port. family, when given, receives 2 or 23. False for names, ports,
  // zone suffixes and null.
  static bool IsAddressLiteral(const char* text, int* family = nullptr);

  // Any-address of family, port 0. False (and unset) for an unknown family.
  bool Init(int family);
  // Accepts "1.2.3.4", "1.2.3.4:80", "[::1]", "[::1]:80", a bare "::1",
  // "host" and "host:port" (port 0 when absent). Names are resolved; family 0
  // takes any family and prefers IPv4 when a name has both, 2 or 23 restricts
  // the lookup. On failure the address is unset and false is returned, with
  // the calling thread's ZBErrorReason() saying why ("resolve nosuch.example:
  // Name or service not known"); it is cleared first.
  bool Parse(const char* text, int family = 0);
  // A host name or literal (IPv6 with or without brackets) and a port;
  // family and the failure reason as for Parse.
  bool Resolve(const char* host, unsigned short port, int family = 0);
  // Takes a native socket address (AF_INET or AF_INET6); false otherwise.
  bool SetAddress(const struct sockaddr* address, size_t length);
  // Fill from the socket's local or peer name; 0 on success, ZB_E_FAILED otherwise.
  int SetSocketName(ZBSOCKET socket);
  int SetSocketPeer(ZBSOCKET socket);
  void Clear();

  bool IsValid() const { return m_valid; }
  // 2 or 23.
  int GetFamily() const { return m_family; }
  unsigned short GetPort() const;
  void SetPort(unsigned short port);
  bool IsAny() const;
  bool IsLoopback() const;

  // The native address and its length (0 while unset).
  const struct sockaddr* GetAddress() const;
  struct sockaddr* GetAddress();
  unsigned int GetLength() const { return m_valid ? m_length : 0; }

  // "1.2.3.4:80" or "[::1]:80"; without the port "1.2.3.4" or "::1". An
  // unset address writes "". Always NUL-terminated; returns buffer.
  const char* ToString(char* buffer, size_t size, bool port = true) const;
  template <size_t N>
  const char* ToString(char (&buffer)[N], bool port = true) const {
    return ToString(buffer, N, port);
  }
  // Appends the same text to out; returns the bytes appended.
  int ToString(CZBString& out, bool port = true) const;

  // Same family, address and port.
  bool IsEqual(const CZBSocketAddress& other) const;

 private:
  int m_family;  // 2 or 23
  bool m_valid;  // m_storage holds an address
  unsigned int m_length;
  // Large and aligned enough for sockaddr_in6 (checked in the source).
  alignas(8) unsigned char m_storage[32];
};
