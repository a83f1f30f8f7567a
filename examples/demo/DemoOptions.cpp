/*
 * Turns the demo host's command line into a DemoOptions, reporting the first problem as one line
 * of error text. ParseDemoOptions walks the arguments once, fetches each value from the same or
 * the following argument, and passes it to small parsers that check the full text and the range
 * before storing anything. Rules that involve two options are checked after the walk, so the order
 * of options doesn't matter. A failed parse can leave options partly filled, so its contents count
 * only when the result is true. DemoUsage holds the matching help text.
 */
#include "DemoOptions.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Accepts plain decimal digits within min..max, both ends included, and writes value only on
// success.
bool ParseNumber(const std::string& text, unsigned long min, unsigned long max, unsigned long& value) {
  // strtoul itself would skip leading spaces and take a sign, turning "-1" into a huge number, so
  // the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoul sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // The end check refuses trailing text such as "80x"; errno catches numbers too large for
  // unsigned long, which come back as ULONG_MAX and would pass a range reaching that far.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  value = v;
  return true;
}

// The 65535 ceiling is what makes the narrowing cast lossless. On failure port keeps its earlier
// value.
bool ParsePort(const std::string& text, bool allowZero, unsigned short& port) {
  unsigned long v;
  if (!ParseNumber(text, allowZero ? 0 : 1, 65535, v)) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

}  // namespace

// Takes numeric addresses only; no name is looked up. address receives the text without brackets,
// so "[::1]" is stored as "::1", and both outputs stay untouched on failure.
bool ParseBindAddress(const std::string& text, std::string& address, int& family) {
  std::string bare = text;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // Room for the larger, IPv6 form. The bytes are thrown away, as inet_pton serves only as a
  // syntax check here.
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, bare.c_str(), bytes) == 1) {
    family = 2;
  } else if (::inet_pton(AF_INET6, bare.c_str(), bytes) == 1) {
    // This is not the value Linux gives AF_INET6, so family can't go straight into a socket call
    // there.
    family = 23;
  } else {
    return false;
  }
  address = bare;
  return true;
}

// Splits at the first and last colon, which leaves the colons of an IPv6 host in the middle. In
// "8080:[::1]:80" they are at 4 and 10, so the host part is the 5 characters "[::1]", stored as
// "::1". The host is not resolved here.
bool ParseProxyRule(const std::string& text, ProxyRule& rule) {
  size_t first = text.find(':');
  size_t last = text.rfind(':');
  // No colon, or just one as in "8080:80", means a part is missing.
  if (first == std::string::npos || last == first) return false;
  std::string host = text.substr(first + 1, last - first - 1);
  if (!host.empty() && host.front() == '[') {
    // Under three characters there is nothing between the brackets.
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 literal needs its brackets
  }
  if (host.empty()) return false;
  // Filled on the side so that a bad port leaves the caller's rule unchanged.
  ProxyRule r;
  if (!ParsePort(text.substr(0, first), false, r.local) || !ParsePort(text.substr(last + 1), false, r.port))
    return false;
  r.host = host;
  rule = r;
  return true;
}

// A repeated option overrides the earlier one, except --proxy, which adds a rule each time.
bool ParseDemoOptions(int argc, char** argv, DemoOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    size_t eq = arg.find('=');
    // Only long options may carry "=value". The split is at the first '=', so a path containing
    // another '=' stays whole.
    bool inlineValue = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inlineValue) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Yields the inline value if there is one, else consumes the next argument by advancing the
    // loop's own i. That argument is taken as it is, even if it looks like an option.
    auto next = [&](std::string& out) {
      if (inlineValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Returns false so a branch can report and leave in one statement.
    auto bad = [&](const std::string& what) {
      error = "invalid " + arg + " value '" + what + "'";
      return false;
    };
    unsigned long n;
    if (arg == "-h" || arg == "--help") {
      // Only noted: parsing goes on, so a later mistake still makes the call fail.
      options.help = true;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--http-port" || arg == "--https-port" || arg == "--diag-port") {
      if (!next(value)) return false;
      unsigned short& port = arg == "--http-port"    ? options.httpPort
                             : arg == "--https-port" ? options.httpsPort
                                                     : options.diagPort;
      // Zero is allowed because it turns the listener off.
      if (!ParsePort(value, true, port)) return bad(value);
    } else if (arg == "--bind") {
      if (!next(value)) return false;
      if (!ParseBindAddress(value, options.bind, options.bindFamily)) {
        error = "invalid --bind value '" + value + "': give a numeric IPv4 or IPv6 address of this machine";
        return false;
      }
    } else if (arg == "--cert") {
      if (!next(options.cert)) return false;
    } else if (arg == "--key") {
      if (!next(options.key)) return false;
    } else if (arg == "--web") {
      if (!next(options.web)) return false;
    } else if (arg == "--proxy") {
      ProxyRule rule;
      if (!next(value)) return false;
      if (!ParseProxyRule(value, rule)) return bad(value);
      options.proxies.push_back(rule);
    } else if (arg == "--limit") {
      // The library takes limits in units of 1024 bit/s below 2^22.
      if (!next(value)) return false;
      if (!ParseNumber(value, 0, 4194303, n)) return bad(value);
      options.limitKbits = static_cast<unsigned int>(n);
    } else if (arg == "--fps") {
      if (!next(value)) return false;
      if (!ParseNumber(value, 1, 60, n)) return bad(value);
      options.fps = static_cast<int>(n);
    } else if (arg == "--size") {
      if (!next(value)) return false;
      size_t x = value.find('x');
      unsigned long w, h;
      // For "640x360" x is 3, giving "640" and "360". A second 'x' fails as trailing text, and
      // neither dimension is stored unless both are in range.
      if (x == std::string::npos || !ParseNumber(value.substr(0, x), 160, 3840, w) ||
          !ParseNumber(value.substr(x + 1), 120, 2160, h))
        return bad(value);
      options.width = static_cast<int>(w);
      options.height = static_cast<int>(h);
    } else if (arg == "--max-viewers") {
      if (!next(value)) return false;
      if (!ParseNumber(value, 1, 10000, n)) return bad(value);
      options.maxViewers = static_cast<unsigned int>(n);
    } else if (arg == "--ws-max") {
      if (!next(value)) return false;
      if (!ParseNumber(value, 1, 10000, n)) return bad(value);
      options.maxWebSockets = static_cast<unsigned int>(n);
    } else if (arg == "--max-body") {
      if (!next(value)) return false;
      // No upper limit beyond the type's own; larger numbers fail through errno.
      if (!ParseNumber(value, 0, ULONG_MAX, n)) return bad(value);
      options.maxBody = n;
    } else if (arg == "--tls-sessions") {
      if (!next(value)) return false;
      if (!ParseNumber(value, 1, 100000, n)) return bad(value);
      options.tlsSessions = static_cast<unsigned int>(n);
    } else if (arg == "--proxy-protocol") {
      options.proxyProtocol = true;
    } else if (arg == "--reuse-port") {
      options.reusePort = true;
    } else if (arg == "--drain-notice") {
      if (!next(value)) return false;
      if (!ParseNumber(value, 0, 600000, n)) return bad(value);
      options.drainNoticeMs = static_cast<unsigned int>(n);
    } else if (arg == "--drain-seconds") {
      if (!next(value)) return false;
      if (!ParseNumber(value, 0, 3600, n)) return bad(value);
      options.drainSeconds = static_cast<unsigned int>(n);
    } else if (arg == "--workers") {
      if (!next(value)) return false;
      if (!ParseNumber(value, 1, 64, n)) return bad(value);
      options.workers = static_cast<unsigned int>(n);
    } else {
      error = "unknown option " + arg + " (see --help)";
      return false;
    }
  }
  // True when exactly one of the two is set; an empty value counts as not given.
  if (options.cert.empty() != options.key.empty()) {
    error = "--cert and --key go together";
    return false;
  }
  // Help is exempt, since nothing will listen then. The diagnostic port doesn't count as a
  // listener here.
  if (!options.help && options.httpPort == 0 && options.httpsPort == 0) {
    error = "--http-port and --https-port are both 0: nothing would listen";
    return false;
  }
  return true;
}

// program must not be null, as it is appended as a C string. Defaults and ranges below are literal
// text, so a changed limit in ParseDemoOptions or a changed default must be repeated here by hand.
std::string DemoUsage(const char* program) {
  std::string text = "Usage: ";
  text += program;
  text +=
      " [options]\n"
      "A camera web server: a synthetic live camera served over HTTP, HTTPS and WebSocket.\n"
      "\n"
      "Options (defaults in brackets):\n"
      "  --http-port N        HTTP listener, IPv4 and IPv6; 0 turns it off [8080]\n"
      "  --https-port N       HTTPS listener, IPv4 and IPv6; 0 turns it off [8443]\n"
      "  --bind ADDRESS       the HTTP and HTTPS listeners on this local address only, IPv4\n"
      "                       (127.0.0.1) or IPv6 (::1) [every interface, IPv4 and IPv6]\n"
      "  --diag-port N        diagnostic server and remote log on 127.0.0.1 port N, with a secret\n"
      "                       kept in the state folder's diag.netrc; 0 turns it off [8001]\n"
      "  --cert FILE          HTTPS certificate chain (PEM), with --key [a self-signed one made in\n"
      "                       the state folder: $XDG_STATE_HOME/dedovizer-demo or\n"
      "                       ~/.local/state/dedovizer-demo]\n"
      "  --key FILE           private key of --cert (PEM)\n"
      "  --web DIR            folder of the web page [web/ next to the program, or\n"
      "                       ../share/dedovizer-demo/web from it, else the source tree's]\n"
      "  --proxy L:HOST:PORT  forward local TCP port L to HOST:PORT; repeatable [none]\n"
      "  --limit KBITS        total send limit in units of 1024 bit/s; 0 is no limit [0]\n"
      "  --fps N              camera frame rate, 1..60 [25]\n"
      "  --size WxH           camera picture size [640x360]\n"
      "  --max-viewers N      most stream viewers at once [200]\n"
      "  --ws-max N           most WebSocket connections at once, /ws and /ws/stats\n"
      "                       together; beyond it an upgrade gets 503. Each is pinged\n"
      "                       after 30 s without a byte from it and closed after 60 s [32]\n"
      "  --max-body BYTES     largest request body; a longer one is answered 413 before it is\n"
      "                       read; 0 is no limit [33554432, 32 MiB]\n"
      "  --workers N          request threads of the server, 1..64; with more than one,\n"
      "                       requests of different connections are served at once [1]\n"
      "  --tls-sessions N     live HTTPS connections per listener; at the limit an idle or\n"
      "                       unfinished one makes room for a new one, and a new one is\n"
      "                       refused at once when all are busy (streams, requests) [64]\n"
      "  --proxy-protocol     every connection starts with a PROXY header (v1 or v2) from the\n"
      "                       load balancer in front; the client's address is its [off]\n"
      "  --reuse-port         share the listening ports with other processes (SO_REUSEPORT) [off]\n"
      "  --drain-notice MS    on SIGTERM, /healthz answers 503 this long before the listeners\n"
      "                       close, so a balancer's checks stop sending new clients [1000]\n"
      "  --drain-seconds N    then answers and streams get N seconds to finish; a second\n"
      "                       signal stops at once [5]\n"
      "  -v, --verbose        copy the library's debug output to stderr [off]\n"
      "  -h, --help           this text\n"
      "\n"
      "Routes: /  /stream.mjpg  /stream.pkt  /api/stats  /healthz  /ws  /ws/stats\n"
      "Ctrl-C stops it; SIGTERM drains first (--drain-notice, --drain-seconds), a second\n"
      "signal stops at once.\n";
  return text;
}
