/*
 * Finds and prepares a private folder and replaces files in it in one step. DemoStateFolder picks
 * the path, MakeStateFolder creates it and checks owner and mode, and WriteStateFile then puts
 * complete files into it. Failures come back as false with a text, mostly built by ErrnoText from
 * the current errno.
 */
#include "StateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

}  // namespace

// Reads errno, so call it before another library call can change it.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string DemoStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/dedovizer-demo";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/dedovizer-demo";
  return std::string();
}

bool MakeStateFolder(const std::string& path, std::string& error) {
  // Stops at each slash and at the end: "/a/b" gives "/a" at 2 and "/a/b" at 4. Starting at 1
  // skips the empty text before the leading slash.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    // EEXIST also comes back for a plain file, so the type of the last part is checked below.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = ErrnoText("cannot create", part);
      return false;
    }
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    error = ErrnoText("cannot read", path);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = path + " is not a folder owned by this user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    error = ErrnoText("cannot restrict", path);
    return false;
  }
  return true;
}

bool WriteStateFile(const std::string& path, unsigned int mode, const std::function<bool(FILE*)>& write,
                    std::string& error) {
  std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  // O_EXCL refuses a name that exists, so the data goes into a newly created file with the given
  // mode.
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    error = ErrnoText("cannot create", tmp);
    return false;
  }
  File f(::fdopen(fd, "w"));
  if (!f) {
    ::close(fd);
    error = ErrnoText("cannot open", tmp);
    return false;
  }
  // The data is flushed and synced before the rename, so the final name does not point to content
  // still unwritten.
  bool ok = write(f.get()) && std::fflush(f.get()) == 0 && ::fsync(fd) == 0;
  f.reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = ErrnoText("cannot write", path);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}
