// Peer for bench/run: the same routes as hello_server (/hello from memory,
// /file from disk) on Debian's libmicrohttpd, one internal epoll thread per
// daemon (the plain and the TLS daemon). Built by bench/run.
//
//   mhd_server --port N [--tls-port N --cert PEM --key PEM] [--file PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "peer_common.h"

namespace {

struct Responses {
  struct MHD_Response* hello = nullptr;
  struct MHD_Response* file = nullptr;
  struct MHD_Response* missing = nullptr;
};

// The first call for a request only sees its head; answering there makes
// the library close the connection, so the answer is queued on the second.
enum MHD_Result Answer(void* cls, struct MHD_Connection* c, const char* url, const char*, const char*,
                       const char*, size_t*, void** state) {
  static int seen;
  if (!*state) {
    *state = &seen;
    return MHD_YES;
  }
  Responses* r = static_cast<Responses*>(cls);
  if (std::strcmp(url, "/hello") == 0) return MHD_queue_response(c, MHD_HTTP_OK, r->hello);
  if (std::strcmp(url, "/file") == 0 && r->file) return MHD_queue_response(c, MHD_HTTP_OK, r->file);
  return MHD_queue_response(c, MHD_HTTP_NOT_FOUND, r->missing);
}

struct MHD_Daemon* Start(int port, Responses* r, const std::string* key, const std::string* cert) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned int flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG;
  if (key) flags |= MHD_USE_TLS;
  if (key)
    return MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, &Answer, r,
                            MHD_OPTION_SOCK_ADDR, &a, MHD_OPTION_CONNECTION_LIMIT, 20000u,
                            MHD_OPTION_CONNECTION_TIMEOUT, 600u, MHD_OPTION_HTTPS_MEM_KEY, key->c_str(),
                            MHD_OPTION_HTTPS_MEM_CERT, cert->c_str(), MHD_OPTION_END);
  return MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, &Answer, r,
                          MHD_OPTION_SOCK_ADDR, &a, MHD_OPTION_CONNECTION_LIMIT, 20000u,
                          MHD_OPTION_CONNECTION_TIMEOUT, 600u, MHD_OPTION_END);
}

}  // namespace

int main(int argc, char** argv) {
  PeerArgs args;
  if (!ParsePeerArgs(argc, argv, args)) {
    std::fprintf(stderr, "usage: mhd_server --port N [--tls-port N --cert PEM --key PEM] [--file PATH]\n");
    return 2;
  }
  sigset_t stop;
  BlockStopSignals(stop);

  static char kHello[] = "hello world";
  static char kMissing[] = "not found";
  Responses r;
  r.hello = MHD_create_response_from_buffer(sizeof(kHello) - 1, kHello, MHD_RESPMEM_PERSISTENT);
  r.missing = MHD_create_response_from_buffer(sizeof(kMissing) - 1, kMissing, MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r.hello, "Content-Type", "text/plain");
  // One response for every /file request: the library reads the file by
  // offset (sendfile), so requests can share the descriptor.
  int fd = open(args.file.c_str(), O_RDONLY);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0)
    r.file = MHD_create_response_from_fd(static_cast<size_t>(st.st_size), fd);
  if (r.file) MHD_add_response_header(r.file, "Content-Type", "application/octet-stream");

  struct MHD_Daemon* plain = Start(args.port, &r, nullptr, nullptr);
  struct MHD_Daemon* secure = nullptr;
  std::string key, cert;
  if (args.tlsPort) {
    key = ReadWhole(args.key);
    cert = ReadWhole(args.cert);
    secure = Start(args.tlsPort, &r, &key, &cert);
  }
  if (!plain || (args.tlsPort && !secure)) {
    std::fprintf(stderr, "mhd_server: the server did not start\n");
    return 1;
  }
  std::printf("ready http=%d https=%d\n", args.port, args.tlsPort);
  std::fflush(stdout);

  WaitStopSignal(stop);
  MHD_stop_daemon(plain);
  if (secure) MHD_stop_daemon(secure);
  MHD_destroy_response(r.hello);
  MHD_destroy_response(r.missing);
  if (r.file) MHD_destroy_response(r.file);
  return 0;
}
