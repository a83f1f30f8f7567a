// PROXY protocol headers for tests: the version 2 builders and headers as
// real balancers wrote them. Header-only, no state.
#pragma once

#include <initializer_list>
#include <string>

namespace proxyheaders {

inline std::string Be16(unsigned int v) {
  return std::string{static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

inline std::string Signature() {
  return std::string("\r\n\r\n\0\r\nQUIT\n", 12);
}

// Signature, version and command, family and protocol, then block with its
// length.
inline std::string V2(unsigned char command, unsigned char family, const std::string& block) {
  return Signature() + static_cast<char>(command) + static_cast<char>(family) + Be16(block.size()) + block;
}

inline std::string Tlv(unsigned char type, const std::string& value) {
  return static_cast<char>(type) + Be16(value.size()) + value;
}

inline std::string Bytes(std::initializer_list<unsigned int> bytes) {
  std::string s;
  for (unsigned int b : bytes) s += static_cast<char>(b);
  return s;
}

inline std::string FromHex(const char* hex) {
  std::string s;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    s += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return s;
}

// Headers as haproxy 2.6 (send-proxy-v2, then with proxy-v2-options
// crc32c,unique-id) and curl (--haproxy-protocol) wrote them for a client on
// 127.0.0.2 connecting to 127.0.0.1.
inline const std::string kHaproxyV2 = FromHex("0d0a0d0a000d0a515549540a2111000c7f0000027f0000019c41b3ba");
inline const std::string kHaproxyV2Tlvs = FromHex(
    "0d0a0d0a000d0a515549540a211100237f0000027f0000019c42b3ba030004f4b229ba05000d37463030303030323a39433432");
inline const std::string kCurlV1 = "PROXY TCP4 127.0.0.2 127.0.0.1 40003 46011\r\n";

}  // namespace proxyheaders
