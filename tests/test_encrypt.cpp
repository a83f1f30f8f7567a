// Encryption context: derived keys, the message format against external
// tools, damaged and hostile messages, key exchange as JSON, identity files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DebugCatcher.h"
#include "IZBNETEncrypt.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBCodec.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBJsonNode.h"
#include "TempDir.h"

namespace {

// Callers pass sizeof(kMaterial) - 1, that is 28 bytes: with the terminating zero included the
// known answers would no longer match.
const char kMaterial[] = "correct horse battery staple";

// Copies by length and not up to a zero byte, because ciphertext and compressed data may hold
// zeros anywhere.
std::string Str(const CZBString& s) {
  return std::string(s.GetData(), s.GetLength());
}

// Each piece of text carries its own offset, so bytes that are lost or moved change the content.
// The loop overshoots and the resize cuts back: Payload(1) is just "f", Payload(0) is empty.
std::string Payload(size_t n) {
  std::string s;
  while (s.size() < n) s += "frame " + std::to_string(s.size()) + " of a live stream; ";
  s.resize(n);
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // The loop variable is unsigned: with a signed char a byte from 0x80 up would be negative and
  // index in front of the digit table. Byte 0xab gives digits[10] and digits[11], "ab".
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Decodes the Base64 key text back to the raw key, at most 32 bytes. A failed decode gives an
// empty string, so a comparison fails instead of looking at the zeroed buffer.
std::string RawKey(const IZBNETEncrypt& ctx) {
  unsigned char raw[32] = {0};
  int n = REZEVU64DecodeExt2(ctx.GetKey(), std::strlen(ctx.GetKey()), raw, sizeof(raw), 0);
  return std::string(reinterpret_cast<char*>(raw), n > 0 ? static_cast<size_t>(n) : 0);
}

// Encrypts in place and returns the whole message, pad count included. A failure is recorded with
// EXPECT and the data still returned, so the caller's own checks run as well. Without a key the
// payload comes back unchanged.
std::string Encrypted(IZBNETEncrypt& ctx, const std::string& payload) {
  CZBString data;
  data.AppendDAT(payload.data(), payload.size());
  EXPECT_EQ(ctx.Encrypt(data), ZB_OK);
  return Str(data);
}

// A message built by hand around any plain block: ciphertext + pad count.
std::string Frame(const unsigned char* raw, unsigned int bits, const std::string& block) {
  CZBString cipher;
  EXPECT_GT(ZBAESEncrypt(raw, bits, block.data(), block.size(), &cipher), 0);
  // The pad count is what the cipher added to fill its last block: a block of 28 bytes that
  // becomes 32 bytes of ciphertext gets a final byte of 4.
  return Str(cipher) + static_cast<char>(cipher.GetLength() - block.size());
}

// The checksum covers the compressed bytes, not the payload, and is stored low byte first:
// 0x11223344 is appended as 44 33 22 11. A block built here passes the checksum test, so only the
// step after it can refuse the message.
std::string WithChecksum(const std::string& compressed) {
  unsigned int sum = ZBZIPDataChecksum(0, compressed.data(), compressed.size());
  std::string block = compressed;
  for (int i = 0; i < 4; ++i) block += static_cast<char>((sum >> (8 * i)) & 0xff);
  return block;
}

// Results of the two Decrypt forms, kept apart because they differ by contract: on an empty
// message the in-place form succeeds while the appending form fails.
struct DecryptResult {
  int inplace;
  std::string inplace_data;
  int appended;
  std::string out;
};

// Runs the same message through both forms of Decrypt. Each gets its own string, so the outcome of
// one cannot hide that of the other.
DecryptResult DecryptBoth(IZBNETEncrypt& ctx, const std::string& message) {
  DecryptResult r;
  CZBString data;
  data.AppendDAT(message.data(), message.size());
  r.inplace = ctx.Decrypt(data);
  r.inplace_data = Str(data);
  // The prefix shows that this form appends behind what is there, and that a failure leaves the
  // existing content alone.
  CZBString out("kept|");
  r.appended = ctx.Decrypt(out, message.data(), static_cast<unsigned int>(message.size()));
  r.out = Str(out);
  return r;
}

}  // namespace

TEST(IZBNETEncrypt, DerivedKeysMatchKnownAnswersAndTravelAsKeyText) {
  // raw = HMAC-SHA1(material, name) + SHA-1(material)[0..12], from python3
  // hmac/hashlib.
  struct {
    const char* name;
    unsigned int bits;
    // All 32 raw bytes are derived even for AES-128, which uses the first 16. The last 12 bytes
    // (24 digits) are equal in both rows because they depend on the material and not on the name.
    const char* raw_hex;
  } cases[] = {
      {"AES-256", 256, "6eab97a0ef5301030abdb4129bebcdb23638c933abf7aad6438836dbe526aa23"},
      {"AES-128", 128, "9f08e1e5e05f6ceed227aeaa89a78951e71fc0d7abf7aad6438836dbe526aa23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IZBNETEncrypt a;
    ASSERT_TRUE(a.Setup(reinterpret_cast<const unsigned char*>(kMaterial), sizeof(kMaterial) - 1, c.name));
    EXPECT_TRUE(a.IsValid());
    EXPECT_STREQ(a.GetName(), c.name);
    // 32 bytes in Base64 take 11 groups of 4 characters, so 44, whatever the key size of the
    // cipher.
    ASSERT_EQ(std::strlen(a.GetKey()), 44u);
    EXPECT_EQ(Hex(RawKey(a)), c.raw_hex);

    // The key text alone rebuilds the key in another context.
    IZBNETEncrypt b;
    ASSERT_TRUE(b.Setup(c.name, a.GetKey()));
    // Both sides are char pointers, so this compares addresses: the second context must hold its
    // own copy of the text.
    EXPECT_NE(b.GetKey(), a.GetKey());
    // Payload lengths just below and at the 16-byte cipher block, plus one spanning many blocks.
    // What really gets padded is the compressed payload with its checksum, so the pad count varies
    // independently of these numbers.
    for (size_t n : {1u, 15u, 16u, 5000u}) {
      std::string payload = Payload(n);
      DecryptResult ab = DecryptBoth(b, Encrypted(a, payload));
      EXPECT_EQ(ab.inplace, ZB_OK);
      EXPECT_EQ(ab.inplace_data, payload);
      // The way back checks that a context rebuilt from key text can encrypt too, and this time
      // looks at the appending form.
      DecryptResult ba = DecryptBoth(a, Encrypted(b, payload));
      EXPECT_EQ(ba.appended, ZB_OK);
      EXPECT_EQ(ba.out, "kept|" + payload);
    }
  }
}

// Checks the format in both directions against independent tools. A mistake made alike in Encrypt
// and Decrypt would cancel out in a plain round trip, but not here.
TEST(IZBNETEncrypt, MessagesInteroperateWithOpensslAndPython) {
  SKIP_WITHOUT_PROGRAM("Python");
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  // Opens a message: cipher by the openssl tool, then pad count, checksum
  // and gzip/zlib by python.
  const char* open_py =
      "import sys,zlib\n"
      "block=open(sys.argv[1],'rb').read(); pad=int(sys.argv[2]); p=len(block)-pad\n"
      "body=block[:p-4]\n"
      "assert zlib.crc32(body)==int.from_bytes(block[p-4:p],'little'), 'checksum'\n"
      "open(sys.argv[3],'wb').write(zlib.decompress(body, 47))\n";
  // Builds a message's plain block, zero-padded for the tool.
  const char* seal_py =
      "import sys,zlib\n"
      "body=zlib.compress(open(sys.argv[1],'rb').read())\n"
      "block=body+zlib.crc32(body).to_bytes(4,'little'); pad=(-len(block))%16\n"
      "open(sys.argv[2],'wb').write(block+bytes(pad)); print(pad)\n";
  const char* ciphers[] = {"-aes-128-cbc", "-aes-192-cbc", "-aes-256-cbc"};
  // Runs parallel to the cipher list above: index k picks the tool's option, the context's name
  // and the key length together.
  const char* names[] = {"AES-128", "AES-192", "AES-256"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(names[k]);
    IZBNETEncrypt ctx;
    ASSERT_TRUE(
        ctx.Setup(reinterpret_cast<const unsigned char*>(kMaterial), sizeof(kMaterial) - 1, names[k]));
    // The tool wants exactly the bytes its cipher uses: 16, 24 or 32 for k = 0, 1, 2, cut from the
    // front of the 32-byte raw key.
    std::string keyhex = Hex(RawKey(ctx).substr(0, 16 + 8 * k));
    // Elements 2, 10 and 12 (mode, input, output) are replaced below for the way back, so their
    // positions must not shift. -nopad keeps the tool from handling padding, since the message has
    // its own pad count. The IV is 16 zero bytes, written as 32 hex digits.
    std::vector<std::string> tool = {"openssl",
                                     "enc",
                                     "-d",
                                     ciphers[k],
                                     "-K",
                                     keyhex,
                                     "-iv",
                                     std::string(32, '0'),
                                     "-nopad",
                                     "-in",
                                     dir.File("cipher"),
                                     "-out",
                                     dir.File("block")};
    // The length changes with k, so a payload file left over from the previous round would not
    // compare equal.
    std::string payload = Payload(3000 + k);

    std::string message = Encrypted(ctx, payload);
    // The last byte is the pad count and no ciphertext. Left in, it would make the input no
    // multiple of 16.
    ASSERT_TRUE(WriteBytes(dir.File("cipher"), message.substr(0, message.size() - 1)));
    ASSERT_EQ(RunTool(tool), 0);
    std::string pad = std::to_string(static_cast<unsigned char>(message.back()));
    std::string output;
    // The script stops with an assertion when the checksum is wrong, which shows up as a nonzero
    // result with its text in output. The window value 47 lets zlib accept a gzip as well as a
    // zlib header.
    ASSERT_EQ(RunTool({"python3", "-c", open_py, dir.File("block"), pad, dir.File("payload")}, &output), 0)
        << output;
    std::string opened;
    ASSERT_TRUE(ReadBytes(dir.File("payload"), &opened));
    EXPECT_EQ(opened, payload);

    // And the other way round: sealed by python, encrypted by the tool.
    ASSERT_TRUE(WriteBytes(dir.File("payload"), payload));
    std::string padtext;
    // The script pads to a full block and prints how much it added: a block of 40 bytes gives
    // (-40) % 16 = 8. That number has to travel to the end of the message.
    ASSERT_EQ(RunTool({"python3", "-c", seal_py, dir.File("payload"), dir.File("block")}, &padtext), 0)
        << padtext;
    tool[2] = "-e";
    tool[10] = dir.File("block");
    tool[12] = dir.File("cipher");
    ASSERT_EQ(RunTool(tool), 0);
    std::string theirs;
    ASSERT_TRUE(ReadBytes(dir.File("cipher"), &theirs));
    // stoi stops at the newline that print adds. The value lies in 0 to 15, so it fits the single
    // trailing byte.
    theirs += static_cast<char>(std::stoi(padtext));
    DecryptResult r = DecryptBoth(ctx, theirs);
    EXPECT_EQ(r.inplace, ZB_OK);
    // Python's zlib.compress writes a zlib header, so Decrypt must not insist on one particular
    // wrapper around the compressed data.
    EXPECT_EQ(r.inplace_data, payload);
    EXPECT_EQ(r.appended, ZB_OK);
    EXPECT_EQ(r.out, "kept|" + payload);
  }
}

// Without a key both directions succeed and leave the data as it is. ZB_OK alone therefore does
// not tell a caller that anything was encrypted; IsValid() does.
TEST(IZBNETEncrypt, PassesDataThroughWithoutAKey) {
  IZBNETEncrypt ctx;
  EXPECT_FALSE(ctx.IsValid());
  EXPECT_EQ(ctx.GetName(), nullptr);
  CZBString data("plain");
  EXPECT_EQ(ctx.Encrypt(data), ZB_OK);
  EXPECT_EQ(ctx.Decrypt(data), ZB_OK);
  EXPECT_EQ(Str(data), "plain");
  CZBString out("a");
  EXPECT_EQ(ctx.Encrypt(out, "bc", 2), ZB_OK);
  EXPECT_EQ(ctx.Decrypt(out, "d", 1), ZB_OK);
  // The appending forms still append without a key: "a", then "bc" from Encrypt, then "d" from
  // Decrypt.
  EXPECT_EQ(Str(out), "abcd");

  // A key that is set up and cleared again passes through too.
  ASSERT_TRUE(ctx.Setup("AES-128", ""));
  ctx.Clear();
  EXPECT_FALSE(ctx.IsValid());
  EXPECT_EQ(ctx.Encrypt(data), ZB_OK);
  EXPECT_EQ(Str(data), "plain");
}

// Each case damages one property of the message, so every stage of Decrypt has to refuse on its
// own: length, pad count, checksum and decompression.
TEST(IZBNETEncrypt, DecryptRefusesDamagedAndHostileMessages) {
  IZBNETEncrypt ctx;
  ASSERT_TRUE(ctx.Setup(reinterpret_cast<const unsigned char*>(kMaterial), sizeof(kMaterial) - 1, "AES-256"));
  std::string raw = RawKey(ctx);
  const unsigned char* key = reinterpret_cast<const unsigned char*>(raw.data());
  std::string payload = Payload(4000);
  std::string good = Encrypted(ctx, payload);
  // A message is whole cipher blocks plus one byte for the pad count. The cases that cut or
  // replace parts below depend on this layout.
  ASSERT_EQ((good.size() - 1) % 16, 0u);

  CZBString gz;
  ZBZIPDataCompress(payload.data(), payload.size(), &gz);
  // The bare compressed stream lets the last cases carry a correct checksum over bad content,
  // which only the decompressor can notice.
  std::string stream = Str(gz);
  std::string flipped = good;
  // One changed bit in the middle of the ciphertext keeps length and pad count valid, so the
  // checksum has to catch it.
  flipped[good.size() / 2] ^= 0x01;
  std::string bigpad = good;
  bigpad.back() = static_cast<char>(200);
  std::string pad16 = good;
  // A real pad count is at most 15, so 16 is the first value that must be refused.
  pad16.back() = static_cast<char>(16);

  // The two results sit side by side because an empty or one-byte message is accepted in place but
  // refused by the appending form. A case that cuts the ciphertext puts a pad count back at the
  // end, so it tests the length and not a missing byte.
  struct Case {
    const char* what;
    std::string message;
    int inplace;   // result of Decrypt(data); data is empty after a failure
    int appended;  // result of Decrypt(out, in, n); out is kept on failure
  } cases[] = {
      {"empty", "", ZB_OK, ZB_E_FAILED},
      {"one byte", "x", ZB_OK, ZB_E_FAILED},
      {"flipped ciphertext byte", flipped, ZB_E_BAD_DATA, ZB_E_BAD_DATA},
      {"pad count far past the block", bigpad, ZB_E_BAD_DATA, ZB_E_BAD_DATA},
      {"pad count of a whole block", pad16, ZB_E_BAD_DATA, ZB_E_BAD_DATA},
      {"ciphertext not a multiple of 16", good.substr(0, 20) + good.back(), ZB_E_BAD_DATA, ZB_E_BAD_DATA},
      {"last block dropped", good.substr(0, good.size() - 17) + good.back(), ZB_E_BAD_DATA, ZB_E_BAD_DATA},
      {"only the pad count and one block", good.substr(0, 16) + '\0', ZB_E_BAD_DATA, ZB_E_BAD_DATA},
      {"checksum fine, compressed block cut short",
       Frame(key, 256, WithChecksum(stream.substr(0, stream.size() - 9))), ZB_E_BAD_DATA, ZB_E_BAD_DATA},
      {"checksum fine, block is no compressed data",
       Frame(key, 256, WithChecksum("not a gzip stream at all")), ZB_E_BAD_DATA, ZB_E_BAD_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecryptResult r = DecryptBoth(ctx, c.message);
    EXPECT_EQ(r.inplace, c.inplace);
    // In place, a failure empties the string so that damaged data cannot be taken for a result.
    // The two short messages that count as ZB_OK stay as they were.
    EXPECT_EQ(r.inplace_data, c.inplace == ZB_OK ? c.message : "");
    EXPECT_EQ(r.appended, c.appended);
    EXPECT_EQ(r.out, "kept|");
  }

  // The context still works after all that.
  DecryptResult ok = DecryptBoth(ctx, good);
  EXPECT_EQ(ok.inplace_data, payload);
  EXPECT_EQ(ok.out, "kept|" + payload);
}

TEST(IZBNETEncrypt, DamagedMessagesWriteTheirDebugLines) {
  IZBNETEncrypt ctx;
  ASSERT_TRUE(ctx.Setup(reinterpret_cast<const unsigned char*>(kMaterial), sizeof(kMaterial) - 1, "AES-128"));
  std::string message = Encrypted(ctx, Payload(100));
  // Changes a bit in the first cipher block only. Length and pad count stay intact, so the numbers
  // in the expected line can be computed beforehand.
  message[3] ^= 0x40;
  // Ciphertext length without the trailing pad byte. With 112 bytes of ciphertext and a pad count
  // of 5, the expected len is 112 - 5 - 4 = 103, the 4 being the checksum.
  int work = static_cast<int>(message.size()) - 1;
  int pad = static_cast<unsigned char>(message.back());
  std::string lengths = "len = " + std::to_string(work - pad - 4) +
                        ", m_buffer.len = " + std::to_string(work) + ", padding = " + std::to_string(pad) +
                        "\n";
  {
    // The catcher lives in its own block, so the lines it collects belong to this one call. The
    // appending form further down must not write the lengths line, which lines left over from here
    // would spoil.
    DebugCatcher lines;
    CZBString data;
    data.AppendDAT(message.data(), message.size());
    EXPECT_EQ(ctx.Decrypt(data), ZB_E_BAD_DATA);
    EXPECT_TRUE(lines.Contains(lengths)) << lines.Text();
    EXPECT_TRUE(lines.Contains("checksum error!!!!(checksum0 = 0x")) << lines.Text();
  }
  {
    DebugCatcher lines;
    CZBString out;
    EXPECT_EQ(ctx.Decrypt(out, message.data(), static_cast<unsigned int>(message.size())), ZB_E_BAD_DATA);
    EXPECT_TRUE(lines.Contains("checksum error!!!!(checksum0 = 0x")) << lines.Text();
    EXPECT_FALSE(lines.Contains("m_buffer.len")) << lines.Text();
  }
  {
    DebugCatcher lines;
    // 21 bytes of ciphertext plus the pad byte: the length that is reported leaves the pad byte
    // out.
    std::string odd = message.substr(0, 21) + message.back();
    CZBString data;
    data.AppendDAT(odd.data(), odd.size());
    EXPECT_EQ(ctx.Decrypt(data), ZB_E_BAD_DATA);
    EXPECT_TRUE(lines.Contains("Descrypt: len = 21\n")) << lines.Text();
  }
  // No line ever shows the key text.
  DebugCatcher lines;
  TempDir dir;
  // Save and Load both handle the key text, which makes them the likely places for it to slip into
  // a debug line.
  ctx.Save(dir.File("id.xml").c_str());
  ctx.Load(dir.File("id.xml").c_str());
  EXPECT_EQ(lines.Text().find(ctx.GetKey()), std::string::npos);
}

// The limit applies to the decompressed size. The sizes tried are the limit itself, which must
// pass, and one byte more, which must not.
TEST(IZBNETEncrypt, DecompressionIsCappedPerMessage) {
  IZBNETEncrypt ctx;
  ASSERT_TRUE(ctx.Setup("AES-192", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
  // Zeros compress about a thousand to one: a message of some 65 KiB that
  // would inflate to one byte over the per-message ceiling.
  std::string zeros(IZBNETEncrypt::kPayloadLimit + 1, '\0');
  CZBString bomb;
  ASSERT_EQ(ctx.Encrypt(bomb, zeros.data(), static_cast<unsigned int>(zeros.size())), ZB_OK);
  // Shows that the message itself is small, so the refusal below comes from what it would inflate
  // to and not from its own length.
  ASSERT_LT(bomb.GetLength(), 200000u);
  DecryptResult r = DecryptBoth(ctx, Str(bomb));
  // The message is intact, hence ZB_E_NO_ROOM and not ZB_E_BAD_DATA. The usual rule for failures
  // holds: in place the string is emptied, the appending form keeps its old content.
  EXPECT_EQ(r.inplace, ZB_E_NO_ROOM);
  EXPECT_EQ(r.inplace_data, "");
  EXPECT_EQ(r.appended, ZB_E_NO_ROOM);
  EXPECT_EQ(r.out, "kept|");

  // One byte less is exactly the ceiling, the longest payload that still has to decrypt.
  zeros.pop_back();
  CZBString limit;
  ASSERT_EQ(ctx.Encrypt(limit, zeros.data(), static_cast<unsigned int>(zeros.size())), ZB_OK);
  CZBString out;
  EXPECT_EQ(ctx.Decrypt(out, limit.GetData(), static_cast<unsigned int>(limit.GetLength())), ZB_OK);
  EXPECT_EQ(out.GetLength(), zeros.size());
}

TEST(IZBNETEncrypt, SetupTakesOnlyExactNamesAndBase64Keys) {
  const unsigned char* material = reinterpret_cast<const unsigned char*>(kMaterial);
  // Near misses of valid names: a blank before or after, lower case, one character short or long,
  // an unknown size, and no name at all. A comparison by prefix or without case would let some of
  // them through.
  for (const char* name : {"AES-256 ", "aes-256", "AES-25", "AES-2566", " AES-128", "AES-512", ""}) {
    SCOPED_TRACE(std::string("'") + name + "'");
    IZBNETEncrypt ctx;
    // A valid key is set first, so that it can be seen whether a refused call keeps or drops it.
    ASSERT_TRUE(ctx.Setup("AES-128", "AAAA"));
    EXPECT_FALSE(ctx.Setup(material, sizeof(kMaterial) - 1, name));
    // The two forms of Setup differ here. Deriving from material treats an empty name as a missing
    // argument and keeps the old key, while a wrong name drops it.
    EXPECT_EQ(ctx.IsValid(), *name == '\0') << "an empty name keeps the previous key";
    EXPECT_FALSE(ctx.Setup(name, "AAAA"));
    // With key text, a bad name clears the context in every row, the empty name included.
    EXPECT_FALSE(ctx.IsValid());
  }
  IZBNETEncrypt ctx;
  ASSERT_TRUE(ctx.Setup("AES-256", "AAAA"));
  EXPECT_FALSE(ctx.Setup(nullptr, 5, "AES-256"));
  EXPECT_FALSE(ctx.Setup(material, 0, "AES-256"));
  EXPECT_FALSE(ctx.Setup(material, 5, nullptr));
  EXPECT_STREQ(ctx.GetKey(), "AAAA") << "missing arguments keep the previous key";
  // Three ways to be no Base64: foreign characters, a length that is no multiple of four, and
  // padding in the middle.
  for (const char* bad : {"not base64!", "AAA", "AA==AA=="}) {
    EXPECT_FALSE(ctx.Setup("AES-256", bad)) << bad;
    // Bad key text also removes the key that was there, unlike the missing arguments above.
    EXPECT_FALSE(ctx.IsValid());
  }

  // An empty key text is the all-zero key.
  IZBNETEncrypt empty, zero;
  ASSERT_TRUE(empty.Setup("AES-256", ""));
  EXPECT_STREQ(empty.GetKey(), "");
  ASSERT_TRUE(zero.Setup("AES-256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  DecryptResult r = DecryptBoth(zero, Encrypted(empty, "secret"));
  EXPECT_EQ(r.inplace_data, "secret");
}

TEST(IZBNETEncrypt, KeyTravelsAsJson) {
  IZBNETEncrypt a;
  ASSERT_TRUE(a.Setup(reinterpret_cast<const unsigned char*>(kMaterial), sizeof(kMaterial) - 1, "AES-192"));
  CZBString json;
  ASSERT_TRUE(a.Build(json));
  IZBJsonNode node;
  ASSERT_EQ(node.Parse(json.GetData(), json.GetLength()), ZB_OK);
  unsigned int len = 0;
  CZBString name, key;
  EXPECT_TRUE(node.Exchange("len", len, false));
  // The last argument false makes the exchange read from the node into the variables. Reading the
  // fields singly pins down their names in the JSON, which a round trip through Build and Parse
  // would not.
  EXPECT_TRUE(node.ExchangePassword("key", name, key, false));
  EXPECT_EQ(len, 192u);
  EXPECT_EQ(Str(name), "AES-192");
  EXPECT_EQ(Str(key), a.GetKey());

  IZBNETEncrypt b;
  ASSERT_TRUE(b.Parse(json.GetData(), static_cast<unsigned int>(json.GetLength())));
  EXPECT_STREQ(b.GetName(), "AES-192");
  EXPECT_STREQ(b.GetKey(), a.GetKey());
  EXPECT_EQ(DecryptBoth(b, Encrypted(a, "over json")).inplace_data, "over json");

  // Refused objects change nothing.
  const char* refused[] = {
      "not json",
      "[256]",
      R"({"len":7,"key":{"name":"AES-256","key":""}})",
      R"({"len":"256","key":{"name":"AES-256","key":""}})",
      R"({"len":256,"key":"AAAA"})",
      R"({"len":256,"key":{"name":"AES-256","key":"@@@@"}})",
  };
  // The texts fail for different reasons: no JSON, no object, an unknown bit count, the count as a
  // string, the key as a plain string, and bad Base64. Parse must check everything before it
  // changes the context.
  for (const char* text : refused) {
    EXPECT_FALSE(b.Parse(text, static_cast<unsigned int>(std::strlen(text)))) << text;
    EXPECT_STREQ(b.GetKey(), a.GetKey()) << text;
    // Decrypting a fresh message proves that the working key survived, not just its text.
    EXPECT_EQ(DecryptBoth(b, Encrypted(a, "still")).inplace_data, "still") << text;
  }
  // "len" 0 is the no-key state, visible as such.
  const char* off = R"({"len":0,"key":{"name":"AES-192","key":"AAAA"}})";
  // Works on a copy, so b keeps its key.
  IZBNETEncrypt downgraded(b);
  EXPECT_TRUE(downgraded.Parse(off, static_cast<unsigned int>(std::strlen(off))));
  // Parse reports success although no key is left, so a caller that needs encryption has to ask
  // IsValid() after it.
  EXPECT_FALSE(downgraded.IsValid());
  EXPECT_EQ(Encrypted(downgraded, "plain"), "plain");

  // Key bits without any key text are refused too.
  IZBNETEncrypt fresh;
  const char* bits_only = R"({"len":256})";
  EXPECT_FALSE(fresh.Parse(bits_only, static_cast<unsigned int>(std::strlen(bits_only))));
  // json still holds the text built above. A refused Parse must leave the fresh context without a
  // key, so Encrypt changes nothing and the text still parses.
  EXPECT_EQ(fresh.Encrypt(json), ZB_OK);
  EXPECT_EQ(node.Parse(json.GetData(), json.GetLength()), ZB_OK) << "still plain text";
}

TEST(IZBNETEncrypt, IdentityFileSaveAppendLoad) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string path = dir.File("identity.xml");
  IZBNETEncrypt ctx;
  EXPECT_FALSE(ctx.Save(path.c_str())) << "no key";
  ASSERT_TRUE(ctx.Setup(reinterpret_cast<const unsigned char*>(kMaterial), sizeof(kMaterial) - 1, "AES-256"));
  ASSERT_TRUE(ctx.Save(path.c_str()));
  // Wine creates every file with its default DACL: the access check needs
  // Linux or Windows itself.
  const bool aclsKept = !UnderWine();
  if (aclsKept) {
    // A file that Save creates holds the key in readable form, so access has to be limited to its
    // owner from the start.
    EXPECT_TRUE(IsOwnerOnly(path));
  } else {
    std::printf("note: file access not checked, Wine ignores the DACL a file is created with\n");
  }
  std::string doc =
      std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Identify>\n\t<name>AES-256</name>\n") +
      "\t<key>" + ctx.GetKey() + "</key>\n</Identify>\n";
  std::string content;
  ASSERT_TRUE(ReadBytes(path, &content));
  // Compares byte by byte, tabs and line ends included, so any change to the layout of the file
  // shows up here.
  EXPECT_EQ(content, doc);

  IZBNETEncrypt loaded;
  ASSERT_TRUE(loaded.Load(path.c_str()));
  EXPECT_STREQ(loaded.GetName(), "AES-256");
  EXPECT_STREQ(loaded.GetKey(), ctx.GetKey());

  // A second save appends and keeps the mode the owner chose (on Windows,
  // which has ACLs in place of modes: the DACL that lets others read).
#ifdef _WIN32
  ASSERT_TRUE(LetOthersRead(path));
#else
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
#endif
  ASSERT_TRUE(ctx.Save(path.c_str()));
  ASSERT_TRUE(ReadBytes(path, &content));
  // Save adds a complete second document, XML declaration included. Load has to cope with such a
  // file, as checked below.
  EXPECT_EQ(content, doc + doc);
#ifdef _WIN32
  if (aclsKept) {
    EXPECT_FALSE(IsOwnerOnly(path));
  }
#else
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0640 proves that the second save
  // did not reset the mode to owner only.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
  EXPECT_TRUE(loaded.Load(path.c_str())) << "two documents";

  // Only the first 2048 bytes are read: trailing blanks do not matter, a key
  // element behind them is never seen.
  std::string padded = doc + std::string(3000, ' ');
  ASSERT_TRUE(WriteBytes(dir.File("padded.xml"), padded));
  EXPECT_TRUE(IZBNETEncrypt().Load(dir.File("padded.xml").c_str()));
  // The text before the blanks is 30 characters long, so the key element starts at offset 2130,
  // behind the 2048 bytes that are read.
  std::string late = "<Identify><name>AES-256</name>" + std::string(2100, ' ') + "<key>" + ctx.GetKey() +
                     "</key></Identify>";
  ASSERT_TRUE(WriteBytes(dir.File("late.xml"), late));
  EXPECT_FALSE(loaded.Load(dir.File("late.xml").c_str()));

  const struct {
    const char* file;
    const char* text;
  } bad[] = {{"empty.xml", ""},
             {"broken.xml", "<Identify><name>AES-256</name><key>AAAA</key>"},
             {"nokey.xml", "<Identify><name>AES-256</name></Identify>"},
             {"badname.xml", "<Identify><name>aes-256</name><key>AAAA</key></Identify>"}};
  for (const auto& b : bad) {
    ASSERT_TRUE(WriteBytes(dir.File(b.file), b.text));
    // A temporary context for each file, so no key from an earlier load can influence the result.
    EXPECT_FALSE(IZBNETEncrypt().Load(dir.File(b.file).c_str())) << b.file;
  }
  EXPECT_FALSE(loaded.Load(dir.File("missing.xml").c_str()));
  // Save creates the file but not the directories above it.
  EXPECT_FALSE(ctx.Save(dir.File("no/such/dir.xml").c_str()));
}

TEST(IZBNETEncrypt, CopiesOwnTheirKeyAndReleaseEnds) {
  // Made with new because the last Release destroys the object, which must not happen to one on
  // the stack.
  IZBNETEncrypt* a = new IZBNETEncrypt();
  ASSERT_TRUE(a->Setup(reinterpret_cast<const unsigned char*>(kMaterial), sizeof(kMaterial) - 1, "AES-128"));
  IZBNETEncrypt copy(*a);
  IZBNETEncrypt assigned;
  assigned = *a;
  // The reference count is not copied: the copy starts with one reference of its own.
  EXPECT_EQ(copy.GetRef(), 1);
  // Compares addresses again. Shared strings would dangle in the copies once the original is gone.
  EXPECT_NE(copy.GetKey(), a->GetKey());
  EXPECT_NE(assigned.GetName(), a->GetName());
  std::string message = Encrypted(*a, "shared key");

  EXPECT_EQ(a->AddRef(), 2);
  EXPECT_EQ(a->Release(), 1);
  // From here on the pointer is dead. The message was made beforehand because it needs the
  // original.
  EXPECT_EQ(a->Release(), 0);  // destroyed; the copies keep working
  EXPECT_EQ(DecryptBoth(copy, message).inplace_data, "shared key");
  EXPECT_EQ(DecryptBoth(assigned, message).inplace_data, "shared key");
  IZBNETEncrypt& same = assigned;
  // Self-assignment through a second name: an operator that freed its own strings before copying
  // would lose the name here.
  assigned = same;
  EXPECT_STREQ(assigned.GetName(), "AES-128");
}
