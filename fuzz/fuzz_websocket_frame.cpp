// Fuzz target for the WebSocket frame reader. The first input byte picks the
// side (server or client) and the message size limit, the second a split
// point. The rest is read whole and in two pieces, keeping what a call did
// not consume as a socket layer does; both must give the same events and the
// same end. No call may take more bytes than it was given, a message stays
// within the limit, and text is valid UTF-8 by a second, independent
// decoder. Then the same bytes are framed by the builder and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "WEBSocketFrame.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Decodes code points one by one: shortest forms only, no surrogates,
// nothing past U+10FFFF.
bool DecodesAsUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string Replay(bool server, size_t max, const std::string& input, size_t split) {
  INETWSFrameReader reader(server, max);
  std::string events, pending;
  const size_t cuts[] = {split, input.size()};
  size_t from = 0;
  for (size_t to : cuts) {
    pending.append(input, from, to - from);
    from = to;
    size_t pos = 0;
    while (pos < pending.size()) {
      size_t left = pending.size() - pos;
      int r = reader.Read(pending.data() + pos, left);
      if (r < 0) {
        Check(r != ZB_E_STATE || reader.GetEvent() == INETWSFrameReader::kNone);
        return events + "E" + std::to_string(r) + ":" + std::to_string(reader.GetCloseCode());
      }
      if (r == 0) break;
      Check(static_cast<size_t>(r) <= left);
      pos += static_cast<size_t>(r);
      switch (reader.GetEvent()) {
        case INETWSFrameReader::kMessage: {
          CZBString& m = reader.GetMessage();
          std::string text(m.GetData(), m.GetLength());
          Check(text.size() <= max);
          if (reader.GetMessageType() == INETWSFrame::kText) Check(DecodesAsUTF8(text));
          events += "M" + std::to_string(reader.GetMessageType()) + ":" + text + ";";
          break;
        }
        case INETWSFrameReader::kPing:
        case INETWSFrameReader::kPong:
          Check(reader.GetControlLength() <= INETWSFrame::kMaxControl);
          events += "C" + std::string(reader.GetControl(), reader.GetControlLength()) + ";";
          break;
        case INETWSFrameReader::kClose: {
          Check(reader.GetCloseCode() == ZB_WS_CLOSE_NO_STATUS ||
                INETWSFrame::IsValidCloseCode(reader.GetCloseCode()));
          std::string reason(reader.GetCloseReason(), reader.GetCloseReasonLength());
          Check(DecodesAsUTF8(reason));
          events += "X" + std::to_string(reader.GetCloseCode()) + ":" + reason + ";";
          break;
        }
        case INETWSFrameReader::kNone:
          break;
      }
    }
    pending.erase(0, pos);
  }
  return events + "P" + std::to_string(pending.size());
}

// Frames data as one binary message cut in up to three fragments, with a
// ping between, and checks that it reads back whole.
void RoundTrip(bool masked, const std::string& data, size_t split) {
  static const unsigned char kMask[4] = {0x5a, 0x01, 0xff, 0x80};
  const unsigned char* mask = masked ? kMask : nullptr;
  CZBString out;
  Check(INETWSFrame::Append(out, INETWSFrame::kBinary, false, data.data(), split, mask) == ZB_OK);
  Check(INETWSFrame::Append(out, INETWSFrame::kPing, true, "p", 1, mask) == ZB_OK);
  Check(INETWSFrame::Append(out, INETWSFrame::kContinuation, true, data.data() + split, data.size() - split,
                            mask) == ZB_OK);
  std::string frames(out.GetData(), out.GetLength());
  Check(Replay(masked, data.size(), frames, split % (frames.size() + 1)) == "Cp;M2:" + data + ";P0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2 || size > 1 << 20) return 0;
  bool server = bytes[0] & 1;
  // Limits around the length forms, and the default.
  const size_t limits[] = {0, 1, 125, 126, 1000, 65535, 65536, ZB_WS_MAX_MESSAGE};
  size_t max = limits[(bytes[0] >> 1) % 8];
  std::string input(reinterpret_cast<const char*>(bytes + 2), size - 2);
  size_t split = input.empty() ? 0 : bytes[1] % (input.size() + 1);
  Check(Replay(server, max, input, input.size()) == Replay(server, max, input, split));
  RoundTrip(server, input, split);
  return 0;
}
