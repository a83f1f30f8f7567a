// The diagnostic server's credentials: a random secret kept owner-only in the
// demo's state folder as a netrc file, which dedovizer-logcat --netrc and
// curl --netrc-file read, so the secret never appears on a command line.
// Main thread only.
#pragma once

#include <string>

struct DiagSecret {
  std::string file;  // folder/diag.netrc, mode 0600
  std::string user;
  std::string password;  // 64 hexadecimal digits
  bool created = false;  // made by this call rather than found
};

// The machine name the file gives the credentials for: the diagnostic
// server's loopback address.
#define DEMO_DIAG_HOST "127.0.0.1"

// Makes sure folder exists with mode 0700 and holds diag.netrc with mode
// 0600, reading the secret from it, or making a new one from the system's
// random source when it is missing, malformed or was readable by others.
// False with a one-line reason in error.
bool EnsureDiagSecret(const std::string& folder, DiagSecret& secret, std::string& error);
