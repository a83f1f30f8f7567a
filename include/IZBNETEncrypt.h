// IZBNETEncrypt: one AES key (128, 192 or 256 bits) that turns byte strings
// into self-checking encrypted messages and back, hands the key to a peer as
// JSON and stores it in an XML identity file. No lock: calls on one context
// share a work buffer and must not overlap; separate contexts are
// independent. AddRef/Release may come from any thread.
//
// Message: AES-CBC (zero IV, zero padding) of [gzip payload | crc32 of the
// gzip bytes, little-endian], then one byte with the number of padding bytes.
// Without a key every encrypt and decrypt passes the data through unchanged.
//
// JSON key object: {"len": <key bits>, "key": {"name": "AES-256", "key":
// "<Base64 of the raw key>"}}. This is the key itself in plain text: whoever
// reads the JSON (or the identity file) can read every message, so both must
// only travel or rest where the messages themselves would be safe.
#pragma once

#include <cstddef>

#include "DEDovIzerDefine.h"
#include "REZevu/ZBJsonNode.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBString.h"

class DEDOVIZER_API IZBNETEncrypt : public IZBRef {
 public:
  // Largest payload one message may inflate to; a message that would
  // decompress to more is refused (a small message cannot blow up memory).
  static constexpr size_t kPayloadLimit = 64u * 1024u * 1024u;
  // Size of the raw key handed to the cipher.
  static constexpr size_t kRawKeySize = 32;

  // No key: pass-through.
  IZBNETEncrypt();
  // Copies hold their own copy of the key (and a count of one).
  IZBNETEncrypt(const IZBNETEncrypt& other);
  IZBNETEncrypt& operator=(const IZBNETEncrypt& other);
  // Wipes and frees the key.
  ~IZBNETEncrypt() override;

  // Counts down and returns the count left; at zero (or below) destroys
  // the context and returns 0.
  int Release() override;

  // True while a key text is held.
  bool IsValid() const { return m_key != nullptr; }
  // "AES-128", "AES-192" or "AES-256", or null without a key.
  const char* GetName() const { return m_name; }
  // Base64 text of the raw key, or null.
  const char* GetKey() const { return m_key; }
  // Back to no key.
  void Clear();

  // Derives a key from material for the cipher name (exactly "AES-128",
  // "AES-192" or "AES-256"): raw key = HMAC-SHA1(material, name) followed by
  // the first 12 bytes of SHA-1(material); the key text is its 44-character
  // Base64. Missing arguments return false and keep the previous key; a bad
  // name returns false with the context cleared.
  bool Setup(const unsigned char* material, unsigned int length, const char* name);
  // Takes a cipher name and a key text (Base64 of up to 32 raw-key bytes,
  // further bytes are ignored; shorter keys are zero-filled). An empty key
  // gives an all-zero raw key. A bad name or a key text that is not Base64
  // returns false with the context cleared.
  bool Setup(const char* name, const char* key);

  // build true: writes "len" and "key" into node; returns true. build false:
  // reads them (a missing member keeps the current value) and rebuilds the
  // raw key. Reading refuses, changing nothing and returning false: a member
  // of the wrong form, a "len" other than 0, 128, 192 or 256, key bits with
  // no key text, and a key text that is not Base64. A "len" of 0 is taken
  // as no key: the context is cleared (IsValid() false, pass-through), so a
  // host that needs encryption checks IsValid() after reading a peer's
  // object.
  bool Exchange(IZBJsonNode& node, bool build);
  // Appends the JSON key object to out.
  bool Build(CZBString& out);
  // Reads a JSON key object; false (nothing changed) when the text is not a
  // JSON object or Exchange refuses it.
  bool Parse(const char* text, unsigned int length);

  // Replaces data by its message. ZB_OK (also for pass-through and empty
  // data); ZB_E_FAILED when compression, the cipher or memory fails (data
  // unchanged).
  int Encrypt(CZBString& data);
  // Replaces data by the payload of its message. ZB_OK (also for
  // pass-through and data of 0 or 1 byte); ZB_E_BAD_DATA when the message
  // fails its integrity test or its compressed block is corrupt (data left
  // empty); ZB_E_NO_ROOM when the payload would pass kPayloadLimit (data
  // left empty); ZB_E_FAILED when memory runs out.
  int Decrypt(CZBString& data);
  // Puts the message of in into out (out replaced); without a key in is
  // appended to out. ZB_OK, or ZB_E_FAILED as Encrypt(data) (out
  // unchanged).
  int Encrypt(CZBString& out, const char* in, unsigned int length);
  // Appends the payload of the message in to out; without a key in is
  // appended unchanged. ZB_OK; ZB_E_FAILED for a null in or fewer than 2
  // bytes; ZB_E_BAD_DATA, ZB_E_NO_ROOM or ZB_E_FAILED as Decrypt(data),
  // with out unchanged.
  int Decrypt(CZBString& out, const char* in, unsigned int length);

  // Appends an identity document with the name and key text to path. A new
  // file is created readable and writable by its owner only; an existing
  // file keeps its permissions and earlier content. False without a key or
  // when the file cannot be opened or written.
  bool Save(const char* path);
  // Reads the first 2048 bytes of an identity file and sets its name and key
  // up (as Setup(name, key)). False when the file cannot be read, the XML
  // does not parse, "name" or "key" is missing, or the setup fails.
  bool Load(const char* path);

 private:
  void CopyFrom(const IZBNETEncrypt& other);
  // Decrypts the ciphertext of a message into the work buffer and checks
  // it; returns the length of the compressed block, or ZB_E_BAD_DATA.
  int Open(const char* in, size_t length, bool verbose);

  char* m_key = nullptr;   // owned; Base64 of m_raw
  char* m_name = nullptr;  // owned
  unsigned int m_bits = 0;
  unsigned char m_raw[kRawKeySize] = {0};
  CZBString m_buffer;  // scratch for the compressed or decrypted block
};
