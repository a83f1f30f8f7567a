// dedovizer-logcat: watches another process's debug output through its
// diagnostic server (GET /getlog) with the library's remote-log client and
// prints it to stdout as it comes, each line with its local arrival time
// when asked (-t). Credentials come from a netrc file (--netrc), never from
// the command line, where other users could read them. A lost connection is
// made again the way the client does it (30 s later); stderr says once when
// the watcher cannot connect, is refused, loses the connection or connects
// again. Runs until Ctrl-C or SIGTERM, or until the server asks for a login
// (401) or refuses the one given (403): trying again cannot help then.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../common/StopSignal.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBTime.h"
#include "REZevu/ZBUrl.h"
#include "ZBNETLOG.h"

namespace {

const char* kProgram = "dedovizer-logcat";
const char* kDefaultUrl = "http://127.0.0.1:8001/getlog";
// The remote-log client's own lines in this process's debug output start
// with this; everything else there is text relayed from the watched process.
const char kClientLine[] = "ZBNETLOGClient(";
// How often the main thread looks at the connection.
const long kLookMS = 250;
// No connection this long after the start: the first attempt failed.
const uint64_t kFirstAttemptMS = 3000;
// No connection this long while watching: it was lost.
const uint64_t kLostMS = 1000;
// The longest wait for the first connection's own answer (refused or made).
const int kProbeMS = 2000;
// Exit codes.
const int kExitUsage = 1;  // bad option, URL or netrc file
const int kExitLogin = 3;  // the server wants a login, or refused the one given

// Written by the debug stream (the client's thread), read by the main thread.
struct Relay {
  bool stamps = false;             // -t: each line starts with its arrival time; set before the client starts
  std::atomic<uint64_t> texts{0};  // pieces of relayed text so far
  std::mutex lock;                 // guards lineStart, said and the writes to stdout
  bool lineStart = true;           // the next relayed byte starts a line
  std::vector<std::string> said;   // the client's own lines not yet reported
} g_relay;

// "HH:MM:SS.mmm " in local time, now.
std::string Stamp() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  ::localtime_r(&ts.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld ", local.tm_hour, local.tm_min, local.tm_sec,
                ts.tv_nsec / 1000000);
  return text;
}

// The remote-log client writes what it receives into this process's debug
// output; this stream copies it to stdout and passes the client's own lines
// to the main thread. Nothing may leave it by an exception: it is called from
// inside the base library.
int ToStdout(void*, void*, int type, const char* text, int* length) {
  if (type != ZB_DBG_TYPE_TEXT || !text) return 0;
  size_t n = length ? static_cast<size_t>(*length) : std::strlen(text);
  try {
    std::lock_guard<std::mutex> guard(g_relay.lock);
    if (n >= sizeof kClientLine - 1 && std::memcmp(text, kClientLine, sizeof kClientLine - 1) == 0) {
      g_relay.said.emplace_back(text, n);
      return 0;
    }
    if (!g_relay.stamps) {
      std::fwrite(text, 1, n, stdout);
    } else {
      // Text comes in pieces that need not end with a line.
      std::string out;
      for (size_t i = 0; i < n;) {
        if (g_relay.lineStart) out += Stamp();
        const char* nl = static_cast<const char*>(std::memchr(text + i, '\n', n - i));
        size_t end = nl ? static_cast<size_t>(nl - text) + 1 : n;
        out.append(text + i, end - i);
        g_relay.lineStart = nl != nullptr;
        i = end;
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
    std::fflush(stdout);
  } catch (const std::exception&) {
    // Out of memory: this piece is lost, but it still counts as arrived.
  }
  g_relay.texts++;
  return 0;
}

// One address of the watched server, for comparing with a socket's peer.
struct Peer {
  int family;
  unsigned char address[16];
  uint16_t port;  // network order
};

// The address of sa as a Peer; an IPv4-mapped IPv6 address as IPv4.
bool ToPeer(const struct sockaddr* sa, Peer& peer) {
  std::memset(&peer, 0, sizeof peer);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    peer.family = AF_INET;
    std::memcpy(peer.address, &in->sin_addr, 4);
    peer.port = in->sin_port;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    peer.port = in6->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      peer.family = AF_INET;
      std::memcpy(peer.address, in6->sin6_addr.s6_addr + 12, 4);
    } else {
      peer.family = AF_INET6;
      std::memcpy(peer.address, &in6->sin6_addr, 16);
    }
    return true;
  }
  return false;
}

std::vector<Peer> Resolve(const char* host, unsigned int port) {
  std::vector<Peer> out;
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &list) != 0) return out;
  for (struct addrinfo* it = list; it; it = it->ai_next) {
    Peer peer;
    if (ToPeer(it->ai_addr, peer)) out.push_back(peer);
  }
  ::freeaddrinfo(list);
  return out;
}

// 1 when this process holds an established TCP connection to one of
// servers: the remote-log client's, which says nothing about its connection
// itself, so the watcher looks at its own process's sockets. 0 when it holds
// none; -1 when it cannot tell (no /proc).
int Connected(const std::vector<Peer>& servers) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  bool found = false;
  while (struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || fd < 0 || fd == ::dirfd(dir)) continue;
    struct sockaddr_storage sa;
    socklen_t len = sizeof sa;
    Peer peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<struct sockaddr*>(&sa), &len) != 0 ||
        !ToPeer(reinterpret_cast<struct sockaddr*>(&sa), peer))
      continue;
    struct tcp_info info;
    socklen_t infoLen = sizeof info;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED)
      continue;
    for (const Peer& s : servers)
      if (s.family == peer.family && s.port == peer.port &&
          std::memcmp(s.address, peer.address, s.family == AF_INET ? 4 : 16) == 0)
        found = true;
  }
  ::closedir(dir);
  return found ? 1 : 0;
}

// Connects to each of servers once, as the client is about to: "" when one
// takes the connection or none answers within kProbeMS (the client's own
// attempt tells then), else the system's reason (the last one refused) so a
// closed port is said at once.
std::string Probe(const std::vector<Peer>& servers) {
  std::string why;
  for (const Peer& s : servers) {
    struct sockaddr_storage sa = {};
    socklen_t len;
    if (s.family == AF_INET) {
      auto* in = reinterpret_cast<struct sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_port = s.port;
      std::memcpy(&in->sin_addr, s.address, 4);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = s.port;
      std::memcpy(&in6->sin6_addr, s.address, 16);
      len = sizeof *in6;
    }
    int fd = ::socket(s.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    int error = 0;
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), len) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        socklen_t n = sizeof error;
        if (::poll(&p, 1, kProbeMS) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0)
          error = 0;  // no answer yet: not for the probe to say
      }
    }
    ::close(fd);
    if (error == 0) return std::string();
    why = std::strerror(error);
  }
  return why;
}

// "Refused, status 401." from the client's line, as "refused, status 401".
std::string ClientSays(const std::string& line) {
  size_t from = line.find("---->");
  std::string what = from == std::string::npos ? line : line.substr(from + 5);
  while (!what.empty() && (what.back() == '\n' || what.back() == '\r' || what.back() == '.')) what.pop_back();
  if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
  return what;
}

// Follows the connection from the main thread and says on stderr, once per
// change, what became of it.
class Watch {
 public:
  // netrc: the file the login came from ("" for none), for the hint on 401.
  Watch(std::string shown, std::vector<Peer> servers, std::string netrc)
      : m_shown(std::move(shown)),
        m_servers(std::move(servers)),
        m_netrc(std::move(netrc)),
        m_startMS(CZBTime::GetTimeMS()) {}

  // The first attempt could not connect at all: said now, not after
  // kFirstAttemptMS.
  void CannotConnect(const std::string& why) {
    Say("cannot connect to " + m_shown + ": " + why + "; trying again every 30 s");
    m_state = kDown;
    m_reason = "no connection";
  }

  // Looks once; an exit code when watching must end, else 0.
  int Look() {
    const uint64_t now = CZBTime::GetTimeMS();
    // Without a view of the sockets only the text tells: the stream starts
    // with a line at once, and a loss goes unsaid.
    const int link = Connected(m_servers);
    if (link > 0) m_linkMS = now;
    const bool blind = link < 0;
    const uint64_t texts = g_relay.texts.load();
    const bool fresh = texts != m_texts;
    m_texts = texts;
    std::vector<std::string> said;
    {
      std::lock_guard<std::mutex> guard(g_relay.lock);
      said.swap(g_relay.said);
    }
    for (const std::string& line : said) {
      // A refusal: the connection was made and turned down.
      std::string what = ClientSays(line);
      if (int code = LoginRefused(what)) return code;
      if (m_state != kDown || what != m_reason)
        Say("not watching " + m_shown + ": " + what + "; trying again every 30 s");
      m_state = kDown;
      m_reason = what;
    }
    if (fresh) {
      if (m_state != kUp) Say("connected to " + m_shown + (m_everUp ? " again" : ""));
      m_state = kUp;
      m_everUp = true;
      m_reason.clear();
      return 0;
    }
    if (m_state == kStarting && now - m_startMS >= kFirstAttemptMS && now - m_linkMS >= kFirstAttemptMS) {
      Say("cannot connect to " + m_shown + "; trying again every 30 s");
      m_state = kDown;
      m_reason = "no connection";
    } else if (m_state == kUp && !blind && now - m_linkMS >= kLostMS) {
      Say("lost the connection to " + m_shown + "; trying again every 30 s");
      m_state = kDown;
      m_reason = "lost";
    }
    return 0;
  }

 private:
  enum State { kStarting, kUp, kDown };

  // A 401 or 403 ends the watch with what to do about it: the server will
  // not change its mind in 30 s.
  int LoginRefused(const std::string& what) {
    const bool wants = what.find("status 401") != std::string::npos;
    if (!wants && what.find("status 403") == std::string::npos) return 0;
    if (m_netrc.empty())
      Say("not watching " + m_shown + ": " + what +
          ": the server wants a login; give it with --netrc FILE (the demo keeps one in its state folder's "
          "diag.netrc)");
    else
      Say("not watching " + m_shown + ": " + what + ": the login from " + m_netrc +
          " was refused; check its entry for this host");
    return kExitLogin;
  }

  static void Say(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
    std::fflush(stderr);
  }

  const std::string m_shown;
  const std::vector<Peer> m_servers;
  const std::string m_netrc;
  const uint64_t m_startMS;
  uint64_t m_linkMS = 0;
  uint64_t m_texts = 0;
  State m_state = kStarting;
  bool m_everUp = false;
  std::string m_reason;  // the last thing said while down
};

// The login and password a netrc file gives host: its "machine host" entry,
// else its "default" one. False when the file has neither; a file that
// cannot be read is the caller's to check first.
bool ReadNetrc(const std::string& path, const std::string& host, std::string& login, std::string& password) {
  std::ifstream in(path);
  if (!in) return false;
  bool found = false;
  bool mine = false;   // the entry being read is for host (or the default)
  bool exact = false;  // what was found came from a "machine host" entry
  std::string word;
  while (in >> word) {
    if (word == "machine" || word == "default") {
      std::string name;
      if (word == "machine" && !(in >> name)) break;
      // The first entry for host wins, and any of them over the default.
      mine = !exact && (word == "default" || name == host);
      if (mine) {
        if (word == "machine") exact = true;
        login.clear();
        password.clear();
        found = true;
      }
    } else if (word == "login" || word == "password" || word == "account") {
      std::string value;
      if (!(in >> value)) break;
      if (mine && word == "login") login = value;
      if (mine && word == "password") password = value;
    } else if (word == "macdef") {
      break;  // macros run to a blank line; nothing after one is needed here
    }
  }
  return found && !login.empty();
}

// Percent-escapes everything but unreserved characters, for user information.
std::string Escape(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// url with the user information (if any) left out, for messages.
std::string Shown(const std::string& url) {
  size_t from = url.find("://");
  from = from == std::string::npos ? 0 : from + 3;
  size_t end = url.find_first_of("/?#", from);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < from || at >= end) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

}  // namespace

const char* kUsage = "Usage: %s [-t] [--netrc FILE] [URL]\n";

int main(int argc, char** argv) {
  std::string url = kDefaultUrl;
  std::string netrc;
  bool haveUrl = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(kUsage, kProgram);
      std::printf(
          "Prints the debug output of the process whose diagnostic server is at URL\n"
          "[%s], as it comes, until Ctrl-C.\n"
          "  -t, --time    start each line with the local time it arrived, HH:MM:SS.mmm\n"
          "  --netrc FILE  take the login and password for URL's host from FILE (netrc\n"
          "                format: \"machine HOST login USER password SECRET\"), e.g. the\n"
          "                demo's diag.netrc in its state folder\n"
          "A failed or lost connection is tried again every 30 seconds; stderr says when\n"
          "it cannot connect, is refused, is lost and connects again, once each time.\n"
          "A server that asks for a login (401) or refuses the one given (403) ends it\n"
          "with exit code 3; a bad option, URL or netrc file with 1.\n",
          kDefaultUrl);
      return 0;
    }
    if (arg == "-t" || arg == "--time") {
      g_relay.stamps = true;
      continue;
    }
    if (arg == "--netrc" && i + 1 < argc) {
      netrc = argv[++i];
      continue;
    }
    if ((!arg.empty() && arg[0] == '-') || haveUrl) {
      std::fprintf(stderr, "%s: usage: %s [-t] [--netrc FILE] [URL] (see --help)\n", kProgram, kProgram);
      return 1;
    }
    url = arg;
    haveUrl = true;
  }
  BlockStopSignals();

  CZBUrl parsed;
  if (!parsed.Parse(url.c_str())) {
    std::fprintf(stderr, "%s: not a URL: %s\n", kProgram, Shown(url).c_str());
    return 1;
  }
  std::string target = url;
  if (!netrc.empty()) {
    std::string login, password;
    if (::access(netrc.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "%s: cannot read the netrc file %s: %s\n", kProgram, netrc.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    if (!ReadNetrc(netrc, parsed.GetHost(), login, password)) {
      std::fprintf(stderr, "%s: %s gives no login for %s\n", kProgram, netrc.c_str(), parsed.GetHost());
      return kExitUsage;
    }
    // The credentials go into the URL the client is given, never on show.
    const std::string shown = Shown(url);
    const size_t from = shown.find("://") + 3;
    target = shown.substr(0, from) + Escape(login) + ":" + Escape(password) + "@" + shown.substr(from);
  }
  std::vector<Peer> servers = Resolve(parsed.GetHost(), parsed.GetPort());
  if (servers.empty()) {
    std::fprintf(stderr, "%s: the host of %s does not resolve\n", kProgram, Shown(url).c_str());
    return 1;
  }

  void* handle = nullptr;
  if (ZBNETLOGCreate(&handle, target.c_str()) != 0 || !handle) {
    std::fprintf(stderr, "%s: not a URL the client takes: %s\n", kProgram, Shown(url).c_str());
    return 1;
  }
  ZBDBGAttachStream(&g_relay, &ToStdout);
  if (ZBNETLOGStart(handle) != 0) {
    std::fprintf(stderr, "%s: cannot start watching\n", kProgram);
    ZBDBGDetachStream(&g_relay, &ToStdout);
    ZBNETLOGDelete(handle);
    return 1;
  }
  std::fprintf(stderr, "%s: watching %s (Ctrl-C to stop)\n", kProgram, Shown(url).c_str());
  std::string refused = Probe(servers);
  Watch watch(Shown(url), std::move(servers), netrc);
  if (!refused.empty()) watch.CannotConnect(refused);
  int code = 0;
  while (code == 0 && WaitStopSignal(kLookMS) == 0) code = watch.Look();
  ZBNETLOGStop(handle);
  ZBDBGDetachStream(&g_relay, &ToStdout);
  ZBNETLOGDelete(handle);
  return code;
}
