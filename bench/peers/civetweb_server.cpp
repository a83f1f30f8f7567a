// Peer for bench/run: the same routes as hello_server (/hello from memory,
// /file from disk) on the embeddable web server library Debian ships as
// libcivetweb, with its thread-per-connection model. Built by bench/run.
//
//   civetweb_server --port N [--tls-port N --cert PEM --key PEM] [--file PATH]
#include <civetweb.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer_common.h"

namespace {

int Hello(struct mg_connection* c, void*) {
  static const char kBody[] = "hello world";
  mg_send_http_ok(c, "text/plain", sizeof(kBody) - 1);
  mg_write(c, kBody, sizeof(kBody) - 1);
  return 200;
}

int File(struct mg_connection* c, void* path) {
  mg_send_file(c, static_cast<const char*>(path));
  return 200;
}

}  // namespace

int main(int argc, char** argv) {
  PeerArgs args;
  if (!ParsePeerArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: civetweb_server --port N [--tls-port N --cert PEM --key PEM] [--file PATH]\n");
    return 2;
  }
  sigset_t stop;
  BlockStopSignals(stop);

  bool tls = args.tlsPort != 0;
  mg_init_library(tls ? MG_FEATURES_TLS : 0);
  std::string ports = "127.0.0.1:" + std::to_string(args.port);
  std::string both;  // civetweb wants key and certificate in one PEM file
  if (tls) {
    ports += ",127.0.0.1:" + std::to_string(args.tlsPort) + "s";
    both = args.file + ".civetweb.pem";
    std::string pem = ReadWhole(args.key) + ReadWhole(args.cert);
    std::FILE* f = std::fopen(both.c_str(), "wb");
    if (!f || std::fwrite(pem.data(), 1, pem.size(), f) != pem.size()) return 1;
    std::fclose(f);
  }
  std::vector<const char*> options = {"listening_ports",   ports.c_str(), "num_threads", "128",
                                      "enable_keep_alive", "yes",         "tcp_nodelay", "1"};
  if (tls) {
    options.push_back("ssl_certificate");
    options.push_back(both.c_str());
  }
  options.push_back(nullptr);

  struct mg_callbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  struct mg_context* ctx = mg_start(&callbacks, nullptr, options.data());
  if (!ctx) {
    std::fprintf(stderr, "civetweb_server: the server did not start\n");
    return 1;
  }
  mg_set_request_handler(ctx, "/hello$", Hello, nullptr);
  mg_set_request_handler(ctx, "/file$", File, const_cast<char*>(args.file.c_str()));
  std::printf("ready http=%d https=%d\n", args.port, args.tlsPort);
  std::fflush(stdout);

  WaitStopSignal(stop);
  mg_stop(ctx);
  mg_exit_library();
  return 0;
}
