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

bool WriteBytes(const std::string& path, const std::string& data);
// False when the file cannot be read.
bool ReadBytes(const std::string& path, std::string* data);
// Runs argv[0] from PATH with its arguments and waits up to timeout_ms.
// Returns the exit status (-1 on timeout or start failure); output holds the
// joined stdout and stderr when given.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr, int timeout_ms = 30000);
