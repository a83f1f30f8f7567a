// dedovizer-demo: a camera web server built on the library the way a
// video-management host uses it. A synthetic camera feeds an HTTP and an
// HTTPS listener (page, MJPEG push, packet push, statistics, WebSocket echo),
// with the diagnostic server for the remote log (loopback, behind a secret
// kept in the state folder), optional TCP proxies and a send limit. Runs
// until Ctrl-C or SIGTERM.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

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
#include "WebSocketEcho.h"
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

// Starts one listener and reports how it went: false when the IPv4 port
// could not be opened (the address of the program's own choice).
bool StartListener(DemoServer& server, unsigned short port, int family, bool ssl) {
  const bool v4 = family == ZB_AF_INET;
  int r = server.HTTPStart(port, family, ssl, 64);
  if (r == ZB_OK) return true;
  if (r != ZB_E_FAILED) {
    std::fprintf(stderr, "%s: cannot start the %s listener on port %u (error %d)\n", kProgram,
                 v4 ? "IPv4" : "IPv6", port, r);
    return !v4;
  }
  // The port could not be opened; nothing was left listening.
  if (v4) {
    std::fprintf(stderr,
                 "%s: cannot listen on port %u (in use, or not allowed); choose another with --%s-port\n",
                 kProgram, port, ssl ? "https" : "http");
    return false;
  }
  std::fprintf(stderr, "%s: no IPv6 listener on port %u (IPv6 off?); IPv4 goes on\n", kProgram, port);
  return true;
}

// Starts the diagnostic server on loopback with the demo's credentials;
// false, said on stderr, when it does not run (the demo goes on without).
bool StartDiagnostics(unsigned short port, DiagSecret& secret) {
  std::string error;
  if (!EnsureDiagSecret(DemoStateFolder(), secret, error)) {
    std::fprintf(stderr, "%s: the diagnostic server is not started: %s\n", kProgram, error.c_str());
    return false;
  }
  const std::string uri =
      "http://" + secret.user + ":" + secret.password + "@" DEMO_DIAG_HOST ":" + std::to_string(port) + "/";
  int r = ZBNETSStart(uri.c_str());
  if (r == ZB_OK) return true;
  if (r == ZB_E_FAILED)
    std::fprintf(
        stderr,
        "%s: the diagnostic server cannot listen on port %u (in use?); choose another with --diag-port\n",
        kProgram, port);
  else
    std::fprintf(stderr, "%s: the diagnostic server is not started (error %d)\n", kProgram, r);
  return false;
}

void PrintBanner(const DemoOptions& options, const WebFolder& web, const SelfSignedFiles* tls,
                 const DiagSecret* diag) {
  std::printf("%s is running.\n", kProgram);
  if (options.httpPort) {
    std::printf("  Open  http://localhost:%u/\n", options.httpPort);
    for (const std::string& a : LocalAddresses())
      std::printf("        http://%s:%u/\n", a.c_str(), options.httpPort);
  }
  if (options.httpsPort) std::printf("  HTTPS https://localhost:%u/\n", options.httpsPort);
  std::printf("  Routes: /  /stream.mjpg  /stream.pkt  /api/stats  /ws (WebSocket echo)\n");
  if (diag) {
    // The credentials stay in their file: nothing here puts them on a
    // command line.
    std::string logcat = ProgramFolder() + "/dedovizer-logcat";
    if (::access(logcat.c_str(), X_OK) != 0) logcat = "dedovizer-logcat";
    std::printf("  Log:   %s --netrc %s http://%s:%u/getlog\n", logcat.c_str(), diag->file.c_str(),
                DEMO_DIAG_HOST, options.diagPort);
    std::printf("    (credentials %s in %s, mode 0600; curl -N --netrc-file takes it too)\n",
                diag->created ? "made now" : "kept", diag->file.c_str());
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
    WebSocketEcho echo(32, sendMeter);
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
    parts.echo = &echo;
    parts.camera = &camera;
    parts.sendMeter = &sendMeter;
    parts.limitKbits = options.limitKbits;
    parts.proxies = proxies;
    DemoServer server(parts);

    bool ok = hub.Start() && camera.Start([&hub](CPacket* frame) { hub.OnFrame(frame); });
    if (!ok) std::fprintf(stderr, "%s: cannot start the camera\n", kProgram);
    ok = ok && server.Create(4, 0, 30) == ZB_OK;
    if (ok && options.httpPort)
      ok = StartListener(server, options.httpPort, ZB_AF_INET, false) &&
           StartListener(server, options.httpPort, ZB_AF_INET6, false);
    if (ok && options.httpsPort)
      ok = StartListener(server, options.httpsPort, ZB_AF_INET, true) &&
           StartListener(server, options.httpsPort, ZB_AF_INET6, true);
    DiagSecret secret;
    const bool diag = ok && options.diagPort && StartDiagnostics(options.diagPort, secret);

    if (ok) {
      PrintBanner(options, web, selfSigned ? &tls : nullptr, diag ? &secret : nullptr);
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
    echo.Stop();
    if (diag) ZBNETSStop();
    VEDIRProxyInvalidate();
  }
  DEDOVIzerClose();
  CPacket::PoolFlush();
  return status;
}
