// Test helpers shared by the WebSocket tests: owners that release the
// library's sockets, our server side of a loopback connection, URLs, and a
// frame builder for the raw peer (any head byte, length form and mask key).
// Header only; one thread at a time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IZBHTTPSocket.h"
#include "LoopbackServer.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBString.h"
#include "WEBSocket.h"

// Gives back the one reference a socket pointer holds.
struct WSReleaser {
  template <class T>
  void operator()(T* object) const {
    if (object) object->Release();
  }
};
using SocketPtr = std::unique_ptr<IZBHTTPSocket, WSReleaser>;
using WSPtr = std::unique_ptr<IWEBSocket, WSReleaser>;

// A new, unconnected WebSocket of the client or the server side.
inline WSPtr NewWS(bool client) {
  return WSPtr(static_cast<IWEBSocket*>(IZBHTTPSocket::CreateObject("ws", client)));
}

// The next loopback connection to server as a plain server socket; null
// when none came within timeoutMs.
inline SocketPtr AcceptPlain(LoopbackServer& server, int timeoutMs = 10000) {
  int fd = server.Accept(timeoutMs);
  if (fd < 0) return nullptr;
  CZBSocket::EnableBlock(static_cast<ZBSOCKET>(fd), false);
  SocketPtr sock(IZBHTTPSocket::CreateObject("http", false));
  if (sock->Accept(static_cast<unsigned long long>(fd), 100) != ZB_OK) return nullptr;
  return sock;
}

inline std::string WSUrl(const char* scheme, const char* host, unsigned short port, const std::string& path) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

inline std::string WSText(const CZBString& s) {
  return std::string(s.GetData(), s.GetLength());
}

// A close frame's body: the code, then the reason.
inline std::string WSCloseBody(int code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// The mask key of WSFrame unless another is given.
constexpr unsigned char kWSTestKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// A frame built by hand: head byte b0 (FIN, RSV, opcode), the shortest
// length form (or form 16 / 64 when asked), then the payload, masked with
// key when mask is set (a client's frame).
inline std::string WSFrame(unsigned char b0, const std::string& payload, bool mask = true, int form = 0,
                           const unsigned char* key = kWSTestKey) {
  std::string f(1, static_cast<char>(b0));
  const unsigned char m = mask ? 0x80 : 0;
  const size_t n = payload.size();
  if (form == 0) form = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (form == 7) {
    f += static_cast<char>(m | n);
  } else if (form == 16) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      f += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
  }
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}
