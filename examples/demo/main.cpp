// dedovizer-demo: a camera web server built on the library the way a
// video-management host uses it. A synthetic camera feeds an HTTP and an
// HTTPS listener (page, MJPEG push, packet push, statistics, a WebSocket
// echo and the statistics pushed over a WebSocket), with the diagnostic
// server for the remote log (loopback, behind a secret kept in the state
// folder), optional TCP proxies and a send limit. Runs until Ctrl-C or
// SIGTERM.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "REZevu/ZBTime.h"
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

// Why the last call on this thread failed, in the library's words
// ("listen on 0.0.0.0:8080: Address already in use"); the result's text
// when it gave none.
std::string WhyFailed(int result) {
  const char* reason = ZBErrorReason();
  return *reason ? std::string(reason) : std::string(ZBErrorText(result));
}

// True for a reason that a listening socket could not be opened (the
// library's "listen on ..." texts), which another port may help.
bool IsListenFailure(const std::string& why) {
  return why.compare(0, 10, "listen on ") == 0;
}

enum class Listening { kYes, kNo, kFailed };

// The listeners' options from the command line.
IZBNETHTTPServer::ListenOptions ListenOptionsOf(const DemoOptions& options) {
  IZBNETHTTPServer::ListenOptions listen;
  listen.proxyProtocol = options.proxyProtocol;
  listen.reusePort = options.reusePort;
  return listen;
}

// Starts one listener and says on stderr what did not work: kFailed when the
// IPv4 port could not be opened (the demo then stops), kNo when an IPv6
// listener is missing (IPv4 goes on alone).
Listening StartListener(DemoServer& server, const DemoOptions& options, unsigned short port, int family,
                        bool ssl) {
  const bool v4 = family == ZB_AF_INET;
  int r = server.HTTPStartEx(nullptr, port, family, ssl, ssl ? static_cast<int>(options.tlsSessions) : 0,
                             ListenOptionsOf(options));
  if (r == ZB_OK) return Listening::kYes;
  // Nothing was left listening; the library says why.
  const std::string why = WhyFailed(r);
  if (v4) {
    std::fprintf(stderr, "%s: cannot listen on port %u: %s; %s\n", kProgram, port, why.c_str(),
                 !IsListenFailure(why) ? "check --cert and --key"
                 : ssl                 ? "choose another with --https-port"
                                       : "choose another with --http-port");
    return Listening::kFailed;
  }
  std::fprintf(stderr, "%s: no IPv6 listener on port %u (%s); IPv4 goes on\n", kProgram, port, why.c_str());
  return Listening::kNo;
}

// Starts one listener on the --bind address; false (said on stderr) when
// it cannot listen there.
bool StartBoundListener(DemoServer& server, const DemoOptions& options, unsigned short port, bool ssl) {
  ZBClearErrorReason();
  int r = server.HTTPStartEx(options.bind.c_str(), port, options.bindFamily, ssl,
                             ssl ? static_cast<int>(options.tlsSessions) : 0, ListenOptionsOf(options));
  if (r == ZB_OK) return true;
  const char* reason = ZBErrorReason();
  std::string why = reason && *reason  ? reason
                    : r == ZB_E_FAILED ? "the port is taken or the address is not this machine's"
                                       : ZBErrorText(r);
  std::fprintf(stderr, "%s: cannot listen on %s port %u: %s; choose another with --bind or --%s-port\n",
               kProgram, options.bind.c_str(), port, why.c_str(), ssl ? "https" : "http");
  return false;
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
  const std::string why = WhyFailed(r);
  if (IsListenFailure(why)) {
    problem = why + " (--diag-port N chooses another)";
    std::fprintf(stderr,
                 "%s: the diagnostic server cannot listen on port %u (%s); choose another with --diag-port\n",
                 kProgram, port, why.c_str());
  } else {
    problem = why;
    std::fprintf(stderr, "%s: the diagnostic server is not started (%s)\n", kProgram, why.c_str());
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
  if (!options.bind.empty()) {
    const bool v6 = options.bindFamily == ZB_AF_INET6;
    const std::string host = v6 ? "[" + options.bind + "]" : options.bind;
    std::printf("  Bound to %s only (--bind)\n", options.bind.c_str());
    if (options.httpPort) std::printf("  Open  http://%s:%u/\n", host.c_str(), options.httpPort);
    if (options.httpsPort) std::printf("  HTTPS https://%s:%u/\n", host.c_str(), options.httpsPort);
  } else {
    std::printf("  Bound to every interface, IPv4%s (--bind ADDRESS chooses one)\n",
                on.http6 || on.https6 ? " and IPv6" : "");
  }
  if (options.httpPort && options.bind.empty()) {
    std::printf("  Open  http://localhost:%u/\n", options.httpPort);
    for (const std::string& a : LocalAddresses())
      std::printf("        http://%s:%u/\n", a.c_str(), options.httpPort);
    if (on.http6) std::printf("        http://[::1]:%u/\n", options.httpPort);
  }
  if (options.httpsPort && options.bind.empty())
    std::printf("  HTTPS https://localhost:%u/%s\n", options.httpsPort, on.https6 ? "" : " (IPv4 only)");
  std::printf(
      "  Routes: /  /stream.mjpg  /stream.pkt  /api/stats  /ws (WebSocket echo)  /ws/stats (statistics "
      "pushed)\n");
  std::printf("  Request threads: %u\n", options.workers);
  std::printf("  WebSockets: up to %u at once (/ws and /ws/stats together)\n", options.maxWebSockets);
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
    if (options.bind.empty()) {
      std::printf("    curl --cacert %s https://localhost:%u/\n", tls->cert.c_str(), options.httpsPort);
    } else {
      // The certificate names localhost: curl is told where localhost is.
      const bool v6 = options.bindFamily == ZB_AF_INET6;
      std::printf("    curl --cacert %s --resolve localhost:%u:%s%s%s https://localhost:%u/\n",
                  tls->cert.c_str(), options.httpsPort, v6 ? "[" : "", options.bind.c_str(), v6 ? "]" : "",
                  options.httpsPort);
    }
  }
  std::printf("Press Ctrl-C to stop.\n");
  std::fflush(stdout);
}

// The graceful stop: /healthz answers 503 for the notice, so the
// balancer's checks take the process out while its listeners still take
// what the balancer sends meanwhile (closing them at once would lose the
// connections waiting in the kernel's accept queue); then the listeners
// close and what runs gets the drain's seconds. A second signal ends the
// wait at once.
void Drain(DemoServer& server, const DemoOptions& options) {
  server.SetDraining(true);
  std::printf(
      "%s: draining: /healthz answers 503 for %u ms, then what runs has %u s (a second signal stops "
      "at once).\n",
      kProgram, options.drainNoticeMs, options.drainSeconds);
  std::fflush(stdout);
  if (options.drainNoticeMs && WaitStopSignal(options.drainNoticeMs) != 0) return;
  const uint64_t span = options.drainSeconds * 1000ull;
  if (server.HTTPDrain(static_cast<unsigned int>(span)) != ZB_OK) return;
  // Streams end at the deadline; their sessions then wait a moment for the
  // clients' close.
  const uint64_t until = CZBTime::GetTimeMS() + span + 2000;
  while (server.HTTPSessions() > 0 && CZBTime::GetTimeMS() < until)
    if (WaitStopSignal(50) != 0) return;
}

// Reads the command line: -1 to go on, else the exit status (the options
// were wrong, or --help printed the usage).
int ReadOptions(int argc, char** argv, DemoOptions& options) {
  std::string error;
  if (!ParseDemoOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(DemoUsage(kProgram).c_str(), stdout);
    return 0;
  }
  return -1;
}

// Gives the library the HTTPS certificate: --cert and --key, else a
// self-signed pair in the state folder (tls, selfSigned). False (said on
// stderr) when neither can be had; true without HTTPS.
bool SetUpCertificate(const DemoOptions& options, SelfSignedFiles& tls, bool& selfSigned) {
  selfSigned = false;
  if (!options.httpsPort) return true;
  std::string error;
  if (options.cert.empty()) {
    if (!EnsureSelfSigned(DemoStateFolder(), tls, error)) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      return false;
    }
    selfSigned = true;
    DEDOVIzerSetSSLFiles(tls.cert.c_str(), tls.key.c_str());
    return true;
  }
  if (!CheckCertificatePair(options.cert, options.key, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return false;
  }
  DEDOVIzerSetSSLFiles(options.cert.c_str(), options.key.c_str());
  return true;
}

// Starts the --proxy rules; the number that run (the others said on stderr).
size_t StartProxies(const DemoOptions& options) {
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
  return proxies;
}

// Opens the HTTP and HTTPS listeners: on the --bind address, else IPv4 and
// IPv6 on every interface (on says which IPv6 ones run). False when a
// listener the demo needs cannot be opened.
bool StartListeners(DemoServer& server, const DemoOptions& options, Listeners& on) {
  if (!options.bind.empty())
    return (!options.httpPort || StartBoundListener(server, options, options.httpPort, false)) &&
           (!options.httpsPort || StartBoundListener(server, options, options.httpsPort, true));
  Listening v6 = Listening::kNo;
  if (options.httpPort) {
    if (StartListener(server, options, options.httpPort, ZB_AF_INET, false) != Listening::kYes ||
        (v6 = StartListener(server, options, options.httpPort, ZB_AF_INET6, false)) == Listening::kFailed)
      return false;
    on.http6 = v6 == Listening::kYes;
  }
  if (options.httpsPort) {
    if (StartListener(server, options, options.httpsPort, ZB_AF_INET, true) != Listening::kYes ||
        (v6 = StartListener(server, options, options.httpsPort, ZB_AF_INET6, true)) == Listening::kFailed)
      return false;
    on.https6 = v6 == Listening::kYes;
  }
  return true;
}

// Serves until Ctrl-C or SIGTERM, says which one ended it and returns it.
int RunUntilStopped() {
  int sig = WaitStopSignal(-1);
  std::printf("%s: %s, stopping.\n", kProgram, sig == SIGINT ? "interrupted" : "terminated");
  std::fflush(stdout);
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  DemoOptions options;
  const int exitStatus = ReadOptions(argc, argv, options);
  if (exitStatus >= 0) return exitStatus;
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
  if (!SetUpCertificate(options, tls, selfSigned)) return 1;

  // The library's limits are in units of 1024 bit/s; "no limit" is the top.
  DEDOVIzerOpen(1);
  unsigned int limit = options.limitKbits ? options.limitKbits : 4194303u;
  VEDIRSetBandWidthTotal(limit);
  VEDIRSetBandWidthPlay(limit);

  int status = 0;
  {
    CNETBitRate sendMeter;
    StreamHub hub(options.maxViewers, sendMeter);
    WebSocketHub sockets(options.maxWebSockets, sendMeter);
    Camera camera(options.width, options.height, options.fps);

    VEDIRProxyInitialize();
    const size_t proxies = StartProxies(options);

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
    server.SetBodyLimit(options.maxBody);
    sockets.SetStatsSource([&server] { return server.GetStatsJSON(); });

    bool ok = hub.Start() && camera.Start([&hub](CPacket* frame) { hub.OnFrame(frame); });
    if (!ok) std::fprintf(stderr, "%s: cannot start the camera\n", kProgram);
    ok = ok && server.Create(4, 0, 30) == ZB_OK;
    Listeners on;
    ok = ok && StartListeners(server, options, on);
    DiagSecret secret;
    const bool diag = ok && options.diagPort && StartDiagnostics(options.diagPort, secret, on.diagProblem);
    if (diag) on.diag = &secret;

    if (ok) {
      PrintBanner(options, web, selfSigned ? &tls : nullptr, on);
      if (RunUntilStopped() == SIGTERM) Drain(server, options);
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
