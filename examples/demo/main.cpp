// dedovizer-demo: a camera web server built on the library the way a
// video-management host uses it. A synthetic camera feeds an HTTP and an
// HTTPS listener (page, MJPEG push, packet push, statistics, a WebSocket
// echo and the statistics pushed over a WebSocket), with the diagnostic
// server for the remote log (loopback, behind a secret kept in the state
// folder), optional TCP proxies and a send limit. Runs until Ctrl-C or
// SIGTERM.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/StopSignal.h"
#include "CNETBitRate.h"
#include "Camera.h"
#include "DEDovIzerSSL.h"
#include "DemoOptions.h"
#include "DemoServer.h"
#include "DiagSecret.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocketAddress.h"
#include "SelfSigned.h"
#include "StreamHub.h"
#include "VEDIRBandwidth.h"
#include "VEDIRProxy.h"
#include "WebFolder.h"
#include "WebSocketHub.h"
#include "ZBNETServer.h"

#ifndef DEMO_WEB_DEFAULT
#define DEMO_WEB_DEFAULT ""
#endif

namespace {

const char* kProgram = "dedovizer-demo";

std::string ProgramFolder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// --web, else web/ next to the program or share/dedovizer-demo/web beside
// its bin/ (an installed copy), else the source tree's folder named at build
// time.
bool FindWebFolder(const std::string& option, WebFolder& web) {
  if (!option.empty()) return web.Open(option);
  std::string here = ProgramFolder();
  if (!here.empty() && (web.Open(here + "/web") || web.Open(here + "/../share/dedovizer-demo/web")))
    return true;
  return web.Open(DEMO_WEB_DEFAULT);
}

// Non-loopback IPv4 addresses of the machine, for the start message.
std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK)) continue;
    CZBSocketAddress address;
    char text[ZB_ADDRSTRLEN];
    if (address.SetAddress(it->ifa_addr, sizeof(struct sockaddr_in)))
      out.push_back(address.ToString(text, false));
  }
  ::freeifaddrs(list);
  return out;
}

// Why a TCP port cannot be listened on now, found by binding it for a
// moment (on loopback or on every address, as the listener would); "" when
// it can be.
std::string WhyNoListen(unsigned short port, int family, bool loopback) {
  const bool v4 = family == ZB_AF_INET;
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int r;
  if (v4) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    r = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    r = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  }
  const int error = r == 0 ? 0 : errno;
  ::close(fd);
  if (error == 0) return std::string();
  return error == EADDRINUSE ? std::string("in use by another program") : std::string(std::strerror(error));
}

enum class Listening { kYes, kNo, kFailed };

// Starts one listener and says on stderr what did not work: kFailed when the
// IPv4 port could not be opened (the demo then stops), kNo when an IPv6
// listener is missing (IPv4 goes on alone).
Listening StartListener(DemoServer& server, unsigned short port, int family, bool ssl,
                        unsigned int tlsSessions) {
  const bool v4 = family == ZB_AF_INET;
  int r = server.HTTPStart(port, family, ssl, static_cast<int>(tlsSessions));
  if (r == ZB_OK) return Listening::kYes;
  if (r != ZB_E_FAILED) {
    std::fprintf(stderr, "%s: cannot start the %s listener on port %u (error %d)\n", kProgram,
                 v4 ? "IPv4" : "IPv6", port, r);
    return v4 ? Listening::kFailed : Listening::kNo;
  }
  // The port could not be opened; nothing was left listening.
  std::string why = WhyNoListen(port, family, false);
  if (why.empty()) why = "not allowed, or taken meanwhile";
  if (v4) {
    std::fprintf(stderr, "%s: cannot listen on port %u: %s; choose another with --%s-port\n", kProgram, port,
                 why.c_str(), ssl ? "https" : "http");
    return Listening::kFailed;
  }
  std::fprintf(stderr, "%s: no IPv6 listener on port %u (%s); IPv4 goes on\n", kProgram, port, why.c_str());
  return Listening::kNo;
}

// Starts the diagnostic server on loopback with the demo's credentials.
// False when it does not run, with the reason in problem (also said on
// stderr); the demo goes on without it.
bool StartDiagnostics(unsigned short port, DiagSecret& secret, std::string& problem) {
  std::string error;
  if (!EnsureDiagSecret(DemoStateFolder(), secret, error)) {
    problem = error;
    std::fprintf(stderr, "%s: the diagnostic server is not started: %s\n", kProgram, error.c_str());
    return false;
  }
  const std::string uri =
      "http://" + secret.user + ":" + secret.password + "@" DEMO_DIAG_HOST ":" + std::to_string(port) + "/";
  int r = ZBNETSStart(uri.c_str());
  if (r == ZB_OK) return true;
  if (r == ZB_E_FAILED) {
    std::string why = WhyNoListen(port, ZB_AF_INET, true);
    problem = "port " + std::to_string(port) + (why.empty() ? " could not be opened" : " is " + why) +
              " (--diag-port N chooses another)";
    std::fprintf(stderr,
                 "%s: the diagnostic server cannot listen on port %u (%s); choose another with --diag-port\n",
                 kProgram, port, why.empty() ? "no listener could be opened" : why.c_str());
  } else {
    problem = "error " + std::to_string(r);
    std::fprintf(stderr, "%s: the diagnostic server is not started (error %d)\n", kProgram, r);
  }
  return false;
}

// What is listening, for the banner.
struct Listeners {
  bool http6 = false;
  bool https6 = false;
  const DiagSecret* diag = nullptr;  // null: no diagnostic server
  std::string diagProblem;           // why not, when it was asked for
};

void PrintBanner(const DemoOptions& options, const WebFolder& web, const SelfSignedFiles* tls,
                 const Listeners& on) {
  std::printf("%s is running.\n", kProgram);
  if (options.httpPort) {
    std::printf("  Open  http://localhost:%u/\n", options.httpPort);
    for (const std::string& a : LocalAddresses())
      std::printf("        http://%s:%u/\n", a.c_str(), options.httpPort);
    if (on.http6) std::printf("        http://[::1]:%u/\n", options.httpPort);
  }
  if (options.httpsPort)
    std::printf("  HTTPS https://localhost:%u/%s\n", options.httpsPort, on.https6 ? "" : " (IPv4 only)");
  std::printf(
      "  Routes: /  /stream.mjpg  /stream.pkt  /api/stats  /ws (WebSocket echo)  /ws/stats (statistics "
      "pushed)\n");
  std::printf("  Request threads: %u\n", options.workers);
  if (on.diag) {
    // The credentials stay in their file: nothing here puts them on a
    // command line.
    std::string logcat = ProgramFolder() + "/dedovizer-logcat";
    if (::access(logcat.c_str(), X_OK) != 0) logcat = "dedovizer-logcat";
    std::printf("  Log:   %s --netrc %s http://%s:%u/getlog\n", logcat.c_str(), on.diag->file.c_str(),
                DEMO_DIAG_HOST, options.diagPort);
    std::printf("    (credentials %s in %s, mode 0600; curl -N --netrc-file takes it too)\n",
                on.diag->created ? "made now" : "kept", on.diag->file.c_str());
  } else if (options.diagPort) {
    std::printf("  Log:   none, the diagnostic server is not running: %s\n", on.diagProblem.c_str());
  }
  for (const ProxyRule& p : options.proxies) {
    bool v6 = p.host.find(':') != std::string::npos;
    std::printf("  Proxy: port %u -> %s%s%s:%u\n", p.local, v6 ? "[" : "", p.host.c_str(), v6 ? "]" : "",
                p.port);
  }
  if (options.limitKbits) std::printf("  Send limit: %u x 1024 bit/s\n", options.limitKbits);
  std::printf("  Web folder: %s\n", web.GetRoot().c_str());
  if (tls) {
    std::printf("  HTTPS certificate: self-signed for localhost, %s %s\n",
                tls->created ? "made now in" : "from", tls->dir.c_str());
    std::printf("    (folder readable only by you; key %s mode 0600). Browsers warn about it;\n",
                tls->key.c_str());
    std::printf("    curl --cacert %s https://localhost:%u/\n", tls->cert.c_str(), options.httpsPort);
  }
  std::printf("Press Ctrl-C to stop.\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  DemoOptions options;
  std::string error;
  if (!ParseDemoOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(DemoUsage(kProgram).c_str(), stdout);
    return 0;
  }
  BlockStopSignals();
  if (options.verbose) ZBDBGEnableStderr(1);

  WebFolder web;
  if (!FindWebFolder(options.web, web)) {
    std::fprintf(stderr, "%s: no web folder at '%s'; give one with --web DIR\n", kProgram,
                 options.web.empty() ? DEMO_WEB_DEFAULT : options.web.c_str());
    return 1;
  }

  SelfSignedFiles tls;
  bool selfSigned = false;
  if (options.httpsPort) {
    if (options.cert.empty()) {
      if (!EnsureSelfSigned(DemoStateFolder(), tls, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
      }
      selfSigned = true;
      DEDOVIzerSetSSLFiles(tls.cert.c_str(), tls.key.c_str());
    } else {
      if (!CheckCertificatePair(options.cert, options.key, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
      }
      DEDOVIzerSetSSLFiles(options.cert.c_str(), options.key.c_str());
    }
  }

  // The library's limits are in units of 1024 bit/s; "no limit" is the top.
  DEDOVIzerOpen(1);
  unsigned int limit = options.limitKbits ? options.limitKbits : 4194303u;
  VEDIRSetBandWidthTotal(limit);
  VEDIRSetBandWidthPlay(limit);

  int status = 0;
  {
    CNETBitRate sendMeter;
    StreamHub hub(options.maxViewers, sendMeter);
    WebSocketHub sockets(32, sendMeter);
    Camera camera(options.width, options.height, options.fps);

    VEDIRProxyInitialize();
    size_t proxies = 0;
    for (const ProxyRule& p : options.proxies) {
      int r = VEDIRProxyCreate(p.local, p.host.c_str(), p.port);
      if (r == ZB_OK)
        ++proxies;
      else
        std::fprintf(stderr, "%s: proxy %u -> %s:%u not started (%s)\n", kProgram, p.local, p.host.c_str(),
                     p.port,
                     r == ZB_E_PROXY_EXISTS  ? "port given twice"
                     : r == ZB_E_BAD_ADDRESS ? "bad address"
                                             : "error");
    }

    DemoServerParts parts;
    parts.web = &web;
    parts.hub = &hub;
    parts.sockets = &sockets;
    parts.camera = &camera;
    parts.sendMeter = &sendMeter;
    parts.limitKbits = options.limitKbits;
    parts.proxies = proxies;
    parts.workers = options.workers;
    DemoServer server(parts);
    sockets.SetStatsSource([&server] { return server.GetStatsJSON(); });

    bool ok = hub.Start() && camera.Start([&hub](CPacket* frame) { hub.OnFrame(frame); });
    if (!ok) std::fprintf(stderr, "%s: cannot start the camera\n", kProgram);
    ok = ok && server.Create(4, 0, 30) == ZB_OK;
    Listeners on;
    Listening v6 = Listening::kNo;
    if (ok && options.httpPort) {
      ok = StartListener(server, options.httpPort, ZB_AF_INET, false, 0) == Listening::kYes &&
           (v6 = StartListener(server, options.httpPort, ZB_AF_INET6, false, 0)) != Listening::kFailed;
      on.http6 = v6 == Listening::kYes;
    }
    if (ok && options.httpsPort) {
      ok = StartListener(server, options.httpsPort, ZB_AF_INET, true, options.tlsSessions) ==
               Listening::kYes &&
           (v6 = StartListener(server, options.httpsPort, ZB_AF_INET6, true, options.tlsSessions)) !=
               Listening::kFailed;
      on.https6 = v6 == Listening::kYes;
    }
    DiagSecret secret;
    const bool diag = ok && options.diagPort && StartDiagnostics(options.diagPort, secret, on.diagProblem);
    if (diag) on.diag = &secret;

    if (ok) {
      PrintBanner(options, web, selfSigned ? &tls : nullptr, on);
      int sig = WaitStopSignal(-1);
      std::printf("%s: %s, stopping.\n", kProgram, sig == SIGINT ? "interrupted" : "terminated");
      std::fflush(stdout);
    } else {
      status = 1;
    }

    // New requests end first, then the streams, then the rest.
    camera.Stop();
    server.Delete();
    hub.Stop();
    sockets.Stop();
    if (diag) ZBNETSStop();
    VEDIRProxyInvalidate();
  }
  DEDOVIzerClose();
  CPacket::PoolFlush();
  return status;
}
