// Codecs of the base library: AES-CBC, SHA-1, HMAC-SHA1 and Base64 through
// OpenSSL's libcrypto, gzip/zlib compression and crc32 through zlib. Every
// function is stateless and may be called from any thread at the same time.
// Outputs go to a CZBString* and are appended to what it already holds.
#pragma once

#include <cstddef>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBString.h"

// Sizes of a SHA-1 digest and of an AES block.
#define ZB_SHA1_SIZE 20
#define ZB_AES_BLOCK 16

// Default ceiling of ZBZIPDataUncompress (limit 0): 64 MiB per call.
#define ZB_ZIP_DEFAULT_LIMIT (64u * 1024u * 1024u)

// REZEVU64DecodeExt2 flag: when the decoded data is larger than the output
// buffer, keep its first `capacity` bytes instead of refusing the text.
#define ZB_BASE64_TRUNCATE 1

// AES in CBC mode with an all-zero IV. bits (128, 192 or 256) selects the
// cipher; key holds at least bits / 8 bytes. The input is padded with zero
// bytes to a multiple of 16, so ceil(length / 16) * 16 bytes are appended to
// out. Returns the count appended, ZB_E_INVALID_ARG for a null argument
// or a bits value other than 128/192/256, ZB_E_FAILED when the cipher
// or memory fails (out unchanged).
ZB_EXTERN_C REZEVU_API int ZBAESEncrypt(const unsigned char* key, unsigned int bits, const void* in,
                                        size_t length, CZBString* out);
// Reverse of ZBAESEncrypt: length must be a multiple of 16 and all length
// bytes are appended (the zero padding stays; the caller's framing knows how
// much of it there is). Returns the count appended, ZB_E_INVALID_ARG for a
// null argument, bad bits or a length that is not a multiple of 16,
// ZB_E_FAILED on cipher failure.
ZB_EXTERN_C REZEVU_API int ZBAESDecrypt(const unsigned char* key, unsigned int bits, const void* in,
                                        size_t length, CZBString* out);

// SHA-1 of length bytes into digest (20 bytes). Returns 20, or
// ZB_E_INVALID_ARG / ZB_E_FAILED.
ZB_EXTERN_C REZEVU_API int ZBSHA1(const void* data, size_t length, unsigned char* digest);
// HMAC-SHA1 with the first pair as the HMAC key and the second as the message:
// digest = HMAC-SHA1(key, data). Returns 20, or ZB_E_INVALID_ARG / ZB_E_FAILED.
ZB_EXTERN_C REZEVU_API int ZBHMAC_SHA1(const void* key, size_t keylength, const void* data, size_t length,
                                       unsigned char* digest);

// Base64 (standard alphabet, '=' padding, no line breaks) of length bytes,
// appended to out. Returns the characters appended, or
// ZB_E_INVALID_ARG / ZB_E_FAILED.
ZB_EXTERN_C REZEVU_API int REZEVU64Encode(const void* data, size_t length, CZBString* out);
// Decodes length characters of Base64 text into out (capacity bytes). The
// text must be canonical: a multiple of 4 characters of the standard
// alphabet, '=' only as the last one or two. Returns the bytes stored;
// ZB_E_BAD_DATA for text that is not Base64, ZB_E_NO_ROOM when the result does
// not fit in capacity (unless flags has ZB_BASE64_TRUNCATE), ZB_E_INVALID_ARG
// for null arguments. Nothing is written to out on failure.
ZB_EXTERN_C REZEVU_API int REZEVU64DecodeExt2(const char* text, size_t length, unsigned char* out,
                                              size_t capacity, int flags);

// Compresses length bytes into one gzip member (RFC 1952), appended to out.
// Returns the bytes appended, or ZB_E_INVALID_ARG / ZB_E_FAILED (out
// unchanged on failure).
ZB_EXTERN_C REZEVU_API int ZBZIPDataCompress(const void* in, size_t length, CZBString* out);
// Inflates a gzip or zlib stream (detected from its header) and appends the
// result to out, growing it as needed up to limit bytes (0: the default
// ceiling). The stream must be complete and end exactly at length. Returns
// the bytes appended; ZB_E_BAD_DATA for a corrupt, truncated or over-long
// stream, ZB_E_NO_ROOM when the output would pass the limit, ZB_E_FAILED when
// memory runs out, ZB_E_INVALID_ARG for null arguments. On failure out keeps
// exactly what it held before.
ZB_EXTERN_C REZEVU_API int ZBZIPDataUncompress(const void* in, size_t length, CZBString* out, size_t limit);
// crc32 (zlib) of length bytes, continuing from start (0 for a new sum).
ZB_EXTERN_C REZEVU_API unsigned int ZBZIPDataChecksum(unsigned int start, const void* data, size_t length);
