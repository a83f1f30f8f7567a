// dedovizer-demo: a camera web server built on the library the way a
// video-management host uses it. A synthetic camera feeds an HTTP and an
// HTTPS listener (page, MJPEG push, packet push, statistics, WebSocket echo),
// with the diagnostic server for the remote log, optional TCP proxies and a
// send limit. Runs until Ctrl-C or SIGTERM.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../common/StopSignal.h"
#include "CNETBitRate.h"
#include "Camera.h"
#include "DEDovIzerSSL.h"
#include "DemoOptions.h"
#include "DemoServer.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBDebug.h"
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

// Collects the listeners' "Listen OK." / "Listen Fail." debug lines so the
// program can say whether its ports opened.
class ListenWatch {
 public:
  ListenWatch() { ZBDBGAttachStream(this, &ListenWatch::Stream); }
  ~ListenWatch() { ZBDBGDetachStream(this, &ListenWatch::Stream); }
  ListenWatch(const ListenWatch&) = delete;
  ListenWatch& operator=(const ListenWatch&) = delete;

  // Waits up to ms for the line of prefix ("INETHTTPServer(IPv4:8080)");
  // 1 opened, 0 failed, -1 nothing heard.
  int Wait(const std::string& prefix, int ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    int result = -1;
    m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const std::string& line : m_lines) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        result = line.find("Listen OK.") != std::string::npos ? 1 : 0;
        return true;
      }
      return false;
    });
    return result;
  }

 private:
  static int Stream(void* context, void*, int type, const char* text, int* length) {
    if (type != ZB_DBG_TYPE_TEXT || !text) return 0;
    std::string line(text, length ? static_cast<size_t>(*length) : std::strlen(text));
    if (line.find("---->Listen ") == std::string::npos) return 0;
    auto* self = static_cast<ListenWatch*>(context);
    {
      std::lock_guard<std::mutex> guard(self->m_lock);
      self->m_lines.push_back(line);
    }
    self->m_cv.notify_all();
    return 0;
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
};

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
bool StartListener(DemoServer& server, ListenWatch& watch, unsigned short port, int family, bool ssl) {
  const char* fam = family == ZB_AF_INET6 ? "IPv6" : "IPv4";
  if (server.HTTPStart(port, family, ssl, 64) != ZB_OK) {
    std::fprintf(stderr, "%s: cannot start the %s listener on port %u\n", kProgram, fam, port);
    return family != ZB_AF_INET;
  }
  int opened = watch.Wait("INETHTTPServer(" + std::string(fam) + ":" + std::to_string(port) + ")", 3000);
  if (opened == 1) return true;
  if (family == ZB_AF_INET) {
    std::fprintf(stderr, "%s: cannot listen on port %u (in use?); choose another with --%s-port\n", kProgram,
                 port, ssl ? "https" : "http");
    server.HTTPStop(port, family);
    return false;
  }
  std::fprintf(stderr, "%s: no IPv6 listener on port %u (IPv6 off?); IPv4 goes on\n", kProgram, port);
  server.HTTPStop(port, family);
  return true;
}

void PrintBanner(const DemoOptions& options, const WebFolder& web, const SelfSignedFiles* tls) {
  std::printf("%s is running.\n", kProgram);
  if (options.httpPort) {
    std::printf("  Open  http://localhost:%u/\n", options.httpPort);
    for (const std::string& a : LocalAddresses())
      std::printf("        http://%s:%u/\n", a.c_str(), options.httpPort);
  }
  if (options.httpsPort) std::printf("  HTTPS https://localhost:%u/\n", options.httpsPort);
  std::printf("  Routes: /  /stream.mjpg  /stream.pkt  /api/stats  /ws (WebSocket echo)\n");
  if (options.diagPort) {
    std::string logcat = ProgramFolder() + "/dedovizer-logcat";
    if (::access(logcat.c_str(), X_OK) != 0) logcat = "dedovizer-logcat";
    std::printf("  Log:   %s http://127.0.0.1:%u/getlog\n", logcat.c_str(), options.diagPort);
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
    ListenWatch watch;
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
      ok = StartListener(server, watch, options.httpPort, ZB_AF_INET, false) &&
           StartListener(server, watch, options.httpPort, ZB_AF_INET6, false);
    if (ok && options.httpsPort)
      ok = StartListener(server, watch, options.httpsPort, ZB_AF_INET, true) &&
           StartListener(server, watch, options.httpsPort, ZB_AF_INET6, true);
    bool diag = false;
    if (ok && options.diagPort) {
      std::string uri = "http://127.0.0.1:" + std::to_string(options.diagPort) + "/";
      diag = ZBNETSStart(uri.c_str()) == ZB_OK;
      if (!diag || watch.Wait("VEDIRServer(IPv4:" + std::to_string(options.diagPort) + ")", 3000) != 1)
        std::fprintf(stderr, "%s: the diagnostic server is not listening on port %u\n", kProgram,
                     options.diagPort);
    }

    if (ok) {
      PrintBanner(options, web, selfSigned ? &tls : nullptr);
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
