#include "REZevu/ZBTime.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {
std::atomic<bool> g_testClock{false};
std::atomic<uint64_t> g_testNow{0};
thread_local uint64_t t_held = 0;  // a CZBHeldTime's read, 0 without one
}  // namespace

uint64_t CZBTime::GetTimeMS() {
  if (g_testClock.load(std::memory_order_acquire)) return g_testNow.load(std::memory_order_acquire);
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

CZBTime CZBTime::Now() {
  using namespace std::chrono;
  return CZBTime(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

const char* CZBTime::ToString(char* buffer, size_t size) const {
  if (!buffer || size == 0) return buffer;
  time_t secs = static_cast<time_t>(m_ms / 1000);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  std::snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(m_ms % 1000));
  return buffer;
}

void CZBTime::EnableTestClock(bool enable, uint64_t start) {
  // The value is stored before the flag, so a reader that sees the test clock switched on does not
  // pick up an older value.
  g_testNow.store(start, std::memory_order_release);
  g_testClock.store(enable, std::memory_order_release);
}

void CZBTime::AdvanceTestClock(uint64_t ms) { g_testNow.fetch_add(ms, std::memory_order_acq_rel); }

bool CZBTime::IsTestClock() { return g_testClock.load(std::memory_order_acquire); }

uint64_t CZBTime::GetHeldTimeMS() {
  if (g_testClock.load(std::memory_order_acquire)) return g_testNow.load(std::memory_order_acquire);
  return t_held ? t_held : GetTimeMS();
}

CZBHeldTime::CZBHeldTime() : m_outer(t_held) {
  t_held = CZBTime::GetTimeMS();
}

CZBHeldTime::~CZBHeldTime() {
  t_held = m_outer;
}

void CZBTimeout::Setup(uint64_t ms, uint64_t now) {
  m_span = ms;
  m_start = now;
}

void CZBTimeout::Setup(uint64_t ms) {
  m_span = ms;
  m_start = CZBTime::GetTimeMS();
}

void CZBTimeout::Update(uint64_t now) { m_start = now ? now : CZBTime::GetTimeMS(); }

bool CZBTimeout::Check(uint64_t now, bool restart) {
  // A zero span means no timeout: Check() stays false and Remaining() reports UINT64_MAX.
  if (m_span == 0) return false;
  if (!now) now = CZBTime::GetTimeMS();
  // With a start of 1000 and a span of 500, 1499 gives false and 1500 gives true.
  bool out = now - m_start >= m_span;
  if (out && restart) m_start = now;
  return out;
}

uint64_t CZBTimeout::Remaining(uint64_t now) const {
  if (m_span == 0) return UINT64_MAX;
  if (!now) now = CZBTime::GetTimeMS();
  uint64_t used = now - m_start;
  return used >= m_span ? 0 : m_span - used;
}
