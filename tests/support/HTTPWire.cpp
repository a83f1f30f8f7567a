/*
 * Builds GET requests and reads one response in two steps, the head up to its blank line and then
 * exactly Content-Length bytes, so a next response on a kept connection stays unread.
 */
#include "HTTPWire.h"

#include <cstdio>

#include "LoopbackServer.h"

Response ReadResponse(int fd, int timeoutMs) {
  Response r;
  r.head = LoopbackServer::RecvUntil(fd, "\r\n\r\n", timeoutMs);
  // A head cut short by a timeout or close returns here with status 0.
  if (r.head.size() < 4 || r.head.compare(r.head.size() - 4, 4, "\r\n\r\n") != 0) return r;
  if (std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status) != 1) r.status = 0;
  size_t at = r.head.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(r.head.substr(at + 16));
  r.body = LoopbackServer::RecvCount(fd, length, timeoutMs);
  r.complete = r.body.size() == length;
  return r;
}

std::string Get(const std::string& path, bool keepAlive, const std::string& extra) {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: " + (keepAlive ? "keep-alive" : "close") +
         "\r\n" + extra + "\r\n";
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}
