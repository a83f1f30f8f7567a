#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ChildProcess.h"

TempDir::TempDir() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/dedovizer-XXXXXX";
  if (char* made = mkdtemp(pattern.data())) m_path = made;
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

bool WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

bool ReadBytes(const std::string& path, std::string* data) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  data->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

int RunTool(const std::vector<std::string>& argv, std::string* output, int timeout_ms) {
  ChildProcess child;
  if (!child.Start(argv)) return -1;
  child.CloseInput();
  int status = child.Wait(timeout_ms);
  if (output) *output = child.Output();
  return status;
}
