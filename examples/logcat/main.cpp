// dedovizer-logcat: watches another process's debug output through its
// diagnostic server (GET /getlog) with the library's remote-log client and
// prints it to stdout as it comes. Credentials come from a netrc file
// (--netrc), never from the command line, where other users could read them.
// A lost connection is made again the way the client does it (30 s later).
// Runs until Ctrl-C or SIGTERM.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "../common/StopSignal.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBUrl.h"
#include "ZBNETLOG.h"

namespace {

const char* kProgram = "dedovizer-logcat";
const char* kDefaultUrl = "http://127.0.0.1:8001/getlog";
int g_stream;  // the debug stream's context: only its address is used

// The remote-log client writes what it receives into this process's debug
// output; this stream copies it to stdout.
int ToStdout(void*, void*, int type, const char* text, int* length) {
  if (type != ZB_DBG_TYPE_TEXT || !text) return 0;
  size_t n = length ? static_cast<size_t>(*length) : std::strlen(text);
  std::fwrite(text, 1, n, stdout);
  std::fflush(stdout);
  return 0;
}

// The login and password a netrc file gives host: its "machine host" entry,
// else its "default" one. False when the file cannot be read or has neither.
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

int main(int argc, char** argv) {
  std::string url = kDefaultUrl;
  std::string netrc;
  bool haveUrl = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "Usage: %s [--netrc FILE] [URL]\n"
          "Prints the debug output of the process whose diagnostic server is at URL\n"
          "[%s], as it comes, until Ctrl-C.\n"
          "  --netrc FILE  take the login and password for URL's host from FILE (netrc\n"
          "                format: \"machine HOST login USER password SECRET\"), e.g. the\n"
          "                demo's diag.netrc in its state folder\n"
          "A lost connection is tried again every 30 seconds.\n",
          kProgram, kDefaultUrl);
      return 0;
    }
    if (arg == "--netrc" && i + 1 < argc) {
      netrc = argv[++i];
      continue;
    }
    if ((!arg.empty() && arg[0] == '-') || haveUrl) {
      std::fprintf(stderr, "%s: usage: %s [--netrc FILE] [URL] (see --help)\n", kProgram, kProgram);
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
    if (!ReadNetrc(netrc, parsed.GetHost(), login, password)) {
      std::fprintf(stderr, "%s: %s gives no login for %s\n", kProgram, netrc.c_str(), parsed.GetHost());
      return 1;
    }
    // The credentials go into the URL the client is given, never on show.
    const std::string shown = Shown(url);
    const size_t from = shown.find("://") + 3;
    target = shown.substr(0, from) + Escape(login) + ":" + Escape(password) + "@" + shown.substr(from);
  }

  void* handle = nullptr;
  if (ZBNETLOGCreate(&handle, target.c_str()) != 0 || !handle) {
    std::fprintf(stderr, "%s: not a URL the client takes: %s\n", kProgram, Shown(url).c_str());
    return 1;
  }
  ZBDBGAttachStream(&g_stream, &ToStdout);
  if (ZBNETLOGStart(handle) != 0) {
    std::fprintf(stderr, "%s: cannot start watching\n", kProgram);
    ZBDBGDetachStream(&g_stream, &ToStdout);
    ZBNETLOGDelete(handle);
    return 1;
  }
  std::fprintf(stderr, "%s: watching %s (Ctrl-C to stop)\n", kProgram, Shown(url).c_str());
  WaitStopSignal(-1);
  ZBNETLOGStop(handle);
  ZBDBGDetachStream(&g_stream, &ToStdout);
  ZBNETLOGDelete(handle);
  return 0;
}
