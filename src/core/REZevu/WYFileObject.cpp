// IWYFile's platform-neutral half: making, moving and deleting the object,
// and the write loop. Opening, reading and the single write call are in
// WYFile.cpp (POSIX) and win/WYFile_win.cpp (Windows).
#include <climits>
#include <utility>

#include "REZevu/WYFile.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"

IWYFile::~IWYFile() {
  Close();
}

IWYFile::IWYFile(IWYFile&& other) noexcept : CZBObject(), m_fd(std::exchange(other.m_fd, -1)) {}

IWYFile& IWYFile::operator=(IWYFile&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

int IWYFile::Write(const void* data, size_t size) {
  if (m_fd < 0) return ZB_E_STATE;
  if ((!data && size > 0) || size > static_cast<size_t>(INT_MAX)) return ZB_E_INVALID_ARG;
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    long long n = WriteSome(p, left);
    if (n <= 0) return ZB_E_WRITE;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<int>(size);
}

int IWYFile::FileCreate(IWYFile*& file, int /*flags*/) {
  file = ZBNew<IWYFile>();
  return file ? ZB_OK : ZB_E_FAILED;
}

void IWYFile::FileDelete(IWYFile*& file) {
  delete file;
  file = nullptr;
}
