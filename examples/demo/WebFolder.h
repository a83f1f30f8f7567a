// WebFolder maps a request path to a regular file below one folder, with no
// way out of it: percent-decoding first, then ".." and "." segments, NUL and
// control bytes, backslashes and non-origin forms are refused, and the
// resolved real path (symbolic links followed) must stay below the folder's
// real path. Header-only so the unit test can use it without the program.
// Open once, then Map from any thread (Map only reads the object).
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

class WebFolder {
 public:
  enum Result { kFound = 0, kBadRequest = 400, kNotFound = 404 };

  // Resolves dir to its real path; false when it is not a folder.
  bool Open(const std::string& dir) {
    char real[PATH_MAX];
    struct stat st;
    if (dir.empty() || !::realpath(dir.c_str(), real) || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
      return false;
    m_root = real;
    if (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
    return true;
  }
  const std::string& GetRoot() const { return m_root; }

  // Maps uri (the request target as received) to the real path of a file
  // below the folder. "/" and paths ending in "/" name the folder's
  // index.html; a folder itself is never listed.
  Result Map(const char* uri, std::string& path) const {
    path.clear();
    if (m_root.empty() || !uri || uri[0] != '/') return kBadRequest;
    std::string decoded;
    Result r = Decode(uri, decoded);
    if (r != kFound) return r;

    std::string rel;
    size_t i = 0;
    while (i < decoded.size()) {
      size_t j = decoded.find('/', i);
      if (j == std::string::npos) j = decoded.size();
      std::string segment = decoded.substr(i, j - i);
      i = j + 1;
      if (segment.empty()) continue;
      if (segment == "." || segment == "..") return kBadRequest;
      // Hidden files (.git, editor state) are not part of the site.
      if (segment[0] == '.') return kNotFound;
      rel += '/';
      rel += segment;
    }
    if (rel.empty() || decoded.back() == '/') rel += "/index.html";

    char real[PATH_MAX];
    std::string joined = m_root + rel;
    if (joined.size() >= PATH_MAX || !::realpath(joined.c_str(), real)) return kNotFound;
    std::string resolved(real);
    if (resolved.compare(0, m_root.size(), m_root) != 0 ||
        (resolved.size() > m_root.size() && resolved[m_root.size()] != '/' && m_root != "/"))
      return kNotFound;
    struct stat st;
    if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return kNotFound;
    path = resolved;
    return kFound;
  }

 private:
  // The path part of uri (up to '?' or '#'), percent-decoded. Refuses bad
  // escapes, NUL and other control bytes, and backslashes.
  static Result Decode(const char* uri, std::string& out) {
    for (const char* p = uri; *p && *p != '?' && *p != '#'; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '%') {
        int hi = Hex(p[1]), lo = hi < 0 ? -1 : Hex(p[2]);
        if (hi < 0 || lo < 0) return kBadRequest;
        c = static_cast<unsigned char>(hi * 16 + lo);
        p += 2;
      }
      if (c < 0x20 || c == 0x7f || c == '\\') return kBadRequest;
      out += static_cast<char>(c);
    }
    return kFound;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string m_root;  // real path, no trailing slash (except "/")
};
