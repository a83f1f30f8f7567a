// Test fixture: collects every debug line written while it is alive, so a
// test can assert on the library's own lines. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class DebugCatcher {
 public:
  DebugCatcher();
  ~DebugCatcher();
  DebugCatcher(const DebugCatcher&) = delete;
  DebugCatcher& operator=(const DebugCatcher&) = delete;

  // Everything caught so far, joined.
  std::string Text() const;
  bool Contains(const std::string& needle) const;
  // Waits up to timeout_ms for needle to appear; true when it did.
  bool WaitFor(const std::string& needle, int timeout_ms = 5000) const;
  void Clear();

 private:
  static int OnOutput(void* context, void*, int type, const char* text, int* length);

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::string m_text;
};
