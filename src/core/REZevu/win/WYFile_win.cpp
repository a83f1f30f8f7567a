#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <climits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "REZevu/WYFile.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"

// Files on Windows: CreateFileW (paths are UTF-8), then a C runtime
// descriptor over the handle, so GetHandle() stays an int as on POSIX. A
// file created with no group or other bits in perm (0600, the identity
// file's mode) gets a protected ACL that lets only the current user in.

namespace {

struct Mode {
  DWORD access;
  DWORD disposition;
  int crtFlags;
};

// Takes fopen-style text: the first letter picks the action, and '+', 'x' and 'b' may follow in
// whatever order. "w+b" gives read and write access, CREATE_ALWAYS and _O_RDWR | _O_BINARY.
bool ParseMode(const char* mode, Mode* out) {
  bool plus = false, exclusive = false;
  for (const char* p = mode + 1; *p; ++p) {
    if (*p == '+')
      plus = true;
    else if (*p == 'x')
      exclusive = true;
    else if (*p != 'b')
      return false;
  }
  switch (mode[0]) {
    case 'r':
      if (exclusive) return false;
      *out = Mode{GENERIC_READ | (plus ? GENERIC_WRITE : 0u), OPEN_EXISTING, plus ? _O_RDWR : _O_RDONLY};
      break;
    case 'w':
      *out = Mode{GENERIC_WRITE | (plus ? GENERIC_READ : 0u),
                  static_cast<DWORD>(exclusive ? CREATE_NEW : CREATE_ALWAYS), plus ? _O_RDWR : _O_WRONLY};
      break;
    // OPEN_ALWAYS keeps existing content, and _O_APPEND makes the runtime move to the end before
    // each write.
    case 'a':
      *out = Mode{GENERIC_WRITE | (plus ? GENERIC_READ : 0u),
                  static_cast<DWORD>(exclusive ? CREATE_NEW : OPEN_ALWAYS),
                  (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND};
      break;
    default:
      return false;
  }
  // Without this flag the runtime would translate line ends, and byte counts would no longer match
  // the file.
  out->crtFlags |= _O_BINARY;
  return true;
}

std::wstring Widen(const char* text) {
  // The count includes the terminator, so "ab" gives 3 and the string is cut back to 2 below.
  // Invalid UTF-8 gives an empty string, which Open reports as a failure.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &out[0], n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// A security descriptor whose DACL allows the current user everything and
// nobody else anything (inherited entries are blocked).
class OwnerOnly {
 public:
  // Must succeed before Get() is used. m_sa points to m_sd, which points into m_acl, so the object
  // has to stay in place and outlive the CreateFileW call.
  bool Build() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // This call has no buffer and only fetches the size needed; the next one reads the user.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    m_user.resize(size ? size : 1);
    bool ok = size && GetTokenInformation(token, TokenUser, m_user.data(), size, &size);
    CloseHandle(token);
    if (!ok) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so the sum is slightly
    // more than needed.
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    m_acl.resize(aclSize);
    PACL acl = reinterpret_cast<PACL>(m_acl.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid))
      return false;
    if (!InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&m_sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return false;
    m_sa.nLength = sizeof(m_sa);
    m_sa.lpSecurityDescriptor = &m_sd;
    m_sa.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* Get() { return &m_sa; }

 private:
  std::vector<unsigned char> m_user;
  std::vector<unsigned char> m_acl;
  SECURITY_DESCRIPTOR m_sd{};
  SECURITY_ATTRIBUTES m_sa{};
};

}  // namespace

int IWYFile::Open(const char* path, const char* mode, unsigned int perm) {
  if (!path || !*path || !mode) return ZB_E_INVALID_ARG;
  Mode m;
  if (!ParseMode(mode, &m)) return ZB_E_INVALID_ARG;
  if (m_fd >= 0) return ZB_E_STATE;
  std::wstring wide = Widen(path);
  if (wide.empty()) return ZB_E_FAILED;
  SECURITY_ATTRIBUTES* sa = nullptr;
  std::unique_ptr<OwnerOnly> owner;
  // perm is an octal POSIX mode: 0600 & 077 is 0 and takes this branch, 0644 & 077 is 044 and
  // keeps the default security. OPEN_EXISTING creates no file, so it needs no descriptor.
  if ((perm & 077) == 0 && m.disposition != OPEN_EXISTING) {
    owner.reset(ZBNew<OwnerOnly>());
    if (!owner || !owner->Build()) return ZB_E_FAILED;
    sa = owner->Get();
  }
  // Without the owner's write bit, as in 0400, a newly created file is marked read-only.
  DWORD attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(wide.c_str(), m.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa,
                         m.disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_FILE_EXISTS ||
            e == ERROR_ALREADY_EXISTS)
               ? ZB_E_NOT_FOUND
               : ZB_E_FAILED;
  }
  // CreateFileW also opens consoles, pipes and devices; only disk files are accepted.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return ZB_E_FAILED;
  }
  // On success the descriptor owns the handle, and _close() releases both. Until then each failure
  // path must close the handle itself.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), m.crtFlags);
  if (fd < 0) {
    CloseHandle(h);
    return ZB_E_FAILED;
  }
  m_fd = fd;
  return ZB_OK;
}

int IWYFile::Close() {
  if (m_fd < 0) return ZB_E_STATE;
  _close(m_fd);
  m_fd = -1;
  return ZB_OK;
}

int IWYFile::Read(void* buffer, size_t size) {
  if (m_fd < 0) return ZB_E_STATE;
  if (!buffer && size > 0) return ZB_E_INVALID_ARG;
  // _read() takes no count above INT_MAX, so a larger request is shortened. Callers must expect
  // fewer bytes than asked for, and 0 at the end of the file.
  if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
  int n = _read(m_fd, buffer, static_cast<unsigned int>(size));
  return n < 0 ? ZB_E_READ : n;
}

long long IWYFile::WriteSome(const char* data, size_t size) {
  return _write(m_fd, data, static_cast<unsigned int>(size));
}

long long IWYFile::Seek(long long offset, int whence) {
  if (m_fd < 0) return ZB_E_STATE;
  long long pos = _lseeki64(m_fd, offset, whence);
  return pos < 0 ? static_cast<long long>(ZB_E_FAILED) : pos;
}

long long IWYFile::GetLength() const {
  if (m_fd < 0) return ZB_E_STATE;
  long long n = _filelengthi64(m_fd);
  return n < 0 ? static_cast<long long>(ZB_E_FAILED) : n;
}
