/*
 * Registers a static callback with the debug stream for the object's lifetime and appends the text
 * it receives to one string. The mutex guards that string, and each append wakes the waiters in
 * WaitFor, which search the whole text again.
 */
#include "DebugCatcher.h"

#include <chrono>

#include "REZevu/ZBDebug.h"

DebugCatcher::DebugCatcher() { ZBDBGAttachStream(this, &DebugCatcher::OnOutput); }

DebugCatcher::~DebugCatcher() { ZBDBGDetachStream(this, &DebugCatcher::OnOutput); }

int DebugCatcher::OnOutput(void* context, void*, int type, const char* text, int* length) {
  if (type != ZB_DBG_TYPE_TEXT || !text) return 0;
  auto* self = static_cast<DebugCatcher*>(context);
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // The byte count comes from length, not from a terminator; a null length appends nothing.
    self->m_text.append(text, length ? static_cast<size_t>(*length) : 0);
  }
  self->m_cv.notify_all();
  return 0;
}

std::string DebugCatcher::Text() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

bool DebugCatcher::Contains(const std::string& needle) const {
  return Text().find(needle) != std::string::npos;
}

bool DebugCatcher::WaitFor(const std::string& needle, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return m_text.find(needle) != std::string::npos; });
}

void DebugCatcher::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_text.clear();
}
