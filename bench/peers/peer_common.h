// Shared bits of the tiny peer servers bench/run compares against: argument
// parsing, reading a PEM file, and waiting for SIGINT/SIGTERM. Main thread
// only.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct PeerArgs {
  int port = 0;
  int tlsPort = 0;
  std::string cert;
  std::string key;
  std::string file = "/dev/null";
};

// --port N [--tls-port N --cert PEM --key PEM] [--file PATH]; false on a
// malformed command line.
inline bool ParsePeerArgs(int argc, char** argv, PeerArgs& out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--port")
      out.port = std::atoi(v);
    else if (a == "--tls-port")
      out.tlsPort = std::atoi(v);
    else if (a == "--cert")
      out.cert = v;
    else if (a == "--key")
      out.key = v;
    else if (a == "--file")
      out.file = v;
    else
      return false;
  }
  if (argc % 2 == 0 || out.port <= 0) return false;
  return out.tlsPort == 0 || (!out.cert.empty() && !out.key.empty());
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blocks SIGINT/SIGTERM in every thread started afterwards.
inline void BlockStopSignals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

inline void WaitStopSignal(sigset_t& set) {
  int signo = 0;
  sigwait(&set, &signo);
}
