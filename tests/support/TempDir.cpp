/*
 * Gives tests a private scratch directory, files with known bytes, raw descriptors and a way to
 * run a tool to its end. TempDir creates a randomly named directory and its destructor removes the
 * whole tree. The permission functions form a pair, one checking that only the user has access and
 * one letting others read, through access lists on Windows and mode bits elsewhere. Failures are
 * reported as an empty path, false or -1.
 */
#include "TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <aclapi.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "ChildProcess.h"

std::string MakeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device seed;
  std::mt19937_64 random((static_cast<unsigned long long>(seed()) << 32) ^ seed());
  // create_directory is false for a name that already exists: draw again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // The array has 37 bytes with its terminator, so the index runs from 0 to 35 and never picks
    // the zero byte.
    for (int i = 0; i < 10; ++i) name.push_back(kDigits[random() % (sizeof(kDigits) - 1)]);
    fs::path dir = base / name;
    if (!fs::create_directory(dir, ec)) {
      // An error here, such as a missing or read-only base, would not go away with another name.
      if (ec) return std::string();
      continue;
    }
    // The directory is created with the default permissions and then narrowed to the owner alone.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return dir.string();
  }
  return std::string();
}

TempDir::TempDir() : m_path(MakeTempDir("dedovizer-")) {}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  std::error_code ec;
  // The error_code form reports file errors without throwing, which a destructor must not do.
  std::filesystem::remove_all(m_path, ec);
}

FileFd::FileFd(const std::string& path, bool writeOnly) {
#ifdef _WIN32
  // _O_BINARY stops the C runtime from translating line ends, which would change bytes and
  // offsets; _O_NOINHERIT matches O_CLOEXEC below.
  m_fd = ::_open(path.c_str(), (writeOnly ? _O_WRONLY : _O_RDONLY) | _O_BINARY | _O_NOINHERIT);
#else
  m_fd = ::open(path.c_str(), (writeOnly ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
#endif
}

FileFd::~FileFd() {
#ifdef _WIN32
  if (m_fd >= 0) ::_close(m_fd);
#else
  if (m_fd >= 0) ::close(m_fd);
#endif
}

long long FileFd::Position() const {
#ifdef _WIN32
  // Seeking by 0 from the current position moves nothing and returns the offset, or -1 when the
  // file is not open.
  return ::_lseeki64(m_fd, 0, SEEK_CUR);
#else
  return static_cast<long long>(::lseek(m_fd, 0, SEEK_CUR));
#endif
}

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

#ifdef _WIN32
namespace {

// The current user's SID, in buffer.
PSID CurrentUser(std::string* buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  // The first call only asks for the size and the second fills the buffer. The returned SID points
  // into that buffer, which must stay alive and unchanged while the SID is used.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer->assign(size, '\0');
  bool ok = size && GetTokenInformation(token, TokenUser, buffer->data(), size, &size);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buffer->data())->User.Sid : nullptr;
}

}  // namespace

bool IsOwnerOnly(const std::string& path) {
  std::string userBuffer;
  PSID user = CurrentUser(&userBuffer);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!user || GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A null list grants everyone access, so it fails. The list must also be protected, or entries
  // could be inherited from the parent directory.
  bool only = dacl && GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    // One entry that is not a plain allow for the user ends the loop with false.
    only = GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
           EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user);
  }
  // dacl points into sd, so sd is freed only after the loop.
  LocalFree(sd);
  return only;
}

bool LetOthersRead(const std::string& path) {
  std::string userBuffer;
  PSID user = CurrentUser(&userBuffer);
  PSID everyone = nullptr;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  if (!user || !AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
    return false;
  EXPLICIT_ACCESSA entries[2] = {};
  entries[0].grfAccessPermissions = GENERIC_ALL;
  entries[0].grfAccessMode = SET_ACCESS;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[0].Trustee.ptstrName = static_cast<LPSTR>(user);
  // Copies the access mode and trustee form; only the rights and the SID change.
  entries[1] = entries[0];
  entries[1].grfAccessPermissions = GENERIC_READ;
  entries[1].Trustee.ptstrName = static_cast<LPSTR>(everyone);
  PACL acl = nullptr;
  bool ok = SetEntriesInAclA(2, entries, nullptr, &acl) == ERROR_SUCCESS &&
            SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, acl, nullptr) == ERROR_SUCCESS;
  LocalFree(acl);
  FreeSid(everyone);
  return ok;
}
#else
bool IsOwnerOnly(const std::string& path) {
  struct stat st;
  // 077 covers the bits of group and others: 0600 passes, while 0640 leaves 040 and fails.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

bool LetOthersRead(const std::string& path) {
  return ::chmod(path.c_str(), 0644) == 0;
}
#endif

bool WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

bool ReadBytes(const std::string& path, std::string* data) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // Stream buffer iterators copy each byte as it is, whitespace included.
  data->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

int RunTool(const std::vector<std::string>& argv, std::string* output, int timeout_ms) {
  ChildProcess child;
  if (!child.Start(argv)) return -1;
  // A tool that reads its stdin now sees the end of input instead of waiting until the timeout.
  child.CloseInput();
  int status = child.Wait(timeout_ms);
  // Copied whatever the status, so a failing test can show what the tool printed.
  if (output) *output = child.Output();
  return status;
}
