#include "REZevu/WYFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "REZevu/ZBError.h"

namespace {

// open(2) flags for an fopen-style mode, or -1 for a mode we do not take.
int ModeFlags(const char* mode) {
  int flags = 0;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return ZB_E_INVALID_ARG;
  }
  for (const char* p = mode + 1; *p; ++p) {
    switch (*p) {
      case '+':
        // The access mode is one field rather than separate bits, so it is cleared before O_RDWR
        // goes in: "w+" ends as O_RDWR | O_CREAT | O_TRUNC.
        flags = (flags & ~O_ACCMODE) | O_RDWR;
        break;
      case 'b':
        break;
      case 'x':
        if (mode[0] == 'r') return ZB_E_INVALID_ARG;
        flags |= O_EXCL;
        break;
      default:
        return ZB_E_INVALID_ARG;
    }
  }
  return flags;
}

}  // namespace

int IWYFile::Open(const char* path, const char* mode, unsigned int perm) {
  if (!path || !*path || !mode) return ZB_E_INVALID_ARG;
  int flags = ModeFlags(mode);
  if (flags < 0) return ZB_E_INVALID_ARG;
  if (m_fd >= 0) return ZB_E_STATE;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(perm & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return (errno == ENOENT || errno == EEXIST) ? ZB_E_NOT_FOUND : ZB_E_FAILED;
  struct stat st;
  // Checking the open descriptor rather than the path describes the file that was really opened,
  // even if the name changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ZB_E_FAILED;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  m_fd = fd;
  return ZB_OK;
}

int IWYFile::Close() {
  if (m_fd < 0) return ZB_E_STATE;
  ::close(m_fd);
  m_fd = -1;
  return ZB_OK;
}

int IWYFile::Read(void* buffer, size_t size) {
  if (m_fd < 0) return ZB_E_STATE;
  if (!buffer && size > 0) return ZB_E_INVALID_ARG;
  // The count comes back as an int, so a larger request is cut. A short count is not an error, and
  // 0 means end of file.
  if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
  ssize_t n;
  do {
    n = ::read(m_fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? ZB_E_READ : static_cast<int>(n);
}

long long IWYFile::WriteSome(const char* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(m_fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

long long IWYFile::Seek(long long offset, int whence) {
  if (m_fd < 0) return ZB_E_STATE;
  off_t pos = ::lseek(m_fd, static_cast<off_t>(offset), whence);
  return pos < 0 ? static_cast<long long>(ZB_E_FAILED) : static_cast<long long>(pos);
}

long long IWYFile::GetLength() const {
  if (m_fd < 0) return ZB_E_STATE;
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return static_cast<long long>(ZB_E_FAILED);
  return static_cast<long long>(st.st_size);
}
