/*
 * Wraps OpenSSL and zlib in one-call helpers for AES-CBC, SHA-1, HMAC-SHA1, Base64, gzip and
 * CRC-32. Functions that write to a CZBString get room from AllocBuffer, let the library fill it,
 * and count the bytes in with Add once the expected size is confirmed. Decompression works in a
 * string of its own and hands it over at the end. Apart from the checksum, results are byte counts
 * or ZB_E_ codes, which is why input sizes are held below INT_MAX.
 */
#include "REZevu/ZBCodec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <memory>

#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"

namespace {

// Largest single input the int-returning codecs accept.
constexpr size_t kMaxInput = static_cast<size_t>(INT_MAX) - 2 * ZB_AES_BLOCK;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The null result doubles as the test for a valid key size: both AES entry points call this before
// they touch the output.
const EVP_CIPHER* CipherForBits(unsigned int bits) {
  switch (bits) {
    case 128:
      return EVP_aes_128_cbc();
    case 192:
      return EVP_aes_192_cbc();
    case 256:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// One CBC pass over whole blocks; out must have room for length bytes.
int CipherRun(const unsigned char* key, unsigned int bits, bool encrypt, const unsigned char* in,
              size_t length, const unsigned char* tail, unsigned char* out) {
  const EVP_CIPHER* cipher = CipherForBits(bits);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ZB_E_FAILED;
  // Both directions start from the same fixed IV, so the output holds cipher blocks only. Each
  // call begins a new chain: data split over two calls does not give the same blocks as one call.
  static const unsigned char kZeroIV[ZB_AES_BLOCK] = {0};
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, kZeroIV, encrypt ? 1 : 0) != 1) return ZB_E_FAILED;
  // With padding on, OpenSSL would add a block when encrypting and strip one when decrypting. With
  // it off, input that is not whole blocks makes EVP_CipherFinal_ex fail.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int total = 0;
  int n = 0;
  if (length > 0) {
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) != 1) return ZB_E_FAILED;
    total += n;
  }
  // The tail continues the same CBC chain, so a partly filled last block can be encrypted without
  // copying the whole input to pad it.
  if (tail) {
    if (EVP_CipherUpdate(ctx.get(), out + total, &n, tail, ZB_AES_BLOCK) != 1) return ZB_E_FAILED;
    total += n;
  }
  if (EVP_CipherFinal_ex(ctx.get(), out + total, &n) != 1) return ZB_E_FAILED;
  total += n;
  return total;
}

bool IsBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Number of '=' at the end of a canonical Base64 text, or -1 if the text is
// not canonical Base64.
int Base64Padding(const char* text, size_t length) {
  if (length % 4 != 0) return -1;
  int pad = 0;
  if (length >= 1 && text[length - 1] == '=') pad = 1;
  // At most two '=' count as padding, and the loop below refuses one anywhere earlier: "QQ=="
  // gives 2, while "Q===" fails at its second character.
  if (pad == 1 && length >= 2 && text[length - 2] == '=') pad = 2;
  for (size_t i = 0; i < length - pad; ++i) {
    if (!IsBase64Char(static_cast<unsigned char>(text[i]))) return -1;
  }
  return pad;
}

}  // namespace

int ZBAESEncrypt(const unsigned char* key, unsigned int bits, const void* in, size_t length, CZBString* out) {
  if (!key || !out || (!in && length > 0) || !CipherForBits(bits)) return ZB_E_INVALID_ARG;
  if (length > kMaxInput) return ZB_E_INVALID_ARG;
  if (length == 0) return 0;
  // A short last block is filled with zeros. For 20 bytes, whole is 16, padded is 32, and tail
  // holds the last 4 bytes and 12 zeros. Exact multiples of the block grow by nothing, so the
  // output does not tell the original length; a caller that needs it must keep it separately.
  size_t whole = length - length % ZB_AES_BLOCK;
  size_t padded = whole + (length % ZB_AES_BLOCK ? ZB_AES_BLOCK : 0);
  unsigned char tail[ZB_AES_BLOCK] = {0};
  if (padded != whole) std::memcpy(tail, static_cast<const unsigned char*>(in) + whole, length - whole);
  char* dst = out->AllocBuffer(padded);
  if (!dst) return ZB_E_FAILED;
  int n = CipherRun(key, bits, true, static_cast<const unsigned char*>(in), whole,
                    padded != whole ? tail : nullptr, reinterpret_cast<unsigned char*>(dst));
  if (n != static_cast<int>(padded)) return ZB_E_FAILED;
  out->Add(padded);
  return n;
}

int ZBAESDecrypt(const unsigned char* key, unsigned int bits, const void* in, size_t length, CZBString* out) {
  if (!key || !out || (!in && length > 0) || !CipherForBits(bits)) return ZB_E_INVALID_ARG;
  // CBC works on whole blocks only. The result has the same length as the input, so zeros added by
  // ZBAESEncrypt are still at its end.
  if (length % ZB_AES_BLOCK != 0 || length > kMaxInput) return ZB_E_INVALID_ARG;
  if (length == 0) return 0;
  char* dst = out->AllocBuffer(length);
  if (!dst) return ZB_E_FAILED;
  int n = CipherRun(key, bits, false, static_cast<const unsigned char*>(in), length, nullptr,
                    reinterpret_cast<unsigned char*>(dst));
  if (n != static_cast<int>(length)) return ZB_E_FAILED;
  out->Add(length);
  return n;
}

// The digest buffer must hold the 20 bytes of a SHA-1 result; its size is not passed, so it cannot
// be checked here.
int ZBSHA1(const void* data, size_t length, unsigned char* digest) {
  if (!digest || (!data && length > 0)) return ZB_E_INVALID_ARG;
  unsigned int size = 0;
  static const unsigned char kNothing = 0;
  if (EVP_Digest(length ? data : &kNothing, length, digest, &size, EVP_sha1(), nullptr) != 1)
    return ZB_E_FAILED;
  return static_cast<int>(size);
}

int ZBHMAC_SHA1(const void* key, size_t keylength, const void* data, size_t length, unsigned char* digest) {
  if (!digest || (!key && keylength > 0) || (!data && length > 0)) return ZB_E_INVALID_ARG;
  if (keylength > static_cast<size_t>(INT_MAX)) return ZB_E_INVALID_ARG;
  static const unsigned char kNothing = 0;
  unsigned int size = 0;
  // Key and data may be null when their length is 0, so a static byte gives the library a valid
  // pointer in that case.
  if (!HMAC(EVP_sha1(), keylength ? key : &kNothing, static_cast<int>(keylength),
            static_cast<const unsigned char*>(length ? data : &kNothing), length, digest, &size))
    return ZB_E_FAILED;
  return static_cast<int>(size);
}

int REZEVU64Encode(const void* data, size_t length, CZBString* out) {
  if (!out || (!data && length > 0)) return ZB_E_INVALID_ARG;
  // Every 3 bytes become 4 characters, so the input limit is scaled by 3/4 to keep the character
  // count within an int.
  if (length > kMaxInput / 4 * 3) return ZB_E_INVALID_ARG;
  if (length == 0) return 0;
  // Rounds up to whole groups: 3 bytes give 4 characters, 4 bytes give (4 + 2) / 3 * 4 = 8.
  size_t chars = (length + 2) / 3 * 4;
  // EVP_EncodeBlock writes a terminating NUL after the text.
  char* dst = out->AllocBuffer(chars + 1);
  if (!dst) return ZB_E_FAILED;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dst), static_cast<const unsigned char*>(data),
                          static_cast<int>(length));
  if (n != static_cast<int>(chars)) return ZB_E_FAILED;
  // The NUL is left out of the count, so a later append writes over it.
  out->Add(chars);
  return n;
}

int REZEVU64DecodeExt2(const char* text, size_t length, unsigned char* out, size_t capacity, int flags) {
  if (!out || (!text && length > 0)) return ZB_E_INVALID_ARG;
  if (length > kMaxInput) return ZB_E_INVALID_ARG;
  int pad = Base64Padding(text, length);
  if (pad < 0) return ZB_E_BAD_DATA;
  if (length == 0) return 0;
  // Each '=' stands for one byte that is not there: 8 characters ending in "==" hold 8 / 4 * 3 - 2
  // = 4 bytes.
  size_t decoded = length / 4 * 3 - static_cast<size_t>(pad);
  if (decoded > capacity && !(flags & ZB_BASE64_TRUNCATE)) return ZB_E_NO_ROOM;
  // EVP_DecodeBlock writes 3 bytes for every group, padding included, which can be more than the
  // caller's buffer holds. It decodes into scratch, and only the real bytes are copied out.
  std::unique_ptr<unsigned char[]> scratch(ZBNewArray<unsigned char>(length / 4 * 3));
  if (!scratch) return ZB_E_FAILED;
  int n =
      EVP_DecodeBlock(scratch.get(), reinterpret_cast<const unsigned char*>(text), static_cast<int>(length));
  if (n != static_cast<int>(length / 4 * 3)) return ZB_E_BAD_DATA;
  size_t stored = decoded < capacity ? decoded : capacity;
  std::memcpy(out, scratch.get(), stored);
  // Wipes the decoded copy before the memory is freed; unlike a plain memset, this call is not
  // optimised away.
  OPENSSL_cleanse(scratch.get(), length / 4 * 3);
  return static_cast<int>(stored);
}

// Empty input is valid here and gives a complete gzip stream with no content, whereas
// ZBZIPDataUncompress treats zero bytes as bad data.
int ZBZIPDataCompress(const void* in, size_t length, CZBString* out) {
  if (!out || (!in && length > 0)) return ZB_E_INVALID_ARG;
  if (length > kMaxInput) return ZB_E_INVALID_ARG;
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // windowBits 15 + 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return ZB_E_FAILED;
  // Runs deflateEnd on every return below. It is declared after zs, so it is destroyed first,
  // while zs still exists.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  size_t bound = deflateBound(&zs, static_cast<uLong>(length));
  if (bound > kMaxInput) return ZB_E_INVALID_ARG;
  char* dst = out->AllocBuffer(bound);
  if (!dst) return ZB_E_FAILED;
  static unsigned char kNothing = 0;
  zs.next_in = length ? static_cast<Bytef*>(const_cast<void*>(in)) : &kNothing;
  zs.avail_in = static_cast<uInt>(length);
  zs.next_out = reinterpret_cast<Bytef*>(dst);
  zs.avail_out = static_cast<uInt>(bound);
  // deflateBound covers the whole result, so one Z_FINISH call ends it.
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return ZB_E_FAILED;
  size_t produced = bound - zs.avail_out;
  out->Add(produced);
  return static_cast<int>(produced);
}

int ZBZIPDataUncompress(const void* in, size_t length, CZBString* out, size_t limit) {
  if (!out || (!in && length > 0)) return ZB_E_INVALID_ARG;
  if (length == 0) return ZB_E_BAD_DATA;
  if (limit == 0) limit = ZB_ZIP_DEFAULT_LIMIT;
  // Keeps limit + 1 from wrapping round and the returned size within an int.
  if (limit > kMaxInput) limit = kMaxInput;
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // windowBits 15 + 32: accept either a gzip or a zlib header.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return ZB_E_FAILED;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);

  // Inflate into a buffer of our own so a failure leaves out untouched.
  CZBString result;
  const unsigned char* src = static_cast<const unsigned char*>(in);
  size_t remaining = length;
  // The first guess is four times the input. Dividing back shows whether the multiplication
  // overflowed; then, or for small input, 4096 is used.
  size_t room = length * 4;
  if (room < 4096 || room / 4 != length) room = 4096;
  for (;;) {
    // avail_in is narrower than size_t on 64-bit systems, so very large input is fed in pieces.
    if (zs.avail_in == 0 && remaining > 0) {
      uInt chunk = remaining > UINT_MAX ? UINT_MAX : static_cast<uInt>(remaining);
      zs.next_in = const_cast<Bytef*>(src);
      zs.avail_in = chunk;
      src += chunk;
      remaining -= chunk;
    }
    // One byte more than the limit allows shows a stream that goes past it.
    size_t allowed = limit + 1 - result.GetLength();
    // With a limit of 100 and 100 bytes produced, room is 1: a stream that ends now passes, one
    // that fills that byte reaches 101 and is refused. The length check below keeps allowed at 1
    // or more.
    if (room > allowed) room = allowed;
    if (room > UINT_MAX) room = UINT_MAX;
    char* dst = result.AllocBuffer(room);
    if (!dst) return ZB_E_FAILED;
    zs.next_out = reinterpret_cast<Bytef*>(dst);
    zs.avail_out = static_cast<uInt>(room);
    int ret = inflate(&zs, Z_NO_FLUSH);
    result.Add(room - zs.avail_out);
    if (result.GetLength() > limit) return ZB_E_NO_ROOM;
    if (ret == Z_STREAM_END) break;
    if (ret == Z_MEM_ERROR) return ZB_E_FAILED;
    // Z_BUF_ERROR only means that no progress was possible, so the space test below judges it.
    // Other codes, such as a request for a preset dictionary, count as bad data.
    if (ret != Z_OK && ret != Z_BUF_ERROR) return ZB_E_BAD_DATA;
    // Output room left over means inflate wants input we do not have: the
    // stream is cut short.
    if (zs.avail_out > 0 && (ret == Z_BUF_ERROR || (zs.avail_in == 0 && remaining == 0)))
      return ZB_E_BAD_DATA;
    // Grows in steps of 64 KiB up to 1 MiB, then by half of the size reached, so large results
    // need few rounds.
    if (zs.avail_out == 0) room = result.GetLength() < (1u << 20) ? 1u << 16 : result.GetLength() / 2;
  }
  // Bytes after the end of the stream are not part of it.
  if (zs.avail_in != 0 || remaining != 0) return ZB_E_BAD_DATA;
  size_t produced = result.GetLength();
  if (out->GetLength() == 0) {
    out->Swap(result);
  } else if (out->AppendDAT(result.GetData(), produced) < 0) {
    return ZB_E_FAILED;
  }
  return static_cast<int>(produced);
}

unsigned int ZBZIPDataChecksum(unsigned int start, const void* data, size_t length) {
  // Pass 0 for the first piece and the previous result for the next. Null data must return start
  // here, because crc32_z answers a null pointer with its initial value and would lose the running
  // sum.
  if (!data || length == 0) return start;
  return static_cast<unsigned int>(crc32_z(start, static_cast<const Bytef*>(data), length));
}
