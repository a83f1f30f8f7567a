// proxy_host: the host that bench/proxy_compare.sh measures. Starts one TCP
// proxy of the library from a loopback port the OS hands out to
// 127.0.0.1:TARGET, prints that port once it accepts connections, and runs
// until SIGINT or SIGTERM. The main thread only waits for the signal; the
// forwarding runs on the library's "INETProxyManager" threads.
//
//   proxy_host TARGET_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "REZevu/ZBError.h"
#include "VEDIRProxy.h"

namespace {

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port that is free right now; 0 when none could be had.
unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  unsigned short port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The proxy opens its listener at once; a port another process took in the
// meantime does not accept, and the next one is tried.
bool Accepts(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
    fprintf(stderr, "usage: proxy_host TARGET_PORT\n");
    return 2;
  }
  unsigned short target = static_cast<unsigned short>(atoi(argv[1]));

  // Blocked before the library starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (VEDIRProxyInitialize() != ZB_OK) return 1;
  unsigned short port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    unsigned short p = FreePort();
    if (p == 0 || VEDIRProxyCreate(p, "127.0.0.1", target) != ZB_OK) continue;
    if (Accepts(p))
      port = p;
    else
      VEDIRProxyDelete(p);
  }
  if (port == 0) {
    fprintf(stderr, "proxy_host: no proxy could be started\n");
    VEDIRProxyInvalidate();
    return 1;
  }
  printf("%u\n", port);
  fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  VEDIRProxyInvalidate();
  return 0;
}
