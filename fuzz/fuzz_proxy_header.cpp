// Fuzz target for the PROXY protocol header reader. The first input byte
// picks a split point; the rest is read whole, in two pieces and one byte
// more per call, and all three must end alike. A header never takes more
// bytes than it was given or than its version allows, Detect agrees with
// the reader's first verdict, reads sized by ReadLimit take a complete
// header exactly, and a version 1 header that carried addresses, written
// out again from them, reads back to the same ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "REZevu/ZBError.h"
#include "REZevu/ZBProxyHeader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Everything a reader ended with, on one line.
std::string Summary(const CZBProxyHeader& h, int r) {
  char source[ZB_ADDRSTRLEN], destination[ZB_ADDRSTRLEN];
  std::string s = std::to_string(r) + " " + h.GetReason();
  if (h.HasAddress())
    s += std::string(" ") + h.GetSource().ToString(source) + " " + h.GetDestination().ToString(destination);
  return s;
}

// Feeds the first ends[i] bytes in turn, as a session that keeps what it
// received does; stops at the first answer.
std::string Feed(const uint8_t* data, const size_t* ends, size_t count) {
  CZBProxyHeader h;
  int r = 0;
  for (size_t i = 0; i < count && r == 0; ++i) {
    r = h.Parse(data, ends[i]);
    Check(r <= static_cast<int>(ends[i]));
  }
  return Summary(h, r);
}

std::string Line(const CZBProxyHeader& h) {
  char source[ZB_ADDRSTRLEN], destination[ZB_ADDRSTRLEN];
  bool v4 = h.GetSource().GetFamily() == ZB_AF_INET;
  return std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + h.GetSource().ToString(source, false) + " " +
         h.GetDestination().ToString(destination, false) + " " + std::to_string(h.GetSource().GetPort()) +
         " " + std::to_string(h.GetDestination().GetPort()) + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = data[0] * (size - 1) / 255;
  const uint8_t* input = data + 1;
  const size_t n = size - 1;

  CZBProxyHeader whole;
  const int r = whole.Parse(input, n);
  Check(r <= static_cast<int>(n));
  Check(r <= 0 ||
        r <= (whole.GetVersion() == 1 ? ZB_PROXY_V1_MAX : ZB_PROXY_V2_HEAD + ZB_PROXY_V2_MAX_LENGTH));
  Check(r == 0 || r == ZB_E_BAD_DATA || r > 0);
  Check((r == ZB_E_BAD_DATA) == (whole.GetReason()[0] != '\0'));
  Check(!whole.HasAddress() || (r > 0 && whole.GetSource().IsValid() && whole.GetDestination().IsValid()));
  switch (CZBProxyHeader::Detect(input, n)) {
    case CZBProxyHeader::kNot:
      Check(r == ZB_E_BAD_DATA && whole.GetVersion() == 0);
      break;
    case CZBProxyHeader::kMaybe:
      Check(r == 0);
      break;
    case CZBProxyHeader::kYes:
      Check(whole.GetVersion() != 0);
      break;
  }
  const std::string expected = Summary(whole, r);

  const size_t two[] = {split, n};
  Check(Feed(input, two, 2) == expected);
  // One byte more per call up to past the longest header, then the rest.
  const size_t limit = n < 1100 ? n : 1100;
  size_t each[1101];
  for (size_t i = 0; i < limit; ++i) each[i] = i + 1;
  each[limit] = n;
  Check(Feed(input, each, limit + 1) == expected);

  // Reads sized by ReadLimit take a complete header exactly.
  size_t have = 0;
  for (size_t more; (more = CZBProxyHeader::ReadLimit(input, have)) > 0 && have < n;)
    have += more < n - have ? more : n - have;
  if (r > 0) Check(have == static_cast<size_t>(r));

  if (r > 0 && whole.HasAddress() && whole.GetVersion() == 1) {
    const std::string line = Line(whole);
    CZBProxyHeader again;
    Check(again.Parse(line.data(), line.size()) == static_cast<int>(line.size()));
    Check(again.GetSource().IsEqual(whole.GetSource()) &&
          again.GetDestination().IsEqual(whole.GetDestination()));
  }
  return 0;
}
