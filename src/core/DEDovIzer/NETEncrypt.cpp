/*
 * Encrypts and decrypts messages with AES and manages the key they use. A key comes from shared
 * material, from a name and key text, from JSON or from an identity file, and is kept both as text
 * (m_key) and as raw bytes (m_raw); m_bits of 0 means no key, and data then passes through
 * unchanged. A sealed message is the encrypted form of compressed payload plus checksum, followed
 * by one plain byte with the padding count. Encrypt and Decrypt both work in m_buffer, so calls on
 * one object must not overlap.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "IZBNETEncrypt.h"
#include "REZevu/WYFile.h"
#include "REZevu/ZBCodec.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBXmlNode.h"

namespace {

// Identity files are read up to this size.
constexpr size_t kIdentityMax = 2048;

// Key bits for an exact cipher name, 0 for anything else.
unsigned int BitsForName(const char* name) {
  if (!name) return 0;
  if (std::strcmp(name, "AES-128") == 0) return 128;
  if (std::strcmp(name, "AES-192") == 0) return 192;
  if (std::strcmp(name, "AES-256") == 0) return 256;
  return 0;
}

void FreeSecret(char*& text) {
  if (text) {
    // Freed memory keeps its contents, and OPENSSL_cleanse, unlike a plain memset, is not
    // optimised away. The pointer is passed by reference and nulled, so a second call does
    // nothing.
    OPENSSL_cleanse(text, std::strlen(text));
    CZBString::Free(text);
    text = nullptr;
  }
}

// Wipes what a buffer holds (a key text or plaintext) before it is freed.
void Wipe(CZBString& s) {
  if (s.GetLength()) OPENSSL_cleanse(s.GetData(), s.GetLength());
  s.Empty();
}

// Raw key from a key text: zero-filled, at most 32 bytes. False when the
// text is not Base64 (raw is then all zero).
bool DecodeKey(const char* key, unsigned char* raw) {
  std::memset(raw, 0, IZBNETEncrypt::kRawKeySize);
  if (CZBString::IsEmpty(key)) return true;
  return REZEVU64DecodeExt2(key, std::strlen(key), raw, IZBNETEncrypt::kRawKeySize, ZB_BASE64_TRUNCATE) >= 0;
}

// Compressed payload followed by its crc32, little-endian.
int Seal(const char* in, size_t length, CZBString& block) {
  block.Empty();
  if (!block.Init(length) || ZBZIPDataCompress(in, length, &block) < 0) return ZB_E_FAILED;
  // The sum covers the compressed bytes, not the plaintext, so Open can check a message before
  // anything is uncompressed.
  unsigned int sum = ZBZIPDataChecksum(0, block.GetData(), block.GetLength());
  // Written byte by byte so the format does not depend on the machine's byte order: 0x12345678 is
  // stored as 78 56 34 12.
  unsigned char le[4] = {static_cast<unsigned char>(sum), static_cast<unsigned char>(sum >> 8),
                         static_cast<unsigned char>(sum >> 16), static_cast<unsigned char>(sum >> 24)};
  return block.AppendDAT(le, sizeof(le)) < 0 ? ZB_E_FAILED : ZB_OK;
}

}  // namespace

IZBNETEncrypt::IZBNETEncrypt() = default;

IZBNETEncrypt::IZBNETEncrypt(const IZBNETEncrypt& other) : IZBRef(other) {
  CopyFrom(other);
}

IZBNETEncrypt& IZBNETEncrypt::operator=(const IZBNETEncrypt& other) {
  // Self-assignment must be skipped, because CopyFrom clears this object first and would wipe its
  // own source.
  if (this != &other) CopyFrom(other);
  return *this;
}

void IZBNETEncrypt::CopyFrom(const IZBNETEncrypt& other) {
  Clear();
  // Both clones are made before either member is set, so key and name arrive together or not at
  // all. The work buffer is not copied.
  char* key = CZBString::Clone(other.m_key);
  char* name = CZBString::Clone(other.m_name);
  if ((other.m_key && !key) || (other.m_name && !name)) {
    // Out of memory: the copy is left without a key rather than half a key.
    FreeSecret(key);
    CZBString::Free(name);
    return;
  }
  m_key = key;
  m_name = name;
  m_bits = other.m_bits;
  std::memcpy(m_raw, other.m_raw, sizeof(m_raw));
}

IZBNETEncrypt::~IZBNETEncrypt() {
  Clear();
  Wipe(m_buffer);
}

// Deletes the object when the last reference goes, so it must live on the heap and must not be
// touched after a return of 0.
int IZBNETEncrypt::Release() {
  int left = IZBRef::Release();
  if (left <= 0) {
    delete this;
    return 0;
  }
  return left;
}

void IZBNETEncrypt::Clear() {
  FreeSecret(m_key);
  CZBString::Free(m_name);
  m_name = nullptr;
  m_bits = 0;
  OPENSSL_cleanse(m_raw, sizeof(m_raw));
}

// Derives the key from shared material, so two sides with the same material and cipher name reach
// the same key. Missing arguments return before Clear and keep the current key; an unknown cipher
// name or a later failure leaves none. name must not point at m_name, which Clear frees before
// name is read.
bool IZBNETEncrypt::Setup(const unsigned char* material, unsigned int length, const char* name) {
  if (CZBString::IsEmpty(name) || !material || length == 0) return false;
  Clear();
  unsigned int bits = BitsForName(name);
  if (!bits) return false;

  unsigned char h[ZB_SHA1_SIZE];
  unsigned char s[ZB_SHA1_SIZE];
  if (ZBHMAC_SHA1(material, length, name, std::strlen(name), h) != ZB_SHA1_SIZE ||
      ZBSHA1(material, length, s) != ZB_SHA1_SIZE)
    return false;
  unsigned char raw[kRawKeySize];
  std::memcpy(raw, h, sizeof(h));
  // The 32 key bytes are the 20 of the HMAC followed by the first 12 of the plain SHA-1 of the
  // material.
  std::memcpy(raw + sizeof(h), s, kRawKeySize - sizeof(h));
  CZBString text;
  bool ok = REZEVU64Encode(raw, sizeof(raw), &text) > 0;
  char* key = ok ? CZBString::Clone(text.GetData(), text.GetLength()) : nullptr;
  char* copy = key ? CZBString::Clone(name) : nullptr;
  // Members are set only once both strings exist, so m_key, m_name, m_bits and m_raw always
  // describe the same key here.
  if (key && copy) {
    m_key = key;
    m_name = copy;
    m_bits = bits;
    std::memcpy(m_raw, raw, sizeof(raw));
  } else {
    FreeSecret(key);
  }
  OPENSSL_cleanse(h, sizeof(h));
  OPENSSL_cleanse(s, sizeof(s));
  OPENSSL_cleanse(raw, sizeof(raw));
  Wipe(text);
  // Clear set m_bits to 0, so it is nonzero only if the block above stored the new key.
  return m_bits != 0;
}

bool IZBNETEncrypt::Setup(const char* name, const char* key) {
  // Drops the old key even if the new one is refused. Neither argument may point into this object,
  // since this call frees m_key and m_name.
  Clear();
  if (CZBString::IsEmpty(name)) return false;
  unsigned int bits = BitsForName(name);
  if (!bits) return false;
  if (!key) key = "";
  unsigned char raw[kRawKeySize];
  if (!DecodeKey(key, raw)) return false;
  m_key = CZBString::Clone(key);
  m_name = CZBString::Clone(name);
  if (!m_key || !m_name) {
    Clear();
    return false;
  }
  m_bits = bits;
  std::memcpy(m_raw, raw, sizeof(raw));
  OPENSSL_cleanse(raw, sizeof(raw));
  return true;
}

// Writes the key to node, or reads one from it. Reading works on local copies and changes the
// members only after each check has passed, so a refused object leaves the current key in use. The
// key size comes from "len", not from the cipher name.
bool IZBNETEncrypt::Exchange(IZBJsonNode& node, bool build) {
  CZBString name(m_name);
  CZBString key(m_key);
  if (build) {
    unsigned int bits = m_bits;
    node.Exchange("len", bits, true);
    node.ExchangePassword("key", name, key, true);
    Wipe(key);
    return true;
  }
  // A member that is there but malformed refuses the whole object.
  unsigned int bits = m_bits;
  // bits starts as the current size, so an absent "len" keeps it, while one that is present but
  // unreadable clears ok.
  bool ok = node.Exchange("len", bits, false) || !node.HasMember("len");
  bool named = node.ExchangePassword("key", name, key, false);
  ok = ok && (named || !node.HasMember("key"));
  // Key bits need a key text to go with them.
  ok = ok && (bits == 0 || bits == 128 || bits == 192 || bits == 256) && (bits == 0 || named || m_key);
  unsigned char raw[kRawKeySize] = {0};
  ok = ok && DecodeKey(key.GetData(), raw);
  // Both clones must succeed before the old strings are freed; otherwise the old key stays whole.
  if (ok && named) {
    char* k = CZBString::Clone(key.GetData(), key.GetLength());
    char* n = CZBString::Clone(name.GetData(), name.GetLength());
    if (k && n) {
      FreeSecret(m_key);
      CZBString::Free(m_name);
      m_key = k;
      m_name = n;
    } else {
      FreeSecret(k);
      CZBString::Free(n);
      ok = false;
    }
  }
  if (ok) {
    m_bits = bits;
    std::memcpy(m_raw, raw, sizeof(raw));
    // No key bits is the no-key state; a key text left behind would make
    // IsValid() claim a key that is not used.
    if (bits == 0) Clear();
  }
  OPENSSL_cleanse(raw, sizeof(raw));
  Wipe(key);
  return ok;
}

bool IZBNETEncrypt::Build(CZBString& out) {
  IZBJsonNode node;
  Exchange(node, true);
  return node.Build(out) >= 0;
}

bool IZBNETEncrypt::Parse(const char* text, unsigned int length) {
  IZBJsonNode node;
  if (node.Parse(text, length) != ZB_OK) return false;
  return Exchange(node, false);
}

int IZBNETEncrypt::Encrypt(CZBString& data) {
  // Without a key the data is left as it is and still reported as ZB_OK. Empty data stays empty,
  // which Decrypt accepts in turn.
  if (m_bits == 0 || data.GetLength() == 0) return ZB_OK;
  if (Seal(data.GetData(), data.GetLength(), m_buffer) != ZB_OK) return ZB_E_FAILED;
  CZBString message;
  if (!message.Init(m_buffer.GetLength() + ZB_AES_BLOCK + 1) ||
      ZBAESEncrypt(m_raw, m_bits, m_buffer.GetData(), m_buffer.GetLength(), &message) < 0)
    return ZB_E_FAILED;
  // The padding is what the cipher added: 20 compressed bytes plus 4 of checksum make 24,
  // encrypted to 32, so the count is 8 and the message is 33 bytes long.
  unsigned char pad = static_cast<unsigned char>((message.GetLength() - m_buffer.GetLength()) & 0xff);
  if (message.AppendDAT(&pad, 1) < 0) return ZB_E_FAILED;
  // The plaintext is wiped before the swap, because its buffer would otherwise pass to message and
  // be freed uncleaned. Earlier failures return with data unchanged.
  Wipe(data);
  data.Swap(message);
  size_t cipher = data.GetLength() - 1;
  if (cipher % ZB_AES_BLOCK != 0) ZBPrintf("Encrypt: result len = %d\n", static_cast<int>(cipher));
  return ZB_OK;
}

// With a key, out is replaced by the message; without one, the input is appended to it. Empty
// input with a key leaves out untouched.
int IZBNETEncrypt::Encrypt(CZBString& out, const char* in, unsigned int length) {
  if (m_bits == 0) return out.AppendDAT(in, length) < 0 ? ZB_E_FAILED : ZB_OK;
  if (!in || length == 0) return ZB_OK;
  if (Seal(in, length, m_buffer) != ZB_OK) return ZB_E_FAILED;
  CZBString message;
  if (!message.Init(m_buffer.GetLength() + 8) ||
      ZBAESEncrypt(m_raw, m_bits, m_buffer.GetData(), m_buffer.GetLength(), &message) < 0)
    return ZB_E_FAILED;
  unsigned char pad = static_cast<unsigned char>((message.GetLength() - m_buffer.GetLength()) & 0xff);
  if (message.AppendDAT(&pad, 1) < 0) return ZB_E_FAILED;
  out.Swap(message);
  return ZB_OK;
}

// Decrypts into m_buffer and returns the length of the compressed payload at its start, or
// ZB_E_BAD_DATA. length counts the trailing padding byte and must be at least 1; both callers pass
// 2 or more.
int IZBNETEncrypt::Open(const char* in, size_t length, bool verbose) {
  unsigned int pad = static_cast<unsigned char>(in[length - 1]);
  Wipe(m_buffer);
  // A ciphertext the cipher refuses (length not a multiple of 16, more than
  // it takes) leaves the work buffer empty and fails the length test below.
  if (m_buffer.Init(length)) ZBAESDecrypt(m_raw, m_bits, in, length - 1, &m_buffer);
  long long work = static_cast<long long>(m_buffer.GetLength());
  // For 32 decrypted bytes and a padding count of 8 this gives 20. The arithmetic is signed so
  // that a short or empty buffer yields a negative number instead of wrapping: 0 bytes with
  // padding 0 give -4.
  long long n = work - pad - 4;
  // The sender pads less than one block; a larger count is not a message.
  if (n < 1 || pad >= ZB_AES_BLOCK) return ZB_E_BAD_DATA;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m_buffer.GetData());
  // The top byte is cast to unsigned before the shift, since 0x80 or more shifted by 24 does not
  // fit a signed int.
  unsigned int stored =
      p[n] | (p[n + 1] << 8) | (p[n + 2] << 16) | (static_cast<unsigned int>(p[n + 3]) << 24);
  unsigned int computed = ZBZIPDataChecksum(0, p, static_cast<size_t>(n));
  if (stored != computed) {
    if (verbose)
      ZBPrintf("len = %d, m_buffer.len = %d, padding = %d\n", static_cast<int>(n), static_cast<int>(work),
               static_cast<int>(pad));
    ZBPrintf("checksum error!!!!(checksum0 = 0x%08x, checksum1 = 0x%08x)\n", stored, computed);
    return ZB_E_BAD_DATA;
  }
  return static_cast<int>(n);
}

int IZBNETEncrypt::Decrypt(CZBString& data) {
  size_t length = data.GetLength();
  if (m_bits == 0 || length <= 1) return ZB_OK;
  if ((length - 1) % ZB_AES_BLOCK != 0) ZBPrintf("Descrypt: len = %d\n", static_cast<int>(length - 1));
  int n = Open(data.GetData(), length, true);
  // The ciphertext can go now, as the payload lies in m_buffer. After a failed Open the caller is
  // left with empty data.
  data.Empty();
  if (n < 0) return n;
  // kPayloadLimit caps the uncompressed size, which the length of the message alone does not
  // bound.
  int r = ZBZIPDataUncompress(m_buffer.GetData(), static_cast<size_t>(n), &data, kPayloadLimit);
  return r < 0 ? r : ZB_OK;
}

int IZBNETEncrypt::Decrypt(CZBString& out, const char* in, unsigned int length) {
  if (m_bits == 0) return out.AppendDAT(in, length) < 0 ? ZB_E_FAILED : ZB_OK;
  // With a key, input too short to hold ciphertext and the padding byte is an error here, whereas
  // the in-place form returns ZB_OK and leaves it alone.
  if (length < 2 || !in) return ZB_E_FAILED;
  int n = Open(in, length, false);
  if (n < 0) return n;
  int r = ZBZIPDataUncompress(m_buffer.GetData(), static_cast<size_t>(n), &out, kPayloadLimit);
  return r < 0 ? r : ZB_OK;
}

bool IZBNETEncrypt::Save(const char* path) {
  if (CZBString::IsEmpty(m_key) || CZBString::IsEmpty(m_name)) return false;
  IWYFile file;
  // The file will hold the key text, so it is opened with mode 0600, which gives access to the
  // owner only.
  if (file.Open(path, "a+", 0600) < 0) return false;
  CZBString doc;
  doc.AppendSTR("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  doc.AppendSTR("<Identify>\n");
  // The name is escaped as well: one read from a peer's JSON may hold any
  // text, and it must not be able to add elements to the file.
  doc.AppendSTR("\t<name>");
  CZBXmlNode::MakeXMLString(doc, m_name);
  doc.AppendSTR("</name>\n");
  doc.AppendSTR("\t<key>");
  CZBXmlNode::MakeXMLString(doc, m_key);
  doc.AppendSTR("</key>\n");
  bool built = doc.AppendSTR("</Identify>\n") > 0;
  int written = built ? file.Write(doc.GetData(), doc.GetLength()) : ZB_E_FAILED;
  file.Close();
  // doc contains the key text as well, so it is wiped whether or not the write succeeded.
  Wipe(doc);
  return written >= 0;
}

bool IZBNETEncrypt::Load(const char* path) {
  IWYFile file;
  if (file.Open(path, "r") < 0) return false;
  char text[kIdentityMax];
  int n = file.Read(text, sizeof(text));
  file.Close();
  if (n <= 0) return false;
  CZBXmlNode xml;
  int parsed = xml.ParseXml(text, static_cast<size_t>(n));
  // Wiped before the parse result is tested, so both outcomes leave no key text on the stack.
  OPENSSL_cleanse(text, sizeof(text));
  if (parsed != ZB_OK) return false;
  const char* name = xml.FindNode("name");
  const char* key = xml.FindNode("key");
  // Setup runs before xml.Clear, while the tree still holds the two strings. A file that fails
  // before this point leaves the current key; a key refused by Setup leaves none.
  bool ok = name && key && Setup(name, key);
  xml.Clear();
  return ok;
}
