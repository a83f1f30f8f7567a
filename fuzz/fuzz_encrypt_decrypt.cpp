// Both Decrypt forms on arbitrary bytes with a fixed key. The first byte
// picks what the rest is: 0 a whole message as received; 1 a compressed
// block that is given its correct checksum and cipher first, so inflating
// hostile data past the integrity test is exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IZBNETEncrypt.h"
#include "REZevu/ZBCodec.h"
#include "REZevu/ZBError.h"

namespace {

const char kKeyText[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const unsigned char kRaw[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

std::string Sealed(const uint8_t* data, size_t size) {
  std::string block(reinterpret_cast<const char*>(data), size);
  unsigned int sum = ZBZIPDataChecksum(0, data, size);
  for (int i = 0; i < 4; ++i) block += static_cast<char>((sum >> (8 * i)) & 0xff);
  CZBString cipher;
  if (ZBAESEncrypt(kRaw, 256, block.data(), block.size(), &cipher) < 0) abort();
  return std::string(cipher.GetData(), cipher.GetLength()) +
         static_cast<char>(cipher.GetLength() - block.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IZBNETEncrypt* ctx = [] {
    auto* c = new IZBNETEncrypt();
    if (!c->Setup("AES-256", kKeyText)) abort();
    return c;
  }();
  if (size < 1) return 0;
  std::string message = data[0] & 1 ? Sealed(data + 1, size - 1)
                                    : std::string(reinterpret_cast<const char*>(data + 1), size - 1);

  CZBString inplace;
  inplace.AppendDAT(message.data(), message.size());
  int a = ctx->Decrypt(inplace);
  CZBString out("x");
  int b = ctx->Decrypt(out, message.data(), static_cast<unsigned int>(message.size()));

  // Both forms agree; a failure leaves the appended form's output alone.
  if (message.size() >= 2 && a != b) abort();
  if (b < 0 && (out.GetLength() != 1 || out.GetData()[0] != 'x')) abort();
  if (a < 0 && inplace.GetLength() != 0) abort();
  if (a == ZB_OK && b == ZB_OK && message.size() >= 2 &&
      (out.GetLength() != inplace.GetLength() + 1 ||
       std::memcmp(out.GetData() + 1, inplace.GetData(), inplace.GetLength()) != 0))
    abort();
  if (inplace.GetLength() > IZBNETEncrypt::kPayloadLimit) abort();
  return 0;
}
