// Test fixture: a private temporary directory removed with its contents by
// the destructor, byte-exact file helpers, and a runner for external tools
// (openssl, python3, gzip) that work on files in it. One thread.
#pragma once

#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  // Path of name inside the directory.
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Makes a new, empty directory named prefix plus a random suffix in the
// system's temporary folder, readable by this user only where the platform
// has modes; returns its path, or "" on failure. Any thread.
std::string MakeTempDir(const std::string& prefix);

// A file open through the C runtime's descriptors (what CZBSocket::SendFile
// takes), for reading only or for writing only; closed on destruction. One
// thread.
class FileFd {
 public:
  explicit FileFd(const std::string& path, bool writeOnly = false);
  ~FileFd();
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;

  int Get() const { return m_fd; }
  bool IsValid() const { return m_fd >= 0; }
  // The descriptor's own read position, or -1.
  long long Position() const;

 private:
  int m_fd = -1;
};

// True when only this user may open path: no group or other mode bits; on
// Windows, which has ACLs instead, a protected DACL whose entries all allow
// this user alone. False when path cannot be read.
bool IsOwnerOnly(const std::string& path);
// True for a Windows build running under Wine, which creates files with the
// default DACL whatever security descriptor CreateFile was given (and reads
// back a DACL made from the Unix mode), so IsOwnerOnly cannot see what the
// library asked for there.
bool UnderWine();
// Lets other users read path: mode 0644; on Windows an
// unprotected DACL that also allows everyone to read.
bool LetOthersRead(const std::string& path);

bool WriteBytes(const std::string& path, const std::string& data);
// False when the file cannot be read.
bool ReadBytes(const std::string& path, std::string* data);
// Runs argv[0] from PATH with its arguments and waits up to timeout_ms.
// Returns the exit status (-1 on timeout or start failure); output holds the
// joined stdout and stderr when given.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr, int timeout_ms = 30000);
