// Command line of dedovizer-demo: every setting is a flag with a default.
// Parsed once on the main thread.
#pragma once

#include <string>
#include <vector>

struct ProxyRule {
  unsigned short local = 0;
  std::string host;
  unsigned short port = 0;
};

struct DemoOptions {
  unsigned short httpPort = 8080;
  unsigned short httpsPort = 8443;
  unsigned short diagPort = 8001;
  std::string bind;    // --bind: the one local address of the HTTP and HTTPS listeners; "": every interface
  int bindFamily = 0;  // 2 or 23 with bind
  std::string cert;
  std::string key;
  std::string web;
  std::vector<ProxyRule> proxies;
  unsigned int limitKbits = 0;  // 0: no limit
  int width = 640;
  int height = 360;
  int fps = 25;
  unsigned int maxViewers = 200;
  unsigned int maxWebSockets = 32;  // /ws and /ws/stats together
  unsigned int workers = 1;         // the server's request threads
  unsigned int tlsSessions = 64;    // live-session limit of each HTTPS listener
  // The largest request body (bytes; 0: no limit): the library's default.
  unsigned long long maxBody = 32ull << 20;
  // Behind a balancer: connections start with a PROXY header, the
  // listening sockets may share their port with other processes.
  bool proxyProtocol = false;
  bool reusePort = false;
  // A stop signal: /healthz answers 503 for drainNoticeMs first (the
  // balancer's checks take the process out), then the listeners close and
  // what runs gets drainSeconds to finish.
  unsigned int drainNoticeMs = 1000;
  unsigned int drainSeconds = 5;
  bool verbose = false;
  bool help = false;
};

// Fills options from argv; false with a one-line reason in error.
bool ParseDemoOptions(int argc, char** argv, DemoOptions& options, std::string& error);
// A numeric IPv4 or IPv6 address ("::1" or "[::1]") as its text without
// brackets, and its family (2 or 23); false for anything else.
bool ParseBindAddress(const std::string& text, std::string& address, int& family);
// "LOCAL:HOST:PORT" with HOST a name, an IPv4 literal or "[IPv6]".
bool ParseProxyRule(const std::string& text, ProxyRule& rule);
// The --help text, defaults included.
std::string DemoUsage(const char* program);
