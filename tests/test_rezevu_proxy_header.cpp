// PROXY protocol header reader of the base library (versions 1 and 2). The
// cases are a table; each row is replayed whole, as a growing buffer (one
// byte more per call, the way a session reads) and split at every point.
// Every call gets a heap block of exactly the bytes it may read.
#include <gtest/gtest.h>
#include "AsanPoison.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ParserReplay.h"
#include "ProxyHeaders.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBProxyHeader.h"

namespace {

// Checks CZBProxyHeader, an incremental parser that is handed everything received so far and
// answers with the header's length, 0 for not yet, or a negative error. The core is a table:
// Cases() holds inputs and answers, and Expected() and Replay() turn a row and a run of the reader
// into the same Outcome for comparison. The table also drives a loop in which ReadLimit decides
// how much to read. The other tests cover Detect, the answer that stands until Reset, and the read
// limits. This request follows many of the headers as bytes the reader must leave alone.
const std::string kRequest = "GET / HTTP/1.1\r\nHost: cam\r\n\r\n";

using proxyheaders::Be16;
using proxyheaders::Bytes;
using proxyheaders::FromHex;
using proxyheaders::kCurlV1;
using proxyheaders::kHaproxyV2;
using proxyheaders::kHaproxyV2Tlvs;
using proxyheaders::Signature;
using proxyheaders::Tlv;
using proxyheaders::V2;

// Builds the 16 bytes in front of a v2 address block: 12 of signature, one of version and command,
// one of family and protocol, two of length. The length is written as given and no block is added,
// so a row can announce 1025 bytes and send none of them.
std::string V2Head(unsigned char command, unsigned char family, unsigned int length) {
  return Signature() + static_cast<char>(command) + static_cast<char>(family) + Be16(length);
}

// 192.0.2.10:56324 -> 198.51.100.1:443
const std::string kAddr4 = Bytes({192, 0, 2, 10, 198, 51, 100, 1}) + Be16(56324) + Be16(443);
// [2001:db8::1]:40000 -> [2001:db8::2]:8080
const std::string kAddr6 = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                           Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) + Be16(40000) +
                           Be16(8080);
// 39 characters: eight groups of four digits and seven colons, the longest plain hexadecimal form
// of an IPv6 address.
const std::string kFFFF = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

constexpr int kBad = ZB_E_BAD_DATA;
// Parse answers 0 while the bytes so far could still become a header. The caller then comes back
// with a longer buffer that starts at the same first byte.
constexpr int kMore = 0;

// One input and what the reader must make of it. Empty source and destination mean that no address
// may be reported, which is the case for bad and incomplete input but also for valid headers such
// as UNKNOWN or LOCAL.
struct Case {
  const char* note;
  std::string input;
  int result;  // bytes the header takes, kMore or kBad
  std::string source;
  std::string destination;
  std::string reason;  // a part of the reason of a bad header
};

// What the reader made of a row. reason holds the row's expected part when
// the reader's text contains it, else the whole text, so a mismatch shows it.
struct Outcome {
  int result = 0;
  bool address = false;
  std::string source, destination, reason;
  // All five fields count, so an address or a reason that shows up where the row has none fails
  // the comparison as surely as a wrong length does.
  bool operator==(const Outcome& o) const {
    return result == o.result && address == o.address && source == o.source && destination == o.destination &&
           reason == o.reason;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "result " << o.result << (o.address ? " " + o.source + " -> " + o.destination : " no address")
      << (o.reason.empty() ? "" : " reason \"" + o.reason + "\"");
}

Outcome Expected(const Case& c) {
  Outcome o;
  o.result = c.result;
  // The table has no column for this: a row expects an address exactly when it names a source.
  o.address = !c.source.empty();
  o.source = c.source;
  o.destination = c.destination;
  o.reason = c.reason;
  return o;
}

// Copies the first n bytes to a fresh heap block, so that under ASan a read of byte n is reported.
// The block is freed on return, which also exposes a reader that keeps a pointer into the buffer
// between calls. n must not exceed input.size(). For n = 0 the block has one byte, but Parse is
// told 0.
int ParseExact(CZBProxyHeader& h, const std::string& input, size_t n) {
  std::unique_ptr<char[]> block(new char[n ? n : 1]);
  std::memcpy(block.get(), input.data(), n);
  return h.Parse(block.get(), n);
}

// Runs one reader over growing prefixes of the row. Each cut is the end of a prefix and not the
// length of a piece: cuts {7} on a 44-byte input give Parse the first 7 bytes and then all 44. The
// cuts must be ascending for this to resemble a session.
Outcome Replay(const Case& c, const std::vector<size_t>& cuts) {
  CZBProxyHeader h;
  std::vector<size_t> ends(cuts);
  // The full input comes last, so even an empty list of cuts makes one call.
  ends.push_back(c.input.size());
  int r = 0;
  for (size_t end : ends) {
    r = ParseExact(h, c.input, end);
    // A header cannot be longer than the bytes that were passed in. The outcome returned here
    // keeps result 0 and carries a text such as "took 28 of 20 bytes", which matches no row: those
    // that expect 0 have no reason, the others expect another result.
    if (r > static_cast<int>(end)) {
      Outcome o;
      o.reason = "took " + std::to_string(r) + " of " + std::to_string(end) + " bytes";
      return o;
    }
    // A positive length or an error is final, so the later prefixes are not tried. A bad row may
    // end here well before its last byte, as soon as the offending byte is in the prefix.
    if (r != 0) break;
  }
  Outcome o;
  o.result = r;
  o.address = h.HasAddress();
  // One buffer serves both addresses. Each text is copied into a std::string before the next call
  // writes over it.
  char text[ZB_ADDRSTRLEN];
  if (o.address) {
    o.source = h.GetSource().ToString(text);
    o.destination = h.GetDestination().ToString(text);
  }
  std::string reason = h.GetReason();
  // The first condition matters for rows without an expected reason: every string contains the
  // empty one, so find alone would hide an unexpected text from the reader.
  o.reason = !c.reason.empty() && reason.find(c.reason) != std::string::npos ? c.reason : reason;
  return o;
}

// The table is a static inside the function, so it is built on the first call from a running test,
// when the namespace-scope strings it is made of already exist. The strings before it are rebuilt
// on every call but used for the table only once.
const std::vector<Case>& Cases() {
  const std::string tcp4 = "PROXY TCP4 192.0.2.10 198.51.100.1 56324 443\r\n";
  const std::string tcp6 = "PROXY TCP6 2001:db8::1 2001:db8:0:1::2 40000 8080\r\n";
  // 11 + 39 + 1 + 39 + 12 + 2 = 104 bytes, so the longest TCP6 line made of plain hexadecimal
  // groups still fits the limit of 107.
  const std::string longest6 = "PROXY TCP6 " + kFFFF + " " + kFFFF + " 65535 65535\r\n";
  // 14 + 39 + 1 + 39 + 12 + 2 = 107 bytes, exactly the longest line allowed.
  const std::string unknown107 = "PROXY UNKNOWN " + kFFFF + " " + kFFFF + " 65535 65535\r\n";
  const std::string v4 = "PROXY TCP4 ";
  const std::string ok4 = " 198.51.100.1 1 2\r\n";
  // 12 bytes of addresses, 3 of TLV type and length and 1009 of value make 1024, the largest block
  // accepted.
  const std::string block1024 = kAddr4 + Tlv(0x04, std::string(1024 - 12 - 3, 'n'));
  // 12 + (3 + 2) + (3 + 11) + (3 + 0) = 34 bytes. The last TLV has an empty value, which is valid
  // and ends exactly at the end of the block.
  const std::string tlvs4 = kAddr4 + Tlv(0x01, "h2") + Tlv(0x02, "cam.example") + Tlv(0x04, "");
  // The first TLV holds 5 bytes of its own and then another whole TLV. Its length must cover both,
  // 5 + 3 + 7 = 15, or the reader would take the inner one for the next in the block.
  const std::string tlvs6 =
      kAddr6 + Tlv(0x20, Bytes({0x07, 0, 0, 0, 0}) + Tlv(0x21, "TLSv1.3")) + Tlv(0x05, "id");
  const std::string a4 = "192.0.2.10:56324", b4 = "198.51.100.1:443";
  const std::string a6 = "[2001:db8::1]:40000", b6 = "[2001:db8::2]:8080";
  // Results of v2 rows are 16 plus the block, so IPv4 addresses alone give 28. In the two rows
  // without a timely CRLF, 14 + 93 characters fill all 107 bytes, while 14 + 92 leave room for the
  // CR but not the LF. The TLV that runs past starts at 16 + 12 = 28 and announces 10 bytes where
  // 3 are left, hence 7 too many. Rows with kMore stay undecided even when given whole.
  static const std::vector<Case> cases = {
      // From real peers.
      {"haproxy's v2", kHaproxyV2 + kRequest, 28, "127.0.0.2:40001", "127.0.0.1:46010", ""},
      {"haproxy's v2 with CRC and unique id TLVs", kHaproxyV2Tlvs + kRequest, 51, "127.0.0.2:40002",
       "127.0.0.1:46010", ""},
      {"curl's v1", kCurlV1 + kRequest, 44, "127.0.0.2:40003", "127.0.0.1:46011", ""},
      // Version 1.
      {"v1 TCP4, the request follows", tcp4 + kRequest, int(tcp4.size()), a4, b4, ""},
      {"v1 TCP6", tcp6 + kRequest, int(tcp6.size()), a6, "[2001:db8:0:1::2]:8080", ""},
      {"v1 TCP6 with the longest fields", longest6, int(longest6.size()), "[" + kFFFF + "]:65535",
       "[" + kFFFF + "]:65535", ""},
      {"v1 TCP6 with an IPv4 tail, port 0", "PROXY TCP6 ::ffff:192.0.2.1 ::1 1 0\r\n", 37,
       "[::ffff:192.0.2.1]:1", "[::1]:0", ""},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n" + kRequest, 15, "", "", ""},
      {"v1 UNKNOWN, longest line of 107 bytes", unknown107 + kRequest, 107, "", "", ""},
      {"v1 UNKNOWN ignores what follows it", "PROXY UNKNOWN what:ever 1\r\n", 27, "", "", ""},
      {"v1 no CRLF within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'a') + "\r\n", kBad, "", "",
       "no CRLF within the first 107"},
      {"v1 CR at byte 107, LF at 108", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n", kBad, "", "",
       "no CRLF within the first 107"},
      {"v1 signature only", "PROXY ", kMore, "", "", ""},
      {"v1 truncated", "PROXY TCP4 192.0.2.10 198.51", kMore, "", "", ""},
      {"v1 truncated before the LF", tcp4.substr(0, tcp4.size() - 1), kMore, "", "", ""},
      {"v1 bare LF", "PROXY TCP4 192.0.2.10 198.51.100.1 1 2\n", kBad, "", "", "bare LF"},
      {"v1 CR inside the line", "PROXY TCP4\r 192.0.2.10", kBad, "", "", "CR not followed by LF"},
      {"v1 binary after the signature", "PROXY \x16\x03\x01", kBad, "", "", "byte 0x16"},
      {"v1 garbage protocol", "PROXY HTTP/1.1\r\n", kBad, "", "", "unknown protocol \"HTTP/1.1\""},
      {"v1 protocol in lower case", "PROXY tcp4 192.0.2.10 198.51.100.1 1 2\r\n", kBad, "", "",
       "unknown protocol \"tcp4\""},
      {"v1 empty protocol", "PROXY \r\n", kBad, "", "", "unknown protocol \"\""},
      {"v1 UNKNOWN run on", "PROXY UNKNOWNX\r\n", kBad, "", "", "unknown protocol \"UNKNOWNX\""},
      {"v1 address part over 255", v4 + "256.0.2.10" + ok4, kBad, "", "",
       "source address \"256.0.2.10\" is not IPv4"},
      {"v1 address with a leading zero", v4 + "192.0.02.10" + ok4, kBad, "", "", "is not IPv4"},
      {"v1 address of three parts", v4 + "192.0.2" + ok4, kBad, "", "", "is not IPv4"},
      {"v1 address of five parts", v4 + "192.0.2.10.1" + ok4, kBad, "", "", "is not IPv4"},
      {"v1 host name is never looked up", v4 + "localhost" + ok4, kBad, "", "", "is not IPv4"},
      {"v1 TCP4 with an IPv6 source", v4 + "2001:db8::1" + ok4, kBad, "", "", "is not IPv4"},
      {"v1 TCP6 with an IPv4 destination", "PROXY TCP6 2001:db8::1 192.0.2.1 1 2\r\n", kBad, "", "",
       "destination address \"192.0.2.1\" is not IPv6"},
      {"v1 TCP6 in brackets", "PROXY TCP6 [2001:db8::1] ::1 1 2\r\n", kBad, "", "", "is not IPv6"},
      {"v1 TCP6 with a zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", kBad, "", "", "is not IPv6"},
      {"v1 TCP6 with too many groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n", kBad, "", "",
       "is not IPv6"},
      {"v1 address field too long", v4 + std::string(46, '1') + ok4, kBad, "", "", "46 characters long"},
      {"v1 port over 65535", "PROXY TCP4 192.0.2.10 198.51.100.1 65536 443\r\n", kBad, "", "",
       "source port \"65536\" is not a port"},
      {"v1 negative port", "PROXY TCP4 192.0.2.10 198.51.100.1 1 -1\r\n", kBad, "", "",
       "destination port \"-1\" is not a port"},
      {"v1 port with a leading zero", "PROXY TCP4 192.0.2.10 198.51.100.1 080 443\r\n", kBad, "", "",
       "is not a port"},
      {"v1 port with a letter", "PROXY TCP4 192.0.2.10 198.51.100.1 1a 443\r\n", kBad, "", "",
       "is not a port"},
      {"v1 port field missing", "PROXY TCP4 192.0.2.10 198.51.100.1 1\r\n", kBad, "", "",
       "destination port is missing"},
      {"v1 fields missing", "PROXY TCP4\r\n", kBad, "", "", "source address is missing"},
      {"v1 two spaces", "PROXY TCP4  192.0.2.10 198.51.100.1 1 2\r\n", kBad, "", "",
       "source address is empty"},
      {"v1 a fifth field", "PROXY TCP4 192.0.2.10 198.51.100.1 1 2 3\r\n", kBad, "", "",
       "more than four fields"},
      {"v1 trailing space", "PROXY TCP4 192.0.2.10 198.51.100.1 1 2 \r\n", kBad, "", "",
       "more than four fields"},
      // Neither signature.
      {"a plain request", kRequest, kBad, "", "", "does not start with a PROXY signature"},
      {"v1 signature in lower case", "proxy TCP4 192.0.2.10 198.51.100.1 1 2\r\n", kBad, "", "",
       "does not start with a PROXY signature"},
      {"a TLS hello", "\x16\x03\x01\x02\x00\x01", kBad, "", "", "does not start with a PROXY signature"},
      {"part of the v1 signature", "PROX", kMore, "", "", ""},
      // Version 2.
      {"v2 TCP4 without TLVs, the request follows", V2(0x21, 0x11, kAddr4) + kRequest, 28, a4, b4, ""},
      {"v2 TCP4 with TLVs", V2(0x21, 0x11, tlvs4), int(16 + tlvs4.size()), a4, b4, ""},
      {"v2 TCP6 without TLVs", V2(0x21, 0x21, kAddr6) + kRequest, 52, a6, b6, ""},
      {"v2 TCP6 with nested TLVs", V2(0x21, 0x21, tlvs6) + kRequest, int(16 + tlvs6.size()), a6, b6, ""},
      {"v2 largest block of 1024 bytes", V2(0x21, 0x11, block1024), 16 + 1024, a4, b4, ""},
      {"v2 LOCAL", V2(0x20, 0x00, "") + kRequest, 16, "", "", ""},
      {"v2 LOCAL ignores its block", V2(0x20, 0x11, kAddr4 + Tlv(0x04, "x")), 32, "", "", ""},
      {"v2 PROXY without a family", V2(0x21, 0x00, ""), 16, "", "", ""},
      {"v2 PROXY over UNIX", V2(0x21, 0x31, std::string(216, '\0')), 16 + 216, "", "", ""},
      {"v2 PROXY over UDP", V2(0x21, 0x12, kAddr4), 28, "", "", ""},
      {"v2 block of 1025 bytes, refused at its length", V2Head(0x21, 0x11, 1025), kBad, "", "",
       "block of 1025 bytes is over the 1024"},
      {"v2 block of 65535 bytes", V2Head(0x21, 0x11, 65535) + kAddr4, kBad, "", "", "block of 65535 bytes"},
      {"v2 truncated head", V2(0x21, 0x11, kAddr4).substr(0, 14), kMore, "", "", ""},
      {"v2 truncated addresses", V2(0x21, 0x11, kAddr4).substr(0, 22), kMore, "", "", ""},
      {"v2 truncated TLV", V2(0x21, 0x11, tlvs4).substr(0, 16 + tlvs4.size() - 1), kMore, "", "", ""},
      {"v2 part of the signature", Signature().substr(0, 7), kMore, "", "", ""},
      {"v2 wrong signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + V2(0x21, 0x11, kAddr4).substr(12),
       kBad, "", "", "does not start with a PROXY signature"},
      {"v2 version 1", V2(0x11, 0x11, kAddr4), kBad, "", "", "v2: version 1"},
      {"v2 command 2", V2(0x22, 0x11, kAddr4), kBad, "", "", "command 2"},
      {"v2 family 4", V2(0x21, 0x41, kAddr4), kBad, "", "", "family and protocol 0x41"},
      {"v2 IPv4 without a protocol", V2(0x21, 0x10, kAddr4), kBad, "", "", "family and protocol 0x10"},
      {"v2 protocol 3", V2(0x21, 0x13, kAddr4), kBad, "", "", "family and protocol 0x13"},
      {"v2 block shorter than IPv4 addresses", V2(0x21, 0x11, kAddr4.substr(0, 8)), kBad, "", "",
       "address block of 8 bytes, family 0x11 needs 12"},
      {"v2 TCP6 with IPv4 addresses", V2(0x21, 0x21, kAddr4), kBad, "", "", "family 0x21 needs 36"},
      {"v2 TLV running past the header", V2(0x21, 0x11, kAddr4 + Bytes({0x02, 0, 10}) + "cam"), kBad, "", "",
       "TLV 0x02 at byte 28 runs 7 bytes past"},
      {"v2 TLV cut short", V2(0x21, 0x11, kAddr4 + Bytes({0x04, 0})), kBad, "", "",
       "TLV at byte 28 is cut short"},
  };
  return cases;
}

TEST(CZBProxyHeader, TableWholeByteByByteAndSplit) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.note);
    // Replay makes a new reader for every list of cuts, so one way of splitting cannot influence
    // the next.
    ReplayEveryWay(c.input.size(), Expected(c),
                   [&](const std::vector<size_t>& cuts) { return Replay(c, cuts); });
  }
}

// A reader that sizes each read by ReadLimit takes every complete header
// exactly, never a byte of what follows it, and stops on bytes that are no
// header; the socket hands over as much as asked, or 7 bytes, or 1 byte at
// a time.
TEST(CZBProxyHeader, ReadLimitNeverPassesTheHeader) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.note);
    for (size_t arrives : {c.input.size(), size_t{7}, size_t{1}}) {
      size_t have = 0;
      int reads = 0;
      // ReadLimit sees the bytes received so far and says how many more may be read. 0 ends the
      // loop, either because the header is complete or because there is none. Truncated rows end
      // by the second condition, when the input runs out.
      for (size_t n; (n = CZBProxyHeader::ReadLimit(c.input.data(), have)) > 0 && have < c.input.size();) {
        // The read is the smallest of what was asked for, what the socket hands over and what the
        // row still has.
        have += std::min({n, arrives, c.input.size() - have});
        // The longest row has 16 + 1024 = 1040 bytes, so reading byte by byte stays well below
        // this bound.
        ASSERT_LT(++reads, 2000);
      }
      CZBProxyHeader h;
      int r = ParseExact(h, c.input, have);
      if (c.result > 0) {
        EXPECT_EQ(have, static_cast<size_t>(c.result)) << "reads of at most " << arrives;
        EXPECT_EQ(r, c.result);
      } else if (c.result == kBad) {
        // How far a bad row is read is left open, since the reader may stop at any point. What was
        // read must be enough for Parse to reject it, though.
        EXPECT_EQ(r, kBad) << "read " << have << " bytes";
      }
    }
  }
  // With nothing received the version is unknown. The shortest v1 line, "PROXY UNKNOWN" with CRLF,
  // has 15 bytes and the v2 head 16, so 15 is the most that cannot run past either.
  EXPECT_EQ(CZBProxyHeader::ReadLimit(nullptr, 0), 15u);
}

// Detect has three answers: kMaybe while the bytes are a proper prefix of one of the signatures,
// kYes once a signature is whole, whatever follows, and kNot from the first byte that fits
// neither. CRLF alone is a maybe because the v2 signature starts with it.
TEST(CZBProxyHeader, DetectTellsAHeaderFromItsFirstBytes) {
  struct {
    std::string input;
    CZBProxyHeader::Match match;
  } rows[] = {
      {"", CZBProxyHeader::kMaybe},
      {"P", CZBProxyHeader::kMaybe},
      {"PROXY", CZBProxyHeader::kMaybe},
      {"PROXY ", CZBProxyHeader::kYes},
      {"PROXY TCP4 192.0.2.10", CZBProxyHeader::kYes},
      {"PROXYZ", CZBProxyHeader::kNot},
      {"proxy ", CZBProxyHeader::kNot},
      {"GET / HTTP/1.1\r\n", CZBProxyHeader::kNot},
      {"\r\n", CZBProxyHeader::kMaybe},
      {"\r\n\r\n", CZBProxyHeader::kMaybe},
      {"\r\nGET / HTTP/1.1\r\n", CZBProxyHeader::kNot},
      {"\r\n\r\nGET", CZBProxyHeader::kNot},
      {Signature().substr(0, 11), CZBProxyHeader::kMaybe},
      {Signature(), CZBProxyHeader::kYes},
      {V2(0x21, 0x11, kAddr4), CZBProxyHeader::kYes},
      {"\x16\x03\x01", CZBProxyHeader::kNot},
  };
  for (const auto& row : rows) {
    // PrintToString escapes control bytes, so rows with CRLF or 0x16 stay legible in the trace.
    SCOPED_TRACE(::testing::PrintToString(row.input));
    std::unique_ptr<char[]> block(new char[row.input.size() + 1]);
    std::memcpy(block.get(), row.input.data(), row.input.size());
    EXPECT_EQ(CZBProxyHeader::Detect(block.get(), row.input.size()), row.match);
  }
  EXPECT_EQ(CZBProxyHeader::Detect(nullptr, 0), CZBProxyHeader::kMaybe);
}

// Once complete or bad the answer stands whatever follows; Reset starts a
// new header.
TEST(CZBProxyHeader, ResultStandsUntilReset) {
  CZBProxyHeader h;
  const std::string v1 = "PROXY TCP4 192.0.2.10 198.51.100.1 56324 443\r\n";
  const std::string more = v1 + "PROXY UNKNOWN\r\n";
  ASSERT_EQ(h.Parse(v1.data(), v1.size()), static_cast<int>(v1.size()));
  EXPECT_EQ(h.GetVersion(), 1);
  // The buffer now holds a second valid header. The answer is still the length of the first, and
  // its address is kept.
  EXPECT_EQ(h.Parse(more.data(), more.size()), static_cast<int>(v1.size()));
  EXPECT_TRUE(h.HasAddress());
  EXPECT_EQ(h.GetSource().GetFamily(), ZB_AF_INET);
  EXPECT_EQ(h.GetSource().GetPort(), 56324);

  // Switches the same reader from v1 to v2, which shows that neither the version nor the addresses
  // survive a Reset.
  h.Reset();
  EXPECT_EQ(h.GetVersion(), 0);
  EXPECT_FALSE(h.HasAddress());
  EXPECT_FALSE(h.GetSource().IsValid());
  const std::string v2 = V2(0x21, 0x21, kAddr6);
  // 16 bytes of head and 36 of block: two addresses of 16 bytes and two ports of 2.
  ASSERT_EQ(h.Parse(v2.data(), v2.size()), 52);
  EXPECT_EQ(h.GetVersion(), 2);
  EXPECT_EQ(h.GetSource().GetFamily(), ZB_AF_INET6);
  EXPECT_EQ(h.GetDestination().GetPort(), 8080);

  h.Reset();
  // Clears the library's error text, so that the text compared below can only come from this
  // Parse.
  ZBClearErrorReason();
  const std::string bad = "PROXY TCP4 192.0.2.10 198.51.100.1 1 99999\r\n";
  ASSERT_EQ(h.Parse(bad.data(), bad.size()), ZB_E_BAD_DATA);
  EXPECT_STREQ(ZBErrorReason(), "PROXY header v1: destination port \"99999\" is not a port");
  EXPECT_STREQ(h.GetReason(), ZBErrorReason());
  // Even a good header is refused now. A caller has to Reset before it can use the reader again.
  EXPECT_EQ(h.Parse(v1.data(), v1.size()), ZB_E_BAD_DATA) << "bad stays bad";
  EXPECT_FALSE(h.HasAddress());
}

// The reader stops at its limits: bytes past 107 (v1) or past the largest
// block (v2) are never read, even when the caller holds more. Under ASan
// those bytes are poisoned.
TEST(CZBProxyHeader, NeverReadsPastItsLimit) {
  const std::string v1 = "PROXY UNKNOWN " + std::string(4000, 'a');
  // The head announces 1024 bytes, but the TLV that starts at byte 28 claims 4000, so it ends far
  // beyond byte 1040 where the header stops. The reader must see that from the length alone,
  // without walking through the value.
  const std::string v2 = V2Head(0x21, 0x11, 1024) + kAddr4 + Tlv(0x04, std::string(4000, 'n'));
  struct {
    // A reference, so v1 and v2 have to outlive the rows.
    const std::string& input;
    size_t limit;
    int result;
  } rows[] = {{v1, ZB_PROXY_V1_MAX, ZB_E_BAD_DATA},
              {v2, ZB_PROXY_V2_HEAD + ZB_PROXY_V2_MAX_LENGTH, ZB_E_BAD_DATA}};
  for (const auto& row : rows) {
    std::unique_ptr<char[]> block(new char[row.input.size()]);
    std::memcpy(block.get(), row.input.data(), row.input.size());
    ASAN_POISON_MEMORY_REGION(block.get() + row.limit, row.input.size() - row.limit);
    CZBProxyHeader h;
    EXPECT_EQ(h.Parse(block.get(), row.input.size()), row.result) << h.GetReason();
    // Lifted before the block is freed, so the mark does not outlast the test's use of that
    // memory.
    ASAN_UNPOISON_MEMORY_REGION(block.get() + row.limit, row.input.size() - row.limit);
  }
}

}  // namespace
