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
  std::string cert;
  std::string key;
  std::string web;
  std::vector<ProxyRule> proxies;
  unsigned int limitKbits = 0;  // 0: no limit
  int width = 640;
  int height = 360;
  int fps = 25;
  unsigned int maxViewers = 200;
  unsigned int workers = 1;       // the server's request threads
  unsigned int tlsSessions = 64;  // live-session limit of each HTTPS listener
  bool verbose = false;
  bool help = false;
};

// Fills options from argv; false with a one-line reason in error.
bool ParseDemoOptions(int argc, char** argv, DemoOptions& options, std::string& error);
// "LOCAL:HOST:PORT" with HOST a name, an IPv4 literal or "[IPv6]".
bool ParseProxyRule(const std::string& text, ProxyRule& rule);
// The --help text, defaults included.
std::string DemoUsage(const char* program);
