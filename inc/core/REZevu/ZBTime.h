// Time for the whole family. CZBTime::GetTimeMS is a monotonic millisecond
// clock; a test can freeze and advance it (CZBTestClock) so time rules are
// tested without sleeping. CZBTime values are wall-clock instants (frame
// times). CZBTimeout is one time limit. All statics are thread-safe; a
// CZBTime or CZBTimeout object belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "REZevu/ZBDefine.h"

class REZEVU_API CZBTime {
 public:
  CZBTime() = default;
  explicit CZBTime(int64_t ms) : m_ms(ms) {}

  // Monotonic milliseconds (or the test clock while one is installed).
  static uint64_t GetTimeMS();
  // a - b in milliseconds.
  static int64_t GetTimeSpan(const CZBTime& a, const CZBTime& b) { return a.m_ms - b.m_ms; }
  // The current wall-clock time.
  static CZBTime Now();

  int64_t GetMS() const { return m_ms; }
  void SetMS(int64_t ms) { m_ms = ms; }
  bool IsZero() const { return m_ms == 0; }
  // "YYYY-MM-DD hh:mm:ss.mmm" in local time; returns buffer.
  const char* ToString(char* buffer, size_t size) const;

  // Test hook: while enabled, GetTimeMS returns a manual value that only
  // AdvanceTestClock moves. Threads keep waiting in real time, bounded,
  // so they see an advanced clock on their next cycle.
  static void EnableTestClock(bool enable, uint64_t start = 1000000);
  static void AdvanceTestClock(uint64_t ms);
  static bool IsTestClock();

  // The time a CZBHeldTime holds on this thread, else GetTimeMS(). The test
  // clock, while installed, is read directly.
  static uint64_t GetHeldTimeMS();

 private:
  int64_t m_ms = 0;  // milliseconds since 1970-01-01 UTC
};

// RAII test clock for tests: frozen from construction to destruction.
class CZBTestClock {
 public:
  explicit CZBTestClock(uint64_t start = 1000000) { CZBTime::EnableTestClock(true, start); }
  ~CZBTestClock() { CZBTime::EnableTestClock(false); }
  void Advance(uint64_t ms) { CZBTime::AdvanceTestClock(ms); }
  CZBTestClock(const CZBTestClock&) = delete;
  CZBTestClock& operator=(const CZBTestClock&) = delete;
};

// Holds one clock read for the calling thread while it lives, so the calls
// of one pass share it (GetHeldTimeMS) instead of reading the clock each
// time. Scoped to one thread; nests (the inner one reads afresh and gives
// the outer one its time back). Not for loops that wait for time to pass.
class REZEVU_API CZBHeldTime {
 public:
  CZBHeldTime();
  ~CZBHeldTime();
  CZBHeldTime(const CZBHeldTime&) = delete;
  CZBHeldTime& operator=(const CZBHeldTime&) = delete;

 private:
  uint64_t m_outer;
};

class REZEVU_API CZBTimeout {
 public:
  CZBTimeout() = default;
  explicit CZBTimeout(uint64_t ms) { Setup(ms); }
  // Start a span of ms; 0 is a timer that never runs out.
  void Setup(uint64_t ms);
  // The same from a time already read (GetTimeMS's scale).
  void Setup(uint64_t ms, uint64_t now);
  // Restart the span from now (now == 0 reads the clock).
  void Update(uint64_t now = 0);
  // True once the span has run out; restart starts it again when it has.
  bool Check(uint64_t now = 0, bool restart = false);
  // Milliseconds left (0 when run out, UINT64_MAX for a never-ending span).
  uint64_t Remaining(uint64_t now = 0) const;
  uint64_t GetSpan() const { return m_span; }

 private:
  uint64_t m_span = 0;
  uint64_t m_start = 0;
};
