// IWYFile's platform-neutral half: making, moving and deleting the object.
// Opening, reading and writing are in WYFile.cpp (POSIX) and
// win/WYFile_win.cpp (Windows).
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

int IWYFile::FileCreate(IWYFile*& file, int /*flags*/) {
  file = ZBNew<IWYFile>();
  return file ? ZB_OK : ZB_E_FAILED;
}

void IWYFile::FileDelete(IWYFile*& file) {
  delete file;
  file = nullptr;
}
