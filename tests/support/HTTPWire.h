// Test helpers for the client side of HTTP on a raw socket: request text,
// reading one response by its Content-Length, and a recognisable body of
// any size. They use LoopbackServer's POSIX helpers, not the library, so a
// fault under test cannot hide in them. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <string>

struct Response {
  int status = 0;  // from "HTTP/1.1 NNN", 0 when the status line is not one
  std::string head;
  std::string body;
  bool complete = false;  // the whole head and the whole body arrived
};

// Reads one response: its head, then a body of its Content-Length (no
// header: no body). Each read waits up to timeoutMs.
Response ReadResponse(int fd, int timeoutMs = 5000);

// A GET of path with "Connection: keep-alive" or "close"; extra holds more
// header lines, each ending in CRLF.
std::string Get(const std::string& path, bool keepAlive, const std::string& extra = "");

// n letters of a fixed pattern (period 338 bytes, so a body cut, shifted or
// joined wrongly at a 4 KiB block edge does not compare equal).
std::string Pattern(size_t n);
