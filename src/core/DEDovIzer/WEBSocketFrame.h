// WebSocket framing without sockets: INETWSFrameReader reads frames from
// bytes and a saved state (a pure function of both: bytes consumed, 0 for an
// incomplete frame head, a negative code for bad input) and joins fragments
// into messages; INETWSFrame builds frames; INETUTF8 checks UTF-8 in pieces.
// One thread at a time per object; the statics are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CZBNetWebSocket.h"
#include "DEDovIzerDefine.h"
#include "REZevu/ZBString.h"

// UTF-8 checked in pieces: a character may be split between two Feed calls.
// Rejects overlong forms, surrogates and code points past U+10FFFF.
class INETUTF8 {
 public:
  // false at the first byte that cannot continue valid UTF-8; the state is
  // then undefined until Reset.
  static bool Feed(unsigned int& state, const unsigned char* data, size_t length);
  // true when the text fed so far ends on a whole character.
  static bool IsComplete(unsigned int state) { return state == 0; }
  static bool IsValid(const char* data, size_t length);
};

class INETWSFrame {
 public:
  enum Opcode { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
  static const size_t kMaxControl = 125;
  static const size_t kMaxHead = 14;

  // Appends one frame: head, then data masked with mask (4 bytes) or plain
  // when mask is null; rsv1 marks a compressed message. 0; ZB_E_FAILED when
  // memory runs out (out unchanged).
  static int Append(CZBString& out, int opcode, bool fin, const void* data, size_t length,
                    const unsigned char* mask, bool rsv1 = false);
  // Whether a peer may put code in a close frame.
  static bool IsValidCloseCode(int code);
};

class INETWSFrameReader {
 public:
  enum Event { kNone, kMessage, kPing, kPong, kClose };

  // server: frames must come masked (a server reads a client) or unmasked.
  explicit INETWSFrameReader(bool server = true, size_t maxMessage = ZB_WS_MAX_MESSAGE);
  INETWSFrameReader(const INETWSFrameReader&) = delete;
  INETWSFrameReader& operator=(const INETWSFrameReader&) = delete;

  // Back to the start of a stream, for the given side.
  void Reset(bool server);
  // Messages longer than bytes fail with 1009; checked at each frame head
  // (a compressed message is allowed what deflate may add to bytes, a
  // quarter more, for a sender that flushes every small fragment; its
  // inflated size is the caller's to check).
  void SetMaxMessage(size_t bytes) { m_max = bytes; }
  // Whether RSV1 may mark the first frame of a message as compressed (agreed
  // permessage-deflate). Such a message is joined as it came; its UTF-8 is
  // the caller's to check once inflated.
  void SetCompression(bool allowed) { m_rsv1 = allowed; }
  // Fails the stream for a fault found in a message after it was read (as
  // Read would: every later call returns result, GetCloseCode gives code).
  int Reject(int result, int code) { return Error(result, code); }

  // Reads from data[0, size). Returns the bytes consumed (> 0); 0 when the
  // bytes hold only part of a frame head (nothing consumed: give them again
  // with more behind them); ZB_E_BAD_DATA for a frame that breaks the
  // protocol or text that is not UTF-8, ZB_E_NO_ROOM for a message over the
  // limit, ZB_E_FAILED when memory runs out (GetCloseCode: the code to send;
  // every later call fails the same way); ZB_E_STATE after a close frame.
  // Payload is taken as it comes, so a frame may need several calls. A call
  // stops after a frame that completes an event (GetEvent).
  int Read(const char* data, size_t size);

  // What the last Read completed: kNone, kMessage (GetMessage and
  // GetMessageType), kPing or kPong (GetControl), or kClose (GetCloseCode,
  // GetCloseReason).
  Event GetEvent() const { return m_event; }
  // The message: whole after kMessage, until the next data frame starts. The
  // caller may take it (Swap).
  CZBString& GetMessage() { return m_message; }
  int GetMessageType() const { return m_lastType; }
  // Whether that message came compressed (RSV1 on its first frame).
  bool IsMessageCompressed() const { return m_lastCompressed; }
  const char* GetControl() const { return reinterpret_cast<const char*>(m_control); }
  size_t GetControlLength() const { return m_controlLength; }
  // After kClose the peer's code (ZB_WS_CLOSE_NO_STATUS when none); after an
  // error the code to close with; 0 otherwise.
  int GetCloseCode() const { return m_closeCode; }
  const char* GetCloseReason() const { return GetControl() + (m_controlLength > 2 ? 2 : m_controlLength); }
  size_t GetCloseReasonLength() const { return m_controlLength > 2 ? m_controlLength - 2 : 0; }

 private:
  enum Phase { kHead, kPayload, kFailed, kClosed };

  int ReadHead(const unsigned char* p, size_t size);
  int ReadPayload(const unsigned char* p, size_t size);
  int EndFrame();
  int Error(int result, int code);

  bool m_server;
  size_t m_max;
  bool m_rsv1;  // compressed messages allowed
  Phase m_phase;
  int m_error;  // the result every call repeats once failed
  Event m_event;
  // The frame being read.
  bool m_fin;
  int m_opcode;
  bool m_masked;
  unsigned char m_mask[4];
  size_t m_maskAt;
  uint64_t m_left;  // payload bytes still to come
  // The message being joined: its type (0 when none is open), bytes so far
  // and UTF-8 state for text.
  int m_type;
  int m_lastType;
  bool m_compressed;  // the message being joined came compressed
  bool m_lastCompressed;
  size_t m_length;
  unsigned int m_utf8;
  CZBString m_message;
  // The control frame being read (payload at most 125 bytes).
  unsigned char m_control[INETWSFrame::kMaxControl];
  size_t m_controlLength;
  int m_closeCode;
};
