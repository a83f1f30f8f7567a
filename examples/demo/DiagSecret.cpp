/*
 * Keeps one login secret on disk and reuses it from run to run. EnsureDiagSecret prepares the
 * folder and lets ReadSecret judge the file already there; an empty answer makes it draw a new
 * secret with RandomHex and replace the file through WriteStateFile. Both helpers report failure
 * as an empty string, so the caller tests the text itself.
 */
#include "DiagSecret.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "StateFolder.h"

namespace {

const char* kUser = "demo";
constexpr size_t kSecretBytes = 32;

// kSecretBytes from the kernel's random source, as hexadecimal digits; ""
// when it fails.
std::string RandomHex() {
  unsigned char bytes[kSecretBytes];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at bytes + got until all 32 are in.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// Accepts just the form RandomHex writes: 2 * 32 = 64 digits, lowercase.
bool IsSecret(const std::string& text) {
  if (text.size() != 2 * kSecretBytes) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The password of a file this program wrote ("machine HOST login USER
// password HEX"), when it is ours, private and well-formed; "" otherwise.
std::string ReadSecret(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails S_ISREG. The mask 077 covers the group
  // and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::string();
  std::ifstream in(path);
  std::string machine, host, login, user, passwordWord, password, more;
  // Reading a seventh word has to fail, so a file with extra entries counts as malformed.
  if (!(in >> machine >> host >> login >> user >> passwordWord >> password) || (in >> more))
    return std::string();
  if (machine != "machine" || host != DEMO_DIAG_HOST || login != "login" || user != kUser ||
      passwordWord != "password" || !IsSecret(password))
    return std::string();
  return password;
}

}  // namespace

bool EnsureDiagSecret(const std::string& folder, DiagSecret& secret, std::string& error) {
  if (folder.empty()) {
    error =
        "no state folder for the diagnostic server's secret: set HOME or XDG_STATE_HOME, or --diag-port 0";
    return false;
  }
  if (!MakeStateFolder(folder, error)) return false;
  secret.file = folder + "/diag.netrc";
  secret.user = kUser;
  secret.password = ReadSecret(secret.file);
  secret.created = false;
  if (!secret.password.empty()) return true;

  secret.password = RandomHex();
  if (secret.password.empty()) {
    error = ErrnoText("cannot read", "the system's random source");
    return false;
  }
  const std::string text =
      "machine " DEMO_DIAG_HOST " login " + secret.user + " password " + secret.password + "\n";
  if (!WriteStateFile(
          secret.file, 0600, [&text](FILE* f) { return std::fputs(text.c_str(), f) >= 0; }, error))
    return false;
  secret.created = true;
  return true;
}
