// WebSocket framing without sockets: the frame reader's table replayed whole,
// byte by byte and split, the UTF-8 check in pieces, the frame builder read
// back, and which close codes a peer may send.
#include <gtest/gtest.h>

#include "WSTestPeer.h"

#include <cstdint>
#include <string>
#include <vector>

#include "ParserReplay.h"
#include "WEBSocketFrame.h"

namespace {

// Checks a WebSocket frame reader, a frame builder, an incremental UTF-8 check and a close code
// rule on bytes held in memory. The reader's cases are rows of input bytes and the event text they
// must produce. Each row is replayed through a new reader with the input cut in various ways, so
// the result may not depend on where a read ends. The remaining tests call the classes directly
// for what a row can't express: return values on partial heads, reuse after an error, and taking
// the message out. Built frames are compared with hand-built ones and then read back.
std::string Unmasked(unsigned char b0, const std::string& payload) {
  return WSFrame(b0, payload, false);
}

// Makes a repeatable payload in which neighbouring bytes differ, so lost, doubled or shifted bytes
// show up in a comparison. Bytes(3, 1) gives 1, 32, 63. Because 31 is odd, the pattern runs
// through all 256 values before it repeats, so the payload also holds zeros and bytes that are not
// valid UTF-8.
std::string Bytes(size_t n, unsigned char seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// Long payloads are shown by size and a digest, so a failing row stays short.
std::string Show(const std::string& payload) {
  // Payloads of up to 40 bytes stay readable. Rows and Replay both format messages through this
  // function, so a change of format reaches the expected and the actual text together.
  if (payload.size() <= 40) return payload;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : payload) h = (h ^ c) * 1099511628211ull;
  return "[" + std::to_string(payload.size()) + " bytes #" + std::to_string(h % 100000) + "]";
}

struct Row {
  const char* note;
  // True gives a reader for the server side, which requires masked frames and refuses unmasked
  // ones. False gives the client side, where it is the other way round.
  bool server;
  // Largest message size the reader accepts. It covers the sum of a message's fragments and starts
  // afresh with each message.
  size_t max;
  std::string input;
  std::string expected;  // the events, each followed by '|'
};

// Feeds input in pieces cut at cuts (ascending offsets), keeping what a call
// did not consume in front of the next piece as a socket layer does, and
// writes down every event.
std::string Replay(const Row& row, const std::vector<size_t>& cuts) {
  // A new reader for each replay, because a failed or closed reader would carry its state into the
  // next way of cutting the input.
  INETWSFrameReader reader(row.server, row.max);
  std::string events, pending;
  size_t from = 0;
  // One more round than there are cuts, the last one taking the rest of the input. Seven bytes
  // with cuts 2 and 5 arrive as 0-2, 2-5 and 5-7; with no cuts the whole input comes at once.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : row.input.size();
    pending.append(row.input, from, to - from);
    from = to;
    size_t pos = 0;
    // One piece can hold several frames, and the getters describe only the latest Read, so the
    // event is written down before Read is called again.
    while (pos < pending.size()) {
      size_t left = pending.size() - pos;
      int r = reader.Read(pending.data() + pos, left);
      // An error ends the replay. Its text holds the result and the close code, so a row checks
      // both. The state error, which comes when bytes follow a close frame, is written without a
      // code.
      if (r < 0) {
        events += r == ZB_E_STATE
                      ? std::string("state|")
                      : "error:" + std::to_string(r) + ":" + std::to_string(reader.GetCloseCode()) + "|";
        return events;
      }
      // Zero means the reader needs more bytes than it was given. The rest stays in pending and is
      // offered again together with the next piece.
      if (r == 0) break;
      EXPECT_LE(static_cast<size_t>(r), left);
      pos += static_cast<size_t>(r);
      std::string control(reader.GetControl(), reader.GetControlLength());
      switch (reader.GetEvent()) {
        case INETWSFrameReader::kMessage: {
          CZBString& m = reader.GetMessage();
          events += (reader.GetMessageType() == INETWSFrame::kText ? "text:" : "binary:") +
                    Show(std::string(m.GetData(), m.GetLength())) + "|";
          break;
        }
        case INETWSFrameReader::kPing:
          events += "ping:" + control + "|";
          break;
        case INETWSFrameReader::kPong:
          events += "pong:" + control + "|";
          break;
        case INETWSFrameReader::kClose:
          // For a close frame with an empty body the reader reports 1005 and no reason, which
          // gives "close:1005:|".
          events += "close:" + std::to_string(reader.GetCloseCode()) + ":" +
                    std::string(reader.GetCloseReason(), reader.GetCloseReasonLength()) + "|";
          break;
        // Bytes were taken but nothing was finished, for example a frame head or part of a
        // payload. Nothing is written, otherwise the text would depend on the cuts.
        case INETWSFrameReader::kNone:
          break;
      }
    }
    pending.erase(0, pos);
  }
  // Bytes still pending here leave no trace in the text, so input that stops inside a frame yields
  // just the events before it.
  return events;
}

std::string Err(int result, int code) {
  return "error:" + std::to_string(result) + ":" + std::to_string(code) + "|";
}

// Broken framing and broken text share the result ZB_E_BAD_DATA and differ only in the close code,
// so comparing the result alone would not tell them apart.
const std::string kBadData = Err(ZB_E_BAD_DATA, ZB_WS_CLOSE_PROTOCOL);
const std::string kBadText = Err(ZB_E_BAD_DATA, ZB_WS_CLOSE_BAD_DATA);
const std::string kTooBig = Err(ZB_E_NO_ROOM, ZB_WS_CLOSE_TOO_BIG);
// Must be at least 1 MiB, because a row with this limit expects a message of that size to arrive.
const size_t kMax = ZB_WS_MAX_MESSAGE;

// The first argument of WSFrame is the first byte on the wire: 0x80 marks the final fragment,
// 0x40, 0x20 and 0x10 are the reserved bits, and the low four bits are the opcode. So 0x81 is a
// complete text message, 0x01 opens a fragmented one, 0x00 continues it and 0x80 ends it. 0x88,
// 0x89 and 0x8A are close, ping and pong.
std::vector<Row> Rows() {
  // 65535 is the largest length that fits the 16-bit form and 65536 the first that needs the
  // 64-bit form.
  const std::string big65535 = Bytes(65535, 1), big65536 = Bytes(65536, 2), mib = Bytes(1 << 20, 3);
  std::string text65535(65535, 'a');
  // Puts a three-byte character at every 1000th offset. It replaces three bytes with three, so the
  // size stays 65535. With one at offset 0, cuts after the first and second payload byte fall
  // inside a character.
  for (size_t i = 0; i + 3 <= text65535.size(); i += 1000) text65535.replace(i, 3, "\xe2\x82\xac");
  // Literals with NUL bytes need an explicit length, or the string would end at the first NUL. The
  // last row is a bare 14-byte head, 2 + 8 + 4, announcing 0x100000000 bytes against a limit of 1
  // MiB. No payload follows, so the reader has to refuse it from the announced length. The
  // fragment row adds 60 + 60 = 120 against 100, where neither frame is too big alone.
  return {
      // Messages of each length form, both sides.
      {"empty text", true, kMax, WSFrame(0x81, ""), "text:|"},
      {"masked text", true, kMax, WSFrame(0x81, "hello"), "text:hello|"},
      {"unmasked text on the client side", false, kMax, Unmasked(0x81, "hello"), "text:hello|"},
      {"binary of 125 bytes, 7-bit length", true, kMax, WSFrame(0x82, Bytes(125)),
       "binary:" + Show(Bytes(125)) + "|"},
      {"binary of 126 bytes, 16-bit length", true, kMax, WSFrame(0x82, Bytes(126)),
       "binary:" + Show(Bytes(126)) + "|"},
      {"text of 65535 bytes", true, kMax, WSFrame(0x81, text65535), "text:" + Show(text65535) + "|"},
      {"binary of 65535 bytes", false, kMax, Unmasked(0x82, big65535), "binary:" + Show(big65535) + "|"},
      {"binary of 65536 bytes, 64-bit length", true, kMax, WSFrame(0x82, big65536),
       "binary:" + Show(big65536) + "|"},
      {"binary of 1 MiB", true, kMax, WSFrame(0x82, mib), "binary:" + Show(mib) + "|"},
      {"longer length form than needed", true, kMax,
       WSFrame(0x81, "abc", true, 64) + WSFrame(0x81, "de", true, 16), "text:abc|text:de|"},
      {"two messages back to back", true, kMax, WSFrame(0x81, "one") + WSFrame(0x82, "two"),
       "text:one|binary:two|"},
      // Fragments, with control frames between them.
      {"text in three fragments", true, kMax,
       WSFrame(0x01, "Hel") + WSFrame(0x00, "lo ") + WSFrame(0x80, "world"), "text:Hello world|"},
      {"ping and pong between fragments", true, kMax,
       WSFrame(0x02, "ab") + WSFrame(0x89, "p") + WSFrame(0x00, "") + WSFrame(0x8A, "q") +
           WSFrame(0x80, "cd"),
       "ping:p|pong:q|binary:abcd|"},
      {"a character split between fragments", true, kMax, WSFrame(0x01, "\xe2\x82") + WSFrame(0x80, "\xac!"),
       "text:\xe2\x82\xac!|"},
      {"four-byte character split in three", false, kMax,
       Unmasked(0x01, "\xf0") + Unmasked(0x00, "\x9f\x98") + Unmasked(0x80, "\x80"),
       "text:\xf0\x9f\x98\x80|"},
      // Control frames.
      {"empty ping", true, kMax, WSFrame(0x89, ""), "ping:|"},
      {"ping of 125 bytes", true, kMax, WSFrame(0x89, std::string(125, 'p')),
       "ping:" + std::string(125, 'p') + "|"},
      {"pong", false, kMax, Unmasked(0x8A, "pong data"), "pong:pong data|"},
      {"close without a code", true, kMax, WSFrame(0x88, ""), "close:1005:|"},
      {"close 1000 with a reason", true, kMax, WSFrame(0x88, WSCloseBody(1000, "bye")), "close:1000:bye|"},
      {"close 4999 with UTF-8 reason", false, kMax, Unmasked(0x88, WSCloseBody(4999, "\xc3\xa9t\xc3\xa9")),
       "close:4999:\xc3\xa9t\xc3\xa9|"},
      {"bytes after the close", true, kMax, WSFrame(0x88, WSCloseBody(1001)) + WSFrame(0x81, "late"),
       "close:1001:|state|"},
      // Frames that break the protocol.
      {"RSV1 set", true, kMax, WSFrame(0xC1, "x"), kBadData},
      {"RSV2 set", true, kMax, WSFrame(0xA1, "x"), kBadData},
      {"RSV3 set", true, kMax, WSFrame(0x91, "x"), kBadData},
      {"unknown data opcode 3", true, kMax, WSFrame(0x83, "x"), kBadData},
      {"unknown control opcode 0xB", true, kMax, WSFrame(0x8B, ""), kBadData},
      {"unmasked frame from a client", true, kMax, Unmasked(0x81, "hi"), kBadData},
      {"masked frame from a server", false, kMax, WSFrame(0x81, "hi"), kBadData},
      {"ping over 125 bytes", true, kMax, WSFrame(0x89, std::string(126, 'p')), kBadData},
      {"close over 125 bytes", true, kMax, WSFrame(0x88, WSCloseBody(1000, std::string(124, 'r'))), kBadData},
      {"fragmented ping", true, kMax, WSFrame(0x09, "p"), kBadData},
      {"continuation without a message", true, kMax, WSFrame(0x80, "x"), kBadData},
      {"new message inside a fragmented one", true, kMax, WSFrame(0x01, "a") + WSFrame(0x81, "b"), kBadData},
      {"64-bit length with the top bit set", true, kMax, std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10),
       kBadData},
      {"close with a one-byte body", true, kMax, WSFrame(0x88, "\x03"), kBadData},
      {"close code 999", true, kMax, WSFrame(0x88, WSCloseBody(999)), kBadData},
      {"close code 1004", true, kMax, WSFrame(0x88, WSCloseBody(1004)), kBadData},
      {"close code 1005 on the wire", true, kMax, WSFrame(0x88, WSCloseBody(1005)), kBadData},
      {"close code 1006 on the wire", true, kMax, WSFrame(0x88, WSCloseBody(1006)), kBadData},
      {"close code 2999", true, kMax, WSFrame(0x88, WSCloseBody(2999)), kBadData},
      {"close code 5000", true, kMax, WSFrame(0x88, WSCloseBody(5000)), kBadData},
      // Text that is not UTF-8.
      {"invalid byte 0xFF", true, kMax, WSFrame(0x81, "ok\xff"), kBadText},
      {"overlong slash", true, kMax, WSFrame(0x81, "\xc0\xaf"), kBadText},
      {"overlong three-byte form", true, kMax, WSFrame(0x81, "\xe0\x80\xaf"), kBadText},
      {"surrogate half", true, kMax, WSFrame(0x81, "\xed\xa0\x80"), kBadText},
      {"past U+10FFFF", true, kMax, WSFrame(0x81, "\xf4\x90\x80\x80"), kBadText},
      {"message ends inside a character", true, kMax, WSFrame(0x81, "\xe2\x82"), kBadText},
      {"bad byte in a later fragment", true, kMax, WSFrame(0x01, "\xe2\x82") + WSFrame(0x80, "("), kBadText},
      {"message ends inside a character after a ping", true, kMax,
       WSFrame(0x01, "\xe2") + WSFrame(0x89, "") + WSFrame(0x80, "\x82"), "ping:|" + kBadText},
      {"close reason not UTF-8", true, kMax, WSFrame(0x88, WSCloseBody(1000, "\xff")), kBadText},
      {"binary is not checked", true, kMax, WSFrame(0x82, "\xff\xc0"), "binary:\xff\xc0|"},
      // The size limit.
      {"message exactly at the limit", true, 100, WSFrame(0x82, Bytes(100)),
       "binary:" + Show(Bytes(100)) + "|"},
      {"message over the limit", true, 100, WSFrame(0x82, Bytes(101)), kTooBig},
      {"fragments over the limit together", true, 100, WSFrame(0x02, Bytes(60)) + WSFrame(0x80, Bytes(60)),
       kTooBig},
      {"limit counts each message anew", true, 100, WSFrame(0x82, Bytes(80)) + WSFrame(0x82, Bytes(80)),
       "binary:" + Show(Bytes(80)) + "|binary:" + Show(Bytes(80)) + "|"},
      {"announced 64-bit length over the limit", true, 1 << 20,
       std::string("\x82\xff\0\0\0\x01\0\0\0\0"
                   "KEY!",
                   14),
       kTooBig},
  };
}

TEST(WSFrameReader, TableWholeByteByByteAndSplit) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.note);
    // Every split point for short inputs; for the long ones every point in
    // the first and last 64 bytes and a stride through the payload.
    ReplayEveryWay(
        row.input.size(), row.expected, [&](const std::vector<size_t>& cuts) { return Replay(row, cuts); },
        4096);
  }
}

TEST(WSFrameReader, IncompleteHeadConsumesNothing) {
  INETWSFrameReader reader(true);
  // 300 is over 125, so the length takes the 16-bit form.
  std::string f = WSFrame(0x82, Bytes(300));  // 2 + 2 + 4 head bytes
  // Each call starts again at the first byte, so the reader must not remember anything from a head
  // it has not consumed. If it did, the full head offered next would be misread.
  for (size_t n = 0; n < 8; ++n) EXPECT_EQ(reader.Read(f.data(), n), 0) << n;
  // A whole head is taken even before any payload byte is there.
  EXPECT_EQ(reader.Read(f.data(), 8), 8);
  EXPECT_EQ(reader.GetEvent(), INETWSFrameReader::kNone);
  EXPECT_EQ(reader.Read(f.data() + 8, 100), 100);
  // The frame is 308 bytes, so 200 are left. The message is reported only once they are in, and
  // comparing it with the full payload shows that both parts were unmasked and joined correctly.
  EXPECT_EQ(reader.Read(f.data() + 108, f.size() - 108), static_cast<int>(f.size() - 108));
  EXPECT_EQ(reader.GetEvent(), INETWSFrameReader::kMessage);
  EXPECT_EQ(std::string(reader.GetMessage().GetData(), reader.GetMessage().GetLength()), Bytes(300));
}

TEST(WSFrameReader, FailedReaderRepeatsItsErrorUntilReset) {
  INETWSFrameReader reader(true);
  std::string bad = WSFrame(0xC1, "x");
  EXPECT_EQ(reader.Read(bad.data(), bad.size()), ZB_E_BAD_DATA);
  std::string good = WSFrame(0x81, "ok");
  // The frame itself is fine, but a failed reader has lost its place in the stream and keeps
  // refusing until Reset.
  EXPECT_EQ(reader.Read(good.data(), good.size()), ZB_E_BAD_DATA);
  EXPECT_EQ(reader.GetCloseCode(), ZB_WS_CLOSE_PROTOCOL);
  // Reset clears the error and the close code and also chooses the side anew, so one reader can
  // change from server to client.
  reader.Reset(false);
  EXPECT_EQ(reader.GetCloseCode(), 0);
  EXPECT_EQ(reader.Read(good.data(), good.size()), ZB_E_BAD_DATA);  // masked, now from a server
  reader.Reset(true);
  EXPECT_EQ(reader.Read(good.data(), good.size()), static_cast<int>(good.size()));
  EXPECT_EQ(reader.GetEvent(), INETWSFrameReader::kMessage);
}

TEST(WSFrameReader, TakenMessageLeavesTheReaderReady) {
  INETWSFrameReader reader(false);
  std::string input = Unmasked(0x81, "first") + Unmasked(0x81, "second");
  // Both frames are offered, but Read stops after the first complete message. Its return value is
  // therefore the offset of the second frame.
  int r = reader.Read(input.data(), input.size());
  ASSERT_GT(r, 0);
  CZBString mine("old content");
  // The swap leaves "old content" in the reader's message buffer. The reader must drop it before
  // collecting the next message, otherwise the last check would see it in front of "second".
  mine.Swap(reader.GetMessage());
  EXPECT_STREQ(mine.GetData(), "first");
  ASSERT_GT(reader.Read(input.data() + r, input.size() - r), 0);
  EXPECT_STREQ(reader.GetMessage().GetData(), "second");
}

TEST(WSUTF8, CheckedWholeAndInPieces) {
  struct Case {
    const char* note;
    // A std::string with its own length, so that the NUL case keeps all three bytes.
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "plain text", true},
      {"two-byte", "\xc3\xa9", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"first after surrogates", "\xee\x80\x80", true},
      {"NUL inside", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"C0 lead", "\xc0\x80", false},
      {"C1 lead", "\xc1\xbf", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xbf\xbf", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe2\x82", false},
      {"ASCII where a continuation is due",
       "\xc3"
       "a",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(INETUTF8::IsValid(c.text.data(), c.text.size()), c.valid);
    // Zero is the start state. It is carried from byte to byte and holds what is still due of an
    // unfinished character.
    unsigned int state = 0;
    bool ok = true;
    for (char ch : c.text) {
      unsigned char b = static_cast<unsigned char>(ch);
      if (!INETUTF8::Feed(state, &b, 1)) {
        ok = false;
        break;
      }
    }
    // Feed alone accepts a text that merely stops too early: both bytes of "\xe2\x82" pass, and
    // only IsComplete shows that a third is missing. For the empty text the loop does not run, so
    // the start state has to count as complete.
    EXPECT_EQ(ok && INETUTF8::IsComplete(state), c.valid) << "byte by byte";
  }
}

TEST(WSFrame, BuiltFramesHaveTheRightHeadAndReadBack) {
  struct Case {
    size_t length;
    bool masked;
    // The second byte holds a length up to 125 directly, 0x7e announces two length bytes and 0x7f
    // eight, highest byte first: 126 becomes 7e 00 7e. A masked frame adds 0x80 to this byte, so
    // length 5 gives 0x85, and the four key bytes follow.
    std::string head;  // the bytes before the payload
  } cases[] = {
      {0, false, std::string("\x82\x00", 2)},
      {125, false, "\x82\x7d"},
      {126, false, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, false, "\x82\x7e\xff\xff"},
      {65536, false, std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10)},
      {5, true, std::string("\x82\x85", 2) + std::string(reinterpret_cast<const char*>(kWSTestKey), 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload = Bytes(c.length, 9);
    CZBString out;
    // A null key asks for an unmasked frame; otherwise the key is written into the head and
    // applied to the payload.
    ASSERT_EQ(INETWSFrame::Append(out, INETWSFrame::kBinary, true, payload.data(), payload.size(),
                                  c.masked ? kWSTestKey : nullptr),
              ZB_OK);
    std::string frame(out.GetData(), out.GetLength());
    ASSERT_EQ(frame.size(), c.head.size() + c.length);
    EXPECT_EQ(frame.substr(0, c.head.size()), c.head);
    EXPECT_EQ(frame, WSFrame(0x82, payload, c.masked)) << "same bytes as the hand-built frame";
    // Masked frames travel from client to server, so the reader must take the server side exactly
    // when the frame is masked.
    INETWSFrameReader reader(c.masked);
    EXPECT_EQ(reader.Read(frame.data(), frame.size()), static_cast<int>(frame.size()));
    ASSERT_EQ(reader.GetEvent(), INETWSFrameReader::kMessage);
    EXPECT_EQ(std::string(reader.GetMessage().GetData(), reader.GetMessage().GetLength()), payload);
  }
  CZBString fragment;
  ASSERT_EQ(INETWSFrame::Append(fragment, INETWSFrame::kText, false, "ab", 2, nullptr), ZB_OK);
  // With the final flag off, the first byte is 0x01 instead of 0x81. The literal is split because
  // "\x02ab" would be read as a single hex escape.
  EXPECT_EQ(std::string(fragment.GetData(), fragment.GetLength()), std::string("\x01\x02"
                                                                               "ab",
                                                                               4));
}

TEST(WSFrame, CloseCodesAPeerMaySend) {
  // The cases sit on both sides of each edge: 999 and 1000, 1014 and 1015, 2999 and 3000, 4999 and
  // 5000. 1004 to 1006 are a gap inside the valid range. 1005 must be refused from a peer because
  // the reader itself reports it for a close without a code.
  struct Case {
    int code;
    bool valid;
  } cases[] = {{0, false},   {999, false},  {1000, true},  {1001, true},  {1002, true},
               {1003, true}, {1004, false}, {1005, false}, {1006, false}, {1007, true},
               {1011, true}, {1014, true},  {1015, false}, {1016, false}, {2999, false},
               {3000, true}, {4999, true},  {5000, false}, {65535, false}};
  for (const Case& c : cases) EXPECT_EQ(INETWSFrame::IsValidCloseCode(c.code), c.valid) << c.code;
}

}  // namespace
