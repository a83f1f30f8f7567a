#include "WEBSocketFrame.h"

#include <cstring>

namespace {

// UTF-8 state: continuation bytes still due in the low byte, then the range
// the next one must fall in (it narrows only right after a lead byte).
unsigned int Utf8State(unsigned int need, unsigned int lo, unsigned int hi) {
  // For lead byte E0 this packs need 2, low A0 and high BF into 0xBFA002. A state of 0 means no
  // character is open.
  return need | lo << 8 | hi << 16;
}

}  // namespace

// ---- INETUTF8 ----

bool INETUTF8::Feed(unsigned int& state, const unsigned char* data, size_t length) {
  // Works on a local copy and stores it at each exit. The bytes E2 82 AC go from 0 to 0xBF8002,
  // then 0xBF8001, then back to 0, and the input may be split at any of these points.
  unsigned int s = state;
  for (size_t i = 0; i < length; ++i) {
    unsigned int b = data[i];
    if (s == 0) {
      if (b < 0x80) {
        // Runs of ASCII are the common case.
        continue;
      } else if (b >= 0xC2 && b <= 0xDF) {
        s = Utf8State(1, 0x80, 0xBF);
      } else if (b == 0xE0) {
        s = Utf8State(2, 0xA0, 0xBF);  // no overlong three-byte form
      } else if (b == 0xED) {
        s = Utf8State(2, 0x80, 0x9F);  // no surrogates
      } else if (b >= 0xE1 && b <= 0xEF) {
        s = Utf8State(2, 0x80, 0xBF);
      } else if (b == 0xF0) {
        s = Utf8State(3, 0x90, 0xBF);  // no overlong four-byte form
      } else if (b >= 0xF1 && b <= 0xF3) {
        s = Utf8State(3, 0x80, 0xBF);
      } else if (b == 0xF4) {
        s = Utf8State(3, 0x80, 0x8F);  // nothing past U+10FFFF
      } else {
        // Reached by 80 to C1, which are stray continuation bytes or overlong two-byte leads, and
        // by F5 to FF, which lie past the Unicode range.
        state = s;
        return false;
      }
      continue;
    }
    unsigned int lo = (s >> 8) & 0xFF, hi = (s >> 16) & 0xFF;
    if (b < lo || b > hi) {
      state = s;
      return false;
    }
    unsigned int need = (s & 0xFF) - 1;
    // The narrowed range applies to the second byte alone; the bytes after it may take the full 80
    // to BF.
    s = need ? Utf8State(need, 0x80, 0xBF) : 0;
  }
  state = s;
  return true;
}

bool INETUTF8::IsValid(const char* data, size_t length) {
  unsigned int state = 0;
  return Feed(state, reinterpret_cast<const unsigned char*>(data), length) && IsComplete(state);
}

// ---- INETWSFrame ----

int INETWSFrame::Append(CZBString& out, int opcode, bool fin, const void* data, size_t length,
                        const unsigned char* mask, bool rsv1) {
  unsigned char head[kMaxHead];
  size_t n = 0;
  head[n++] = static_cast<unsigned char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0F));
  unsigned char maskBit = mask ? 0x80 : 0;
  if (length < 126) {
    head[n++] = static_cast<unsigned char>(maskBit | length);
  } else if (length <= 0xFFFF) {
    head[n++] = static_cast<unsigned char>(maskBit | 126);
    head[n++] = static_cast<unsigned char>(length >> 8);
    head[n++] = static_cast<unsigned char>(length);
  } else {
    head[n++] = static_cast<unsigned char>(maskBit | 127);
    uint64_t v = length;
    for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<unsigned char>(v >> shift);
  }
  if (mask) {
    std::memcpy(head + n, mask, 4);
    n += 4;
  }
  char* tail = out.AllocBuffer(n + length);
  if (!tail) return ZB_E_FAILED;
  std::memcpy(tail, head, n);
  const unsigned char* src = static_cast<const unsigned char*>(data);
  unsigned char* dst = reinterpret_cast<unsigned char*>(tail + n);
  if (mask) {
    for (size_t i = 0; i < length; ++i) dst[i] = src[i] ^ mask[i & 3];
  } else if (length) {
    std::memcpy(dst, src, length);
  }
  out.Add(n + length);
  return ZB_OK;
}

bool INETWSFrame::IsValidCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;  // registered and private codes
  if (code < 1000 || code > 1014) return false;
  // 1004 is reserved; 1005 and 1006 only report, never travel.
  return code != 1004 && code != 1005 && code != 1006;
}

// ---- INETWSFrameReader ----

INETWSFrameReader::INETWSFrameReader(bool server, size_t maxMessage) : m_max(maxMessage), m_rsv1(false) {
  Reset(server);
}

void INETWSFrameReader::Reset(bool server) {
  m_server = server;
  m_phase = kHead;
  m_error = 0;
  m_event = kNone;
  m_fin = false;
  m_opcode = 0;
  m_masked = false;
  std::memset(m_mask, 0, sizeof m_mask);
  m_maskAt = 0;
  m_left = 0;
  m_type = 0;
  m_lastType = 0;
  m_compressed = false;
  m_lastCompressed = false;
  m_length = 0;
  m_utf8 = 0;
  m_message.Empty();
  m_controlLength = 0;
  m_closeCode = 0;
}

// Stores the result so later Read calls repeat it. After a bad frame the position of the next one
// is unknown, so reading cannot resume without Reset.
int INETWSFrameReader::Error(int result, int code) {
  m_phase = kFailed;
  m_error = result;
  m_closeCode = code;
  m_event = kNone;
  return result;
}

int INETWSFrameReader::Read(const char* data, size_t size) {
  // An event lasts for one call, so the caller must look at it before reading on.
  m_event = kNone;
  if (m_phase == kFailed) return m_error;
  if (m_phase == kClosed) return ZB_E_STATE;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  size_t used = 0;
  if (m_phase == kHead) {
    int r = ReadHead(p, size);
    // Nothing of a partial head is stored, so the caller has to keep those bytes and pass them
    // again with more behind them.
    if (r <= 0) return r;
    used = static_cast<size_t>(r);
    m_phase = kPayload;
  }
  int r = ReadPayload(p + used, size - used);
  if (r < 0) return r;
  used += static_cast<size_t>(r);
  // Also true right after the head of a frame without payload, so an empty ping completes in the
  // same call.
  if (m_left == 0) {
    int e = EndFrame();
    if (e < 0) return e;
  }
  // A payload is never larger than the int range here: the limit check at
  // the head bounds data frames, control frames hold 125 bytes.
  return static_cast<int>(used > 0x7FFFFFFF ? 0x7FFFFFFF : used);
}

// Checks each head byte as soon as it is there, so a bad frame fails at the
// same byte whether it comes whole or in pieces.
int INETWSFrameReader::ReadHead(const unsigned char* p, size_t size) {
  if (size == 0) return 0;
  unsigned char b0 = p[0];
  int opcode = b0 & 0x0F;
  // RSV2 and RSV3 have no meaning here; RSV1 only on the first frame of a
  // message, when compression was agreed.
  bool rsv1 = (b0 & 0x40) != 0;
  if ((b0 & 0x30) || (rsv1 && (!m_rsv1 || opcode == INETWSFrame::kContinuation || (opcode & 0x08))))
    return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
  bool fin = (b0 & 0x80) != 0;
  bool control = (opcode & 0x08) != 0;
  if (opcode != INETWSFrame::kContinuation && opcode != INETWSFrame::kText &&
      opcode != INETWSFrame::kBinary && opcode != INETWSFrame::kClose && opcode != INETWSFrame::kPing &&
      opcode != INETWSFrame::kPong)
    return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
  if (control && !fin) return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
  if (opcode == INETWSFrame::kContinuation && m_type == 0) return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
  if (!control && opcode != INETWSFrame::kContinuation && m_type != 0)
    return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
  if (size < 2) return 0;

  unsigned char b1 = p[1];
  bool masked = (b1 & 0x80) != 0;
  if (masked != m_server) return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
  unsigned int len7 = b1 & 0x7F;
  if (control && len7 > INETWSFrame::kMaxControl) return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
  size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  size_t need = 2 + extra + (masked ? 4 : 0);
  if (size < need) {
    // The top bit of a 64-bit length is already wrong before the rest.
    if (len7 == 127 && size > 2 && (p[2] & 0x80)) return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
    return 0;
  }
  uint64_t length = len7;
  if (extra) {
    length = 0;
    for (size_t i = 0; i < extra; ++i) length = length << 8 | p[2 + i];
    if (length >> 63) return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
  }
  if (!control) {
    size_t sofar = opcode == INETWSFrame::kContinuation ? m_length : 0;
    bool compressed = opcode == INETWSFrame::kContinuation ? m_compressed : rsv1;
    // Deflate adds a few bytes per stored block to what does not compress,
    // and a sender that flushes each fragment some ten bytes per fragment: a
    // quarter more covers fragments down to about 40 bytes.
    size_t max = compressed ? m_max + (m_max >> 2) + 256 : m_max;
    if (length > max || sofar > max - length) return Error(ZB_E_NO_ROOM, ZB_WS_CLOSE_TOO_BIG);
    if (opcode != INETWSFrame::kContinuation) {
      m_type = opcode;
      m_compressed = rsv1;
      m_length = 0;
      m_utf8 = 0;
      m_message.Empty();
    }
  } else {
    m_controlLength = 0;
  }
  m_fin = fin;
  m_opcode = opcode;
  m_masked = masked;
  if (masked) std::memcpy(m_mask, p + 2 + extra, 4);
  m_maskAt = 0;
  m_left = length;
  return static_cast<int>(need);
}

int INETWSFrameReader::ReadPayload(const unsigned char* p, size_t size) {
  size_t take = m_left < size ? static_cast<size_t>(m_left) : size;
  if (take == 0) return 0;
  unsigned char* dst;
  if (m_opcode & 0x08) {
    dst = m_control + m_controlLength;
  } else {
    char* tail = m_message.AllocBuffer(take);
    if (!tail) return Error(ZB_E_FAILED, ZB_WS_CLOSE_INTERNAL);
    dst = reinterpret_cast<unsigned char*>(tail);
  }
  if (m_masked) {
    for (size_t i = 0; i < take; ++i) dst[i] = p[i] ^ m_mask[(m_maskAt + i) & 3];
    m_maskAt = (m_maskAt + take) & 3;
  } else {
    std::memcpy(dst, p, take);
  }
  if (m_opcode & 0x08) {
    m_controlLength += take;
  } else {
    if (m_type == INETWSFrame::kText && !m_compressed && !INETUTF8::Feed(m_utf8, dst, take))
      return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_BAD_DATA);
    m_message.Add(take);
    m_length += take;
  }
  m_left -= take;
  return static_cast<int>(take);
}

int INETWSFrameReader::EndFrame() {
  m_phase = kHead;
  switch (m_opcode) {
    case INETWSFrame::kPing:
      m_event = kPing;
      return 0;
    case INETWSFrame::kPong:
      m_event = kPong;
      return 0;
    case INETWSFrame::kClose: {
      if (m_controlLength == 1) return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
      int code = ZB_WS_CLOSE_NO_STATUS;
      if (m_controlLength >= 2) {
        code = m_control[0] << 8 | m_control[1];
        if (!INETWSFrame::IsValidCloseCode(code)) return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
        if (!INETUTF8::IsValid(GetCloseReason(), GetCloseReasonLength()))
          return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_BAD_DATA);
      }
      m_closeCode = code;
      m_event = kClose;
      m_phase = kClosed;
      return 0;
    }
    default:
      if (!m_fin) return 0;
      if (m_type == INETWSFrame::kText && !m_compressed && !INETUTF8::IsComplete(m_utf8))
        return Error(ZB_E_BAD_DATA, ZB_WS_CLOSE_BAD_DATA);
      m_lastType = m_type;
      m_lastCompressed = m_compressed;
      m_type = 0;
      m_event = kMessage;
      return 0;
  }
}
