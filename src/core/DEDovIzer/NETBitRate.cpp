#include "CNETBitRate.h"

#include <mutex>
#include <new>

#include "REZevu/ZBTime.h"

namespace {

uint32_t NowOr(unsigned int time) {
  return time ? static_cast<uint32_t>(time) : static_cast<uint32_t>(CZBTime::GetTimeMS());
}

// A wrapped difference this large means b lies before a.
constexpr uint32_t kBackwards = 0x80000000u;

}  // namespace

CNETBitRate::CNETBitRate(unsigned int slice, unsigned int window)
    : m_slice(static_cast<uint16_t>(slice)), m_window(static_cast<uint16_t>(window)) {}

// The other meter is read under its own lock.
CNETBitRate::CNETBitRate(const CNETBitRate& other) : CZBObject(other) {
  CZBGuard lock(other.m_lock);
  m_slice = other.m_slice;
  m_window = other.m_window;
  try {
    m_active = other.m_active;
    m_total = other.m_total;
  } catch (const std::bad_alloc&) {
    m_active.clear();
  }
}

// The analysis cannot tell that copy is local to this call and needs no lock.
CNETBitRate& CNETBitRate::operator=(const CNETBitRate& other) ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (this == &other) return *this;
  // Copy under the other lock only, then swap in under ours: never two locks.
  CNETBitRate copy(other);
  CZBGuard lock(m_lock);
  m_slice = copy.m_slice;
  m_window = copy.m_window;
  m_active.swap(copy.m_active);
  m_total = copy.m_total;
  return *this;
}

CNETBitRate::~CNETBitRate() = default;

void CNETBitRate::Reset() {
  CZBGuard lock(m_lock);
  m_total = 0;
  m_active.clear();
  m_spare.clear();
}

int CNETBitRate::SetTimeSlc(unsigned int ms) {
  CZBGuard lock(m_lock);
  m_slice = ms < 10 ? 10 : static_cast<uint16_t>(ms);
  return 0;
}

int CNETBitRate::SetTimeWin(unsigned int ms) {
  CZBGuard lock(m_lock);
  m_window = ms < 1000 ? 1000 : static_cast<uint16_t>(ms);
  return 0;
}

void CNETBitRate::Expire(uint32_t now) {
  while (!m_active.empty()) {
    const Slice& r = m_active.front();
    // Age in wrapping arithmetic, so a window that spans the 2^32 wrap of the
    // clock keeps its records; a start after now gives a huge age and goes.
    if (static_cast<uint32_t>(now - r.start) <= m_window) break;
    m_total = m_total < r.bytes ? 0 : m_total - r.bytes;
    m_spare.splice(m_spare.end(), m_active, m_active.begin());
  }
}

int CNETBitRate::Update(unsigned int bytes, unsigned int time) {
  if (bytes == 0) return 0;
  CZBGuard lock(m_lock);
  uint32_t now = NowOr(time);
  Expire(now);
  if (!m_active.empty()) {
    Slice& t = m_active.back();
    uint32_t age = now - t.start;
    // Within the current slice, or a clock that stepped back: same record.
    if (age < m_slice || age >= kBackwards) {
      t.bytes += bytes;
      m_total += bytes;
      return 0;
    }
  }
  if (m_spare.empty()) {
    try {
      m_active.push_back(Slice{0, now});
    } catch (const std::bad_alloc&) {
      return 0;  // the bytes go uncounted rather than failing the caller
    }
  } else {
    m_active.splice(m_active.end(), m_spare, m_spare.begin());
    m_active.back() = Slice{0, now};
  }
  m_active.back().bytes += bytes;
  m_total += bytes;
  return 0;
}

unsigned int CNETBitRate::GetRate(unsigned int time) {
  CZBGuard lock(m_lock);
  uint32_t now = NowOr(time);
  if (m_active.empty()) return 0;
  uint32_t elapsed = now - m_active.front().start;
  if (elapsed == 0) return 0;
  auto rate = static_cast<uint32_t>(m_total * 8000u / elapsed);
  Expire(now);
  return rate;
}
