/*
 * Builds and parses binary frames held in reference-counted, reusable buffers. Acquire takes a
 * buffer from a shared pool or allocates one, FrameSetup or a setter writes the little-endian head
 * in front of the payload, and FrameInit reads a received head back into the fields. When the last
 * reference goes, Release offers the frame to the pool and deletes it if the pool declines. The
 * fields and the head bytes are two copies of the same facts, so code that changes a field must
 * rewrite the head.
 */
#include "REZevu/Packet.h"

#include "REZevu/ZBMutex.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"

namespace {

// Buffers come in power-of-two capacities so a released frame fits the next
// Acquire of a similar size. The pool keeps a bounded number per class and a
// bounded total, so a burst of big frames does not pin memory for good.
constexpr unsigned int kMinShift = 8;   // 256 bytes
constexpr unsigned int kMaxShift = 25;  // 32 MiB == ZB_FRAME_MAX_SIZE
constexpr size_t kMaxPerClass = 32;
constexpr uint64_t kMaxPoolBytes = 32ull * 1024 * 1024;

static_assert((1u << kMaxShift) == ZB_FRAME_MAX_SIZE, "largest class is the largest frame");

// Rounds up to a class: 300 gives shift 9 (512 bytes), 0 gives shift 8. Sizes above the largest
// class also end at kMaxShift, so callers check the limit first.
unsigned int ClassOf(unsigned int size) {
  unsigned int shift = kMinShift;
  while (shift < kMaxShift && (1u << shift) < size) ++shift;
  return shift;
}

void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Frames held by callers; those waiting in the pool are not counted. Relaxed order is enough
// because no other data depends on the number.
std::atomic<int> g_live{0};

}  // namespace

class CPacketPool {
 public:
  // Never destroyed: frames may be released during static destruction.
  static CPacketPool& Get() {
    static CPacketPool* pool = new CPacketPool;
    return *pool;
  }

  CPacket* Take(unsigned int shift) {
    CZBLockGuard lock(m_mutex);
    std::vector<CPacket*>& free = m_free[shift - kMinShift];
    if (free.empty()) return nullptr;
    CPacket* packet = free.back();
    free.pop_back();
    // The total counts capacities, not frame sizes, so it must drop by the same amount that Give
    // added.
    m_bytes -= packet->m_capacity;
    return packet;
  }

  // False when the pool is full; the caller frees the frame then.
  bool Give(CPacket* packet) {
    unsigned int shift = ClassOf(packet->m_capacity);
    // Take promises a buffer of the full class size. A capacity of 300 would land in the 512 class
    // and be too small there, so only exact powers of two are kept.
    if ((1u << shift) != packet->m_capacity) return false;
    CZBLockGuard lock(m_mutex);
    std::vector<CPacket*>& free = m_free[shift - kMinShift];
    // Both limits apply: one 32 MiB buffer uses up the whole byte budget, while 256-byte buffers
    // stop at 32 pieces, just 8 KiB.
    if (free.size() >= kMaxPerClass || m_bytes + packet->m_capacity > kMaxPoolBytes) return false;
    try {
      free.push_back(packet);
    } catch (const std::bad_alloc&) {
      return false;
    }
    m_bytes += packet->m_capacity;
    return true;
  }

  int Count() {
    CZBLockGuard lock(m_mutex);
    size_t n = 0;
    for (const auto& free : m_free) n += free.size();
    return static_cast<int>(n);
  }

  void Flush() {
    std::vector<CPacket*> all;
    {
      CZBLockGuard lock(m_mutex);
      for (auto& free : m_free) {
        all.insert(all.end(), free.begin(), free.end());
        free.clear();
        free.shrink_to_fit();
      }
      m_bytes = 0;
    }
    // The frames are already out of the lists, so deleting them needs no lock and does not hold up
    // other threads.
    for (CPacket* packet : all) delete packet;
  }

  static void Destroy(CPacket* packet) { delete packet; }

 private:
  CZBLock m_mutex;  // short hand-overs, never re-entered
  std::vector<CPacket*> m_free[kMaxShift - kMinShift + 1] ZB_GUARDED_BY(m_mutex);
  uint64_t m_bytes ZB_GUARDED_BY(m_mutex) = 0;
};

CPacket::CPacket(unsigned int capacity, unsigned char* buffer) : m_buffer(buffer), m_capacity(capacity) {}

CPacket::~CPacket() {
  delete[] m_buffer;
}

CPacket* CPacket::Acquire(unsigned int size) {
  if (size > ZB_FRAME_MAX_SIZE) return nullptr;
  unsigned int shift = ClassOf(size);
  CPacket* packet = CPacketPool::Get().Take(shift);
  if (packet) {
    packet->IZBRef::AddRef();  // 0 -> 1: the caller's reference
  } else {
    unsigned int capacity = 1u << shift;
    unsigned char* buffer = ZBNewArray<unsigned char>(capacity);
    if (!buffer) return nullptr;
    packet = ZBNew<CPacket>(capacity, buffer);
    if (!packet) {
      delete[] buffer;
      return nullptr;
    }
  }
  // Capacity may exceed size. ClearHead resets the fields only; the bytes of a reused buffer stay
  // as they were.
  packet->m_size = size;
  packet->ClearHead();
  g_live.fetch_add(1, std::memory_order_relaxed);
  return packet;
}

CPacket* CPacket::Create(unsigned char type, unsigned char codec, unsigned int flags, float fps,
                         uint64_t timestamp, const void* payload, unsigned int length) {
  // Comparing against the limit minus the head keeps the sum below from wrapping around for a huge
  // length.
  if (length > ZB_FRAME_MAX_SIZE - ZB_FRAME_HEAD_SIZE) return nullptr;
  CPacket* packet = Acquire(ZB_FRAME_HEAD_SIZE + length);
  if (!packet) return nullptr;
  packet->FrameSetup(type, codec, flags, fps, timestamp, payload, length);
  return packet;
}

int CPacket::AddRef() {
  return IZBRef::AddRef();
}

int CPacket::Release() {
  int left = IZBRef::Release();
  if (left == 0) {
    // Counted down before Give, because once pooled the frame may be taken by another thread at
    // once. From there on only the local copy of the count is used.
    g_live.fetch_sub(1, std::memory_order_relaxed);
    if (!CPacketPool::Get().Give(this)) CPacketPool::Destroy(this);
  }
  return left;
}

int CPacket::GetRef() {
  return IZBRef::GetRef();
}

void CPacket::ClearHead() {
  m_length = 0;
  m_type = 0;
  m_codec = ZB_CODEC_NONE;
  m_flags = 0;
  m_fps = 0.0f;
  m_timestamp = 0;
}

// Growing replaces the buffer without copying, so the old content is lost; within the capacity the
// bytes stay. On failure the frame is unchanged.
bool CPacket::Resize(unsigned int size) {
  if (size > ZB_FRAME_MAX_SIZE) return false;
  if (size > m_capacity) {
    unsigned int capacity = 1u << ClassOf(size);
    unsigned char* buffer = ZBNewArray<unsigned char>(capacity);
    if (!buffer) return false;
    delete[] m_buffer;
    m_buffer = buffer;
    m_capacity = capacity;
  }
  m_size = size;
  return true;
}

int CPacket::FrameInit() {
  const unsigned char* h = m_buffer;
  float fps = 0.0f;
  // The size test comes first so that a short frame's head is not read. The stored length must
  // match exactly: 100 bytes behind the head need a length field of 100.
  bool valid = m_size >= ZB_FRAME_HEAD_SIZE && Get16(h) == ZB_FRAME_MAGIC && h[2] == ZB_FRAME_VERSION &&
               h[3] == ZB_FRAME_HEAD_SIZE && Get32(h + 8) == m_size - ZB_FRAME_HEAD_SIZE;
  if (valid) {
    uint32_t bits = Get32(h + 12);
    std::memcpy(&fps, &bits, sizeof(fps));
    valid = std::isfinite(fps);
  }
  if (!valid) {
    ClearHead();
    return ZB_E_BAD_DATA;
  }
  m_type = h[4];
  m_codec = h[5];
  m_flags = Get16(h + 6);
  m_length = m_size - ZB_FRAME_HEAD_SIZE;
  m_fps = fps;
  m_timestamp = Get64(h + 16);
  return ZB_OK;
}

int CPacket::FrameInit(const void* buffer, unsigned int size) {
  if (!buffer && size) return ZB_E_INVALID_ARG;
  if (!Resize(size)) {
    ClearHead();
    return ZB_E_NO_BUFFER;
  }
  if (size) std::memcpy(m_buffer, buffer, size);
  return FrameInit();
}

int CPacket::FrameSetup(unsigned char type, unsigned char codec, unsigned int flags, float fps,
                        uint64_t timestamp, const void* payload, unsigned int length) {
  if (length > ZB_FRAME_MAX_SIZE - ZB_FRAME_HEAD_SIZE || !Resize(ZB_FRAME_HEAD_SIZE + length))
    return ZB_E_NO_BUFFER;
  m_type = type;
  m_codec = codec;
  // The head has 16 bits for flags, so 0x12345 is kept as 0x2345 and the field agrees with what a
  // reader gets.
  m_flags = flags & 0xFFFF;
  // FrameInit rejects NaN and infinity, so they are replaced by 0 here.
  m_fps = std::isfinite(fps) ? fps : 0.0f;
  m_timestamp = timestamp;
  m_length = length;
  // With a null payload the length still counts, and the payload bytes are left for the caller to
  // fill in.
  if (payload && length) std::memmove(m_buffer + ZB_FRAME_HEAD_SIZE, payload, length);
  WriteHead();
  return ZB_OK;
}

void CPacket::WriteHead() {
  unsigned char* h = m_buffer;
  Put16(h, ZB_FRAME_MAGIC);
  h[2] = ZB_FRAME_VERSION;
  h[3] = ZB_FRAME_HEAD_SIZE;
  h[4] = m_type;
  h[5] = m_codec;
  Put16(h + 6, static_cast<uint16_t>(m_flags));
  Put32(h + 8, m_length);
  uint32_t bits;
  std::memcpy(&bits, &m_fps, sizeof(bits));
  Put32(h + 12, bits);
  Put64(h + 16, m_timestamp);
  // Clears bytes 24 to 31, which FrameInit does not read, so a reused buffer does not carry old
  // data there.
  Put64(h + 24, 0);
}

void CPacket::SyncHead() {
  // A producer may fill an acquired buffer directly: the whole buffer past
  // the head is then the payload.
  if (m_size < ZB_FRAME_HEAD_SIZE) return;
  // Length is derived anew from m_size, so a setter called after Resize also brings the head in
  // line with the new size.
  m_length = m_size - ZB_FRAME_HEAD_SIZE;
  WriteHead();
}

void CPacket::FrameGetTime(CZBTime* time) const {
  if (time) time->SetMS(static_cast<int64_t>(m_timestamp));
}

void CPacket::FrameSetType(unsigned char type) {
  m_type = type;
  SyncHead();
}

void CPacket::FrameSetFlags(unsigned int flags) {
  m_flags = flags & 0xFFFF;
  SyncHead();
}

void CPacket::FrameSetFPS(float fps) {
  m_fps = std::isfinite(fps) ? fps : 0.0f;
  SyncHead();
}

void CPacket::FrameSetTimeStamp(uint64_t timestamp) {
  m_timestamp = timestamp;
  SyncHead();
}

int CPacket::GetLiveCount() {
  return g_live.load(std::memory_order_relaxed);
}

int CPacket::GetPoolCount() {
  return CPacketPool::Get().Count();
}

void CPacket::PoolFlush() {
  CPacketPool::Get().Flush();
}
