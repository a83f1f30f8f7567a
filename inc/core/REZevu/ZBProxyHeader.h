// CZBProxyHeader reads the PROXY protocol header (version 1, one text line,
// and version 2, binary) that a load balancer writes at the start of a
// connection, before the client's own bytes, to pass on the client's
// address. It only parses bytes, it never touches a socket. One thread at a
// time per object; Detect is a thread-safe static.
#pragma once

#include <cstddef>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBSocketAddress.h"

// Longest version 1 line, its CRLF included.
#define ZB_PROXY_V1_MAX 107
// Fixed part of a version 2 header: signature, version and command, family
// and protocol, length.
#define ZB_PROXY_V2_HEAD 16
// Largest version 2 address and TLV block this reader takes (the length
// field may say up to 65535); a longer one is bad, so a header never holds
// more than ZB_PROXY_V2_HEAD + 1024 bytes.
#define ZB_PROXY_V2_MAX_LENGTH 1024

class REZEVU_API CZBProxyHeader {
 public:
  CZBProxyHeader() { Reset(); }

  // What a connection's first bytes say.
  enum Match {
    kNot,    // they cannot start a PROXY header
    kMaybe,  // all of them begin a signature: too few to tell
    kYes,    // they start with "PROXY " or the version 2 signature
  };
  // For any listener: one that did not ask for the header answers kYes as
  // a bad request, and waits for more bytes on kMaybe.
  static Match Detect(const void* data, size_t length);

  // For a reader that takes the header straight from the socket and must
  // leave the client's first bytes in it (a TLS listener, whose handshake
  // reads the socket itself): how many bytes the next read may take without
  // passing the end of the header, given the length bytes read so far. 15
  // before the first byte (the shortest header is "PROXY UNKNOWN\r\n");
  // for version 2 the rest of the 16-byte head, then the rest of its block;
  // for version 1 one byte at a time once 15 are in (its CRLF ends it; a
  // reader that can peek finds that sooner). 0 once the header is complete,
  // and for bytes that cannot start one.
  static size_t ReadLimit(const void* data, size_t length);

  // Reads the header from the connection's first length bytes (every byte
  // received so far, from the first on; the caller keeps them between
  // calls). Returns the bytes the header took, once it is complete (the
  // client's own bytes follow them); 0 while it is incomplete;
  // ZB_E_BAD_DATA for bytes that are not a valid header, with GetReason()
  // and the thread's ZBErrorReason() saying why. Once complete or bad the
  // same result is returned again until Reset. Never reads past length, nor
  // past ZB_PROXY_V1_MAX or ZB_PROXY_V2_HEAD + ZB_PROXY_V2_MAX_LENGTH.
  int Parse(const void* data, size_t length);
  void Reset();

  // After a complete header.
  // 1 or 2; 0 before the first byte that tells.
  int GetVersion() const { return m_version; }
  // True when the header carries the client's TCP addresses (v1 TCP4 and
  // TCP6, v2 PROXY over TCP on IPv4 or IPv6). False for v1 UNKNOWN, the v2
  // LOCAL command (the balancer's own health check) and the v2 families
  // without TCP addresses (unspecified, UNIX, UDP): the connection's own
  // addresses stand then.
  bool HasAddress() const { return m_address; }
  // The client's address and the address it connected to (the balancer's
  // front); unset when HasAddress() is false.
  const CZBSocketAddress& GetSource() const { return m_source; }
  const CZBSocketAddress& GetDestination() const { return m_destination; }
  // Why the header is bad; "" otherwise.
  const char* GetReason() const { return m_reason; }

 private:
  int Fail(const char* format, ...) ZB_FORMAT_PRINTF(2, 3);
  int ParseV1(const unsigned char* data, size_t length);
  int ParseV1Line(const char* line, size_t length);
  int ParseV2(const unsigned char* data, size_t length);

  int m_result;      // 0 while incomplete, then the bytes taken or ZB_E_BAD_DATA
  int m_version;     // 0, 1 or 2
  size_t m_scanned;  // v1: bytes already searched for the CRLF
  bool m_address;
  CZBSocketAddress m_source;
  CZBSocketAddress m_destination;
  char m_reason[160];
};
