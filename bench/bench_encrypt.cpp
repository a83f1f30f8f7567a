// Encrypt + Decrypt round trips of the encryption context at 1 KiB and
// 1 MiB, next to the same work (gzip, crc32, AES-256-CBC both ways, inflate)
// written directly against zlib and libcrypto, so the overhead of the
// context shows as the difference in bytes/s.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "IZBNETEncrypt.h"

namespace {

// The running size is written into each sentence, so the text compresses well without being one
// repeated block. The loop overshoots n and the resize cuts the last sentence to hit it exactly.
std::string Payload(size_t n) {
  std::string s;
  while (s.size() < n) s += "frame " + std::to_string(s.size()) + " of a live stream; ";
  s.resize(n);
  return s;
}

const unsigned char kRaw[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// The same steps as a message round trip, with no framing helpers.
size_t DirectRoundTrip(const std::string& in, std::vector<unsigned char>& z, std::vector<unsigned char>& c,
                       std::vector<unsigned char>& p, std::vector<unsigned char>& out) {
  // The zeroed struct leaves the allocator hooks null, which makes zlib use its own; they must be
  // set before the init call.
  z_stream zs{};
  // Window bits 15 select a 32 KiB window, and the added 16 asks for a gzip wrapper instead of a
  // zlib one.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so one Z_FINISH call completes. The extra 20 bytes hold
  // the checksum and up to 15 bytes of fill.
  z.resize(deflateBound(&zs, in.size()) + 4 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = z.data();
  zs.avail_out = static_cast<uInt>(z.size());
  deflate(&zs, Z_FINISH);
  size_t zlen = zs.total_out;
  deflateEnd(&zs);
  // The checksum covers the compressed bytes, not the payload, so it can be checked before
  // anything is inflated.
  uLong sum = crc32(0, z.data(), static_cast<uInt>(zlen));
  std::memcpy(z.data() + zlen, &sum, 4);
  size_t plen = zlen + 4;
  // Rounds up to whole AES blocks: 100 becomes 115 / 16 * 16 = 112, while 96 stays 96 and gains no
  // extra block.
  size_t padded = (plen + 15) / 16 * 16;
  // The vector is reused between iterations, so the fill bytes may hold old data until they are
  // cleared here.
  std::memset(z.data() + plen, 0, padded - plen);

  static const unsigned char iv[16] = {0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  c.resize(padded);
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kRaw, iv);
  // With padding left on, the final step would add a full 16-byte block and write past c, which
  // holds exactly padded bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, c.data(), &n, z.data(), static_cast<int>(padded));
  EVP_EncryptFinal_ex(ctx, c.data() + n, &m);
  p.resize(padded);
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kRaw, iv);
  // Turned off for this direction too, or the final step would look for padding bytes in the zero
  // fill and fail.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, p.data(), &n, c.data(), static_cast<int>(padded));
  EVP_DecryptFinal_ex(ctx, p.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  // Zero serves as the failure result, since it never equals the payload sizes used here.
  if (crc32(0, p.data(), static_cast<uInt>(zlen)) != sum) return 0;

  z_stream is{};
  inflateInit2(&is, 15 + 32);
  // The output size is known from the input, so a single inflate call is enough; a real receiver
  // would have to grow its buffer.
  out.resize(in.size());
  is.next_in = p.data();
  is.avail_in = static_cast<uInt>(zlen);
  is.next_out = out.data();
  is.avail_out = static_cast<uInt>(out.size());
  inflate(&is, Z_FINISH);
  size_t produced = is.total_out;
  inflateEnd(&is);
  return produced;
}

void BM_ContextRoundTrip(benchmark::State& state) {
  IZBNETEncrypt ctx;
  // Setup runs once, outside the timed loop, whereas the direct version creates its zlib and
  // cipher state anew in every round trip.
  ctx.Setup("AES-256", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  std::string payload = Payload(static_cast<size_t>(state.range(0)));
  CZBString message, back;
  for (auto _ : state) {
    ctx.Encrypt(message, payload.data(), static_cast<unsigned int>(payload.size()));
    back.Empty();
    if (ctx.Decrypt(back, message.GetData(), static_cast<unsigned int>(message.GetLength())) != 0 ||
        back.GetLength() != payload.size())
      state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back.GetData());
  }
  // Payload bytes count once per round trip, although each is processed in both directions.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ContextRoundTrip)->Arg(1024)->Arg(1 << 20);

void BM_DirectRoundTrip(benchmark::State& state) {
  std::string payload = Payload(static_cast<size_t>(state.range(0)));
  // Kept across iterations so that the buffers' storage is reused after the first pass.
  std::vector<unsigned char> z, c, p, out;
  for (auto _ : state) {
    if (DirectRoundTrip(payload, z, c, p, out) != payload.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DirectRoundTrip)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
