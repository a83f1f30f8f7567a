// Fuzz target for permessage-deflate. The first input byte picks the part:
// even, the negotiation: the rest is a client's offer list; whatever the
// server answers, the agreement of offer and answer must hold and keep the
// window sizes in range. Odd, the inflater: its bits pick the message limit
// and the rest is one compressed message; the output never passes the limit
// and a result is one of the documented codes. Then the same bytes are
// compressed and inflated back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "WEBSocketDeflate.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Negotiate(const std::string& offers) {
  ZBWSDeflateOptions options;
  for (int peer : {15, 8}) {
    options.peerMaxWindowBits = peer;
    CZBString answer;
    int r = INETWSDeflate::Answer(offers.c_str(), options, answer);
    Check(r == ZB_OK || r == ZB_E_NOT_FOUND);
    if (r != ZB_OK) continue;
    INETWSDeflateParams agreed;
    Check(INETWSDeflate::Agree(offers.c_str(), answer.GetData(), agreed) == ZB_OK);
    // The server never takes a window zlib cannot deflate with.
    Check(agreed.serverMaxBits >= 9 && agreed.serverMaxBits <= 15);
    Check(agreed.clientMaxBits >= 8 && agreed.clientMaxBits <= 15);
  }
  INETWSDeflateParams any;
  int r = INETWSDeflate::Agree(offers.c_str(), offers.c_str(), any);
  Check(r == ZB_OK || r == ZB_E_BAD_DATA);
}

void Inflate(unsigned char selector, const std::string& data) {
  const size_t max = selector & 2 ? 64 : 1u << 20;
  INETWSDeflateParams agreed;
  agreed.serverMaxBits = 8 + (selector >> 5);
  INETWSDeflate client;
  Check(client.Start(agreed, false) == ZB_OK);
  CZBString out;
  int r = client.Decompress(data.data(), data.size(), max, out);
  Check(r == ZB_OK || r == ZB_E_NO_ROOM || r == ZB_E_BAD_DATA);
  Check(out.GetLength() <= max + 1);

  INETWSDeflate server, reader;
  Check(server.Start(agreed, true) == ZB_OK && reader.Start(agreed, false) == ZB_OK);
  CZBString packed, back;
  int n = server.Compress(data.data(), data.size(), true, packed);
  Check(n >= 0);
  Check(reader.Decompress(packed.GetData(), static_cast<size_t>(n), data.size(), back) == ZB_OK);
  Check(std::string(back.GetData(), back.GetLength()) == data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] & 1) {
    Inflate(bytes[0], rest);
  } else {
    Negotiate(rest);
  }
  return 0;
}
