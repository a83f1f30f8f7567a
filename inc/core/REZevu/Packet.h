// CPacket is the family's reference-counted media frame: one frame buffer
// holding a fixed frame head followed by the payload. AddRef/Release are safe
// from any thread; a frame's contents belong to its producer until it is
// shared, then they are read-only. Acquire and the last Release recycle
// frames through a bounded, thread-safe free pool.
#pragma once

#include <cstdint>

#include "REZevu/ZBMemory.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBTime.h"

// Frame types as the queues read them.
#define ZB_FRAME_TYPE_P 0             // P frame
#define ZB_FRAME_TYPE_I 1             // I frame, starts a GOP
#define ZB_FRAME_TYPE_PICTURE 4       // with codec ZB_CODEC_MJPEG: a GOP-free frame
#define ZB_FRAME_TYPE_VI 9            // virtual I frame, may start a GOP
#define ZB_FRAME_TYPE_DISCARDABLE 10  // first kind to be dropped under backlog

// Codecs.
#define ZB_CODEC_NONE 0
#define ZB_CODEC_H264 1
#define ZB_CODEC_H265 2
#define ZB_CODEC_MJPEG 3
#define ZB_CODEC_G711A 16
#define ZB_CODEC_G711U 17
#define ZB_CODEC_AAC 18

// Frame flags.
#define ZB_FRAME_FLAG_KEY 0x0001      // key frame (decodable on its own)
#define ZB_FRAME_FLAG_VIDEO 0x0002    // video; without it audio or other data
#define ZB_FRAME_FLAG_HASVI 0x0004    // the GOP carries virtual I frames
#define ZB_FRAME_FLAG_VI 0x0008       // this frame is a virtual I frame
#define ZB_FRAME_FLAG_SMART 0x0010    // analytics data that needs no GOP
#define ZB_FRAME_FLAG_PICTURE 0x0020  // still picture that needs no GOP

// Frame head at the start of every frame buffer, 32 bytes, little-endian:
//   off size field
//     0    2 magic 0x4246 (bytes 46 42)
//     2    1 version, 1
//     3    1 head size, 32
//     4    1 frame type (ZB_FRAME_TYPE_*)
//     5    1 codec (ZB_CODEC_*)
//     6    2 flags (ZB_FRAME_FLAG_*)
//     8    4 payload length: frame buffer size minus 32
//    12    4 frame rate, IEEE-754 single precision bits
//    16    8 time stamp, ms; also the frame time (ms since 1970 for live frames)
//    24    8 reserved, written 0, ignored on reading
// The payload follows at offset 32.
#define ZB_FRAME_HEAD_SIZE 32
#define ZB_FRAME_MAGIC 0x4246
#define ZB_FRAME_VERSION 1
// Largest frame buffer Acquire hands out; a bigger size announced by a peer
// is refused rather than allocated.
#define ZB_FRAME_MAX_SIZE (32u * 1024u * 1024u)

class REZEVU_API CPacket : public IZBRef {
 public:
  // A frame whose buffer holds size bytes (FrameGetSize() == size), with one
  // reference for the caller. The bytes are not initialised: a receiver
  // fills FrameGetBuffer() and then calls FrameInit(); a producer calls
  // FrameSetup. Null when size exceeds ZB_FRAME_MAX_SIZE or memory runs out.
  static CPacket* Acquire(unsigned int size);
  // Acquire + FrameSetup in one step; null on failure.
  static CPacket* Create(unsigned char type, unsigned char codec, unsigned int flags, float fps,
                         uint64_t timestamp, const void* payload, unsigned int length);

  int AddRef() override;
  // At 0 the frame goes back to the free pool (or is freed when the pool is
  // full); returns the remaining count.
  int Release() override;
  int GetRef() override;

  // Restores the frame from the frame buffer as received (FrameGetSize()
  // bytes in FrameGetBuffer()): 0 when the head is valid and its payload
  // length matches the buffer; ZB_E_BAD_DATA otherwise, and the frame then
  // reads as an empty non-video frame.
  int FrameInit();
  // Copies a received frame buffer and restores from it as FrameInit();
  // ZB_E_NO_BUFFER when memory runs out or size is too large.
  int FrameInit(const void* buffer, unsigned int size);
  // Builds the frame: writes the head and copies length payload bytes
  // (payload null: reserves them for the caller to fill via FrameGetData()).
  // 0, or ZB_E_NO_BUFFER when the buffer cannot grow.
  int FrameSetup(unsigned char type, unsigned char codec, unsigned int flags, float fps, uint64_t timestamp,
                 const void* payload, unsigned int length);

  // The whole frame buffer: head and payload.
  unsigned char* FrameGetBuffer() { return m_buffer; }
  unsigned int FrameGetSize() const { return m_size; }
  // The payload; its length is 0 until the frame is set up or restored.
  unsigned char* FrameGetData() { return m_buffer + ZB_FRAME_HEAD_SIZE; }
  unsigned int FrameGetLength() const { return m_length; }

  unsigned char FrameGetType() const { return m_type; }
  unsigned char FrameGetCodec() const { return m_codec; }
  unsigned int FrameGetFlags() const { return m_flags; }
  float FrameGetFPS() const { return m_fps; }
  uint64_t FrameGetTimeStamp() const { return m_timestamp; }
  // The frame time as a CZBTime value (the time stamp in ms).
  void FrameGetTime(CZBTime* time) const;

  bool FrameIsKey() const { return (m_flags & ZB_FRAME_FLAG_KEY) != 0; }
  bool FrameIsVideo() const { return (m_flags & ZB_FRAME_FLAG_VIDEO) != 0; }
  bool FrameHasVI() const { return (m_flags & ZB_FRAME_FLAG_HASVI) != 0; }
  bool FrameIsVI() const { return (m_flags & ZB_FRAME_FLAG_VI) != 0; }
  bool FrameIsSmart() const { return (m_flags & ZB_FRAME_FLAG_SMART) != 0; }
  bool FrameIsPicture() const { return (m_flags & ZB_FRAME_FLAG_PICTURE) != 0; }
  bool FrameIsH264() const { return m_codec == ZB_CODEC_H264; }
  bool FrameIsH265() const { return m_codec == ZB_CODEC_H265; }

  // Head field setters; they rewrite the head. On an acquired buffer that
  // was filled directly they make the bytes past the head the payload.
  void FrameSetType(unsigned char type);
  void FrameSetFlags(unsigned int flags);
  void FrameSetFPS(float fps);
  void FrameSetTimeStamp(uint64_t timestamp);

  // Frames handed out by Acquire and not yet released to 0, process-wide
  // (for leak checks in tests and diagnostics).
  static int GetLiveCount();
  // Frames waiting in the free pool, and freeing them all.
  static int GetPoolCount();
  static void PoolFlush();

  CPacket(const CPacket&) = delete;
  CPacket& operator=(const CPacket&) = delete;

 private:
  friend class CPacketPool;
  explicit CPacket(unsigned int capacity, unsigned char* buffer);
  template <class T, class... Args>
  friend T* ZBNew(Args&&... args) noexcept;
  ~CPacket() override;

  bool Resize(unsigned int size);
  void ClearHead();
  void WriteHead();
  void SyncHead();

  unsigned char* m_buffer;  // capacity bytes, owned
  unsigned int m_capacity;
  unsigned int m_size = 0;    // frame buffer bytes in use
  unsigned int m_length = 0;  // payload bytes (valid head only)
  unsigned char m_type = 0;
  unsigned char m_codec = 0;
  unsigned int m_flags = 0;
  float m_fps = 0.0f;
  uint64_t m_timestamp = 0;
};
