// Base library codecs (AES, SHA-1, HMAC-SHA1, Base64, gzip, crc32) checked
// against known answers and external tools, plus the JSON and XML nodes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBCodec.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBJsonNode.h"
#include "REZevu/ZBSsl.h"
#include "REZevu/ZBXmlNode.h"
#include "TempDir.h"

namespace {

// Two lowercase digits per byte, high half first, so 0x0a gives "0a". Both the expected digests
// and the key handed to the openssl tool are compared or passed in this form.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Copies by stored length, not up to a terminator, so cipher text and compressed data with zero
// bytes inside compare in full.
std::string Str(const CZBString& s) {
  return std::string(s.GetData(), s.GetLength());
}

// The same n gives the same bytes, so a test can rebuild its input. i * 131 alone would repeat
// every 256 bytes; the i / 7 term shifts it, so index 0 gives 0 but index 256 gives 36.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// One key serves all three AES sizes: a run with 128, 192 or 256 bits uses its first 16, 24 or 32
// bytes.
const unsigned char kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

}  // namespace

TEST(ZBCodec, DigestKnownAnswers) {
  // Expected values from python3 hashlib / hmac.
  struct Case {
    const char* key;  // null: plain SHA-1
    const char* text;
    const char* hex;
  } cases[] = {
      {nullptr, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {nullptr, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {nullptr, "The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {"key", "The quick brown fox jumps over the lazy dog", "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const Case& c : cases) {
    unsigned char digest[ZB_SHA1_SIZE];
    // Only a null key selects plain SHA-1. The last row has an empty key, which still goes through
    // HMAC with length 0 and so gives a different digest from SHA-1 of "".
    int n = c.key ? ZBHMAC_SHA1(c.key, std::strlen(c.key), c.text, std::strlen(c.text), digest)
                  : ZBSHA1(c.text, std::strlen(c.text), digest);
    ASSERT_EQ(n, ZB_SHA1_SIZE) << c.text;
    EXPECT_EQ(Hex(digest, sizeof(digest)), c.hex) << (c.key ? "hmac " : "sha1 ") << c.text;
  }
  unsigned char digest[ZB_SHA1_SIZE];
  // A null input with a nonzero length and a null output are each refused with a code.
  EXPECT_EQ(ZBSHA1(nullptr, 3, digest), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBSHA1("abc", 3, nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBZIPDataChecksum(0, "123456789", 9), 0xcbf43926u);
  // The first argument carries the checksum so far, starting from 0, so data fed in pieces must
  // end at the same value as in one call.
  EXPECT_EQ(ZBZIPDataChecksum(ZBZIPDataChecksum(0, "1234", 4), "56789", 5), 0xcbf43926u);
  EXPECT_TRUE(CZBSsl::InitSsl());
  // A repeated call must succeed as well, so callers need not track whether it was made before.
  EXPECT_TRUE(CZBSsl::InitSsl());
}

TEST(ZBCodec, Base64EncodesAndRefusesBadText) {
  const struct {
    const char* plain;
    const char* text;
  } known[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& k : known) {
    // The leading "x" shows that encoding appends. The return value counts only the added
    // characters: "foo" returns 4 while out then holds 5.
    CZBString out("x");
    EXPECT_EQ(REZEVU64Encode(k.plain, std::strlen(k.plain), &out), static_cast<int>(std::strlen(k.text)));
    EXPECT_EQ(Str(out), std::string("x") + k.text);
    unsigned char back[16] = {0};
    ASSERT_EQ(REZEVU64DecodeExt2(k.text, std::strlen(k.text), back, sizeof(back), 0),
              static_cast<int>(std::strlen(k.plain)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), std::strlen(k.plain)), k.plain);
  }
  // 257 bytes are 85 groups of three plus two left over, so the text has 344 characters and ends
  // in a single '='.
  std::string binary = Pattern(257);
  CZBString text;
  REZEVU64Encode(binary.data(), binary.size(), &text);
  std::vector<unsigned char> back(300);
  ASSERT_EQ(REZEVU64DecodeExt2(text.GetData(), text.GetLength(), back.data(), back.size(), 0), 257);
  EXPECT_EQ(std::memcmp(back.data(), binary.data(), 257), 0);

  // Decoding is strict. The list covers lengths that are no multiple of four, too much or
  // misplaced padding, data after the padding, and characters outside the alphabet; a space or
  // newline is not skipped.
  for (const char* bad :
       {"Zg=", "Zg===", "Z===", "=Zg=", "Zg=a", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9$", "Zm9"}) {
    unsigned char out[16];
    // The filler makes a write visible: a decoder that stored its first byte before finding the
    // error would replace 0xAA.
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(REZEVU64DecodeExt2(bad, std::strlen(bad), out, sizeof(out), 0), ZB_E_BAD_DATA) << bad;
    EXPECT_EQ(out[0], 0xAA) << "written on failure: " << bad;
  }
  // Room for 4 of the 6 decoded bytes: refused, or the first 4 when asked.
  unsigned char small[4];
  EXPECT_EQ(REZEVU64DecodeExt2("Zm9vYmFy", 8, small, sizeof(small), 0), ZB_E_NO_ROOM);
  EXPECT_EQ(REZEVU64DecodeExt2("Zm9vYmFy", 8, small, sizeof(small), ZB_BASE64_TRUNCATE), 4);
  EXPECT_EQ(std::memcmp(small, "foob", 4), 0);
}

TEST(ZBCodec, AesMatchesTheOpensslTool) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const char* names[] = {"-aes-128-cbc", "-aes-192-cbc", "-aes-256-cbc"};
  const unsigned int bits[] = {128, 192, 256};
  for (int k = 0; k < 3; ++k) {
    std::string keyhex = Hex(kKey, bits[k] / 8);
    // The lengths cover a part block, one exact block, a part block after full ones, and many
    // blocks.
    for (size_t length : {1u, 16u, 33u, 4096u}) {
      SCOPED_TRACE(std::string(names[k]) + " length " + std::to_string(length));
      std::string plain = Pattern(length);
      CZBString ours;
      // The size rounds up to whole 16-byte blocks: 1 gives 16 and 33 gives 48. A length of 16
      // stays 16, because no extra padding block is added.
      ASSERT_EQ(ZBAESEncrypt(kKey, bits[k], plain.data(), plain.size(), &ours),
                static_cast<int>((length + 15) / 16 * 16));

      // The tool gets the input already zero-padded, as the codec pads it.
      std::string padded = plain + std::string(ours.GetLength() - length, '\0');
      ASSERT_TRUE(WriteBytes(dir.File("plain"), padded));
      // The 32 zero digits are a 16-byte zero IV, which the codec must use too for the outputs to
      // match. Without -nopad the tool would add its own padding block to the already padded
      // input.
      ASSERT_EQ(RunTool({"openssl", "enc", names[k], "-K", keyhex, "-iv", std::string(32, '0'), "-nopad",
                         "-in", dir.File("plain"), "-out", dir.File("cipher")}),
                0);
      std::string theirs;
      ASSERT_TRUE(ReadBytes(dir.File("cipher"), &theirs));
      EXPECT_EQ(Str(ours), theirs);

      // Decryption appends after "prefix" and returns the count without it. The zero padding stays
      // in the result, since it cannot be told from real trailing zeros; a caller who needs the
      // exact length must keep it separately.
      CZBString back("prefix");
      ASSERT_EQ(ZBAESDecrypt(kKey, bits[k], theirs.data(), theirs.size(), &back),
                static_cast<int>(theirs.size()));
      EXPECT_EQ(Str(back), "prefix" + padded);
    }
  }
  // All the refused calls share this buffer, so its zero length at the end proves that none of
  // them appended anything. They cover key sizes AES does not have, input that is not whole
  // blocks, and a null key.
  CZBString out;
  EXPECT_EQ(ZBAESEncrypt(kKey, 64, "a", 1, &out), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBAESDecrypt(kKey, 256, "0123456789abcde", 15, &out), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBAESDecrypt(kKey, 1000, "0123456789abcdef", 16, &out), ZB_E_INVALID_ARG);
  EXPECT_EQ(ZBAESEncrypt(nullptr, 256, "a", 1, &out), ZB_E_INVALID_ARG);
  EXPECT_EQ(out.GetLength(), 0u);
}

TEST(ZBCodec, GzipInteroperatesWithTools) {
  SKIP_WITHOUT_PROGRAM("gzip and Python");
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a page body\n";
  // One byte, text that repeats a lot, and 70000 bytes, which is more than deflate's 32 KiB
  // window.
  for (const std::string& payload : {std::string("x"), text, Pattern(70000)}) {
    CZBString gz;
    ASSERT_GT(ZBZIPDataCompress(payload.data(), payload.size(), &gz), 0);
    ASSERT_TRUE(WriteBytes(dir.File("body.gz"), Str(gz)));
    // Python checks the checksum and length in the gzip trailer and exits with an error if either
    // is wrong, so a zero exit code covers more than the data itself.
    ASSERT_EQ(
        RunTool(
            {"python3", "-c",
             "import gzip,sys; open(sys.argv[2],'wb').write(gzip.decompress(open(sys.argv[1],'rb').read()))",
             dir.File("body.gz"), dir.File("body")}),
        0);
    std::string decoded;
    ASSERT_TRUE(ReadBytes(dir.File("body"), &decoded));
    EXPECT_EQ(decoded, payload);

    CZBString back;
    EXPECT_EQ(ZBZIPDataUncompress(gz.GetData(), gz.GetLength(), &back, 0), static_cast<int>(payload.size()));
    EXPECT_EQ(Str(back), payload);
  }
  // Streams made by the tools, gzip and zlib formats, inflate here.
  ASSERT_TRUE(WriteBytes(dir.File("page"), text));
  // -k keeps the input file, which gzip would otherwise delete; the Python step below still has to
  // read "page".
  ASSERT_EQ(RunTool({"gzip", "-k", "-9", dir.File("page")}), 0);
  ASSERT_EQ(
      RunTool({"python3", "-c",
               "import zlib,sys; open(sys.argv[2],'wb').write(zlib.compress(open(sys.argv[1],'rb').read()))",
               dir.File("page"), dir.File("page.z")}),
      0);
  // Both formats go through the same call with no hint, so the format has to be recognised from
  // the stream itself.
  for (const char* name : {"page.gz", "page.z"}) {
    std::string stream;
    ASSERT_TRUE(ReadBytes(dir.File(name), &stream));
    CZBString back("head:");
    EXPECT_EQ(ZBZIPDataUncompress(stream.data(), stream.size(), &back, 0), static_cast<int>(text.size()))
        << name;
    EXPECT_EQ(Str(back), "head:" + text) << name;
  }
}

TEST(ZBCodec, InflateRefusesBrokenStreamsAndKeepsItsCeiling) {
  std::string payload = Pattern(5000);
  CZBString gz;
  ASSERT_GT(ZBZIPDataCompress(payload.data(), payload.size(), &gz), 0);
  std::string stream = Str(gz);

  // Every truncation, a flipped byte anywhere, and bytes after the end.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    CZBString out("keep");
    ASSERT_EQ(ZBZIPDataUncompress(stream.data(), cut, &out, 0), ZB_E_BAD_DATA) << "cut at " << cut;
    ASSERT_EQ(Str(out), "keep");
  }
  // A gzip header without optional fields takes 10 bytes, and some of them, such as the time
  // stamp, can change without making the stream invalid. The flips therefore start after it.
  for (size_t i = 10; i < stream.size(); i += 7) {
    std::string broken = stream;
    broken[i] = static_cast<char>(broken[i] ^ 0x5a);
    CZBString out("keep");
    int r = ZBZIPDataUncompress(broken.data(), broken.size(), &out, 0);
    // Only the sign is checked, because a flip may break the compressed data or just the checksum.
    // Whatever was inflated before the error must not reach out.
    ASSERT_LT(r, 0) << "flip at " << i;
    ASSERT_EQ(Str(out), "keep");
  }
  std::string trailing = stream + "junk";
  CZBString out;
  EXPECT_EQ(ZBZIPDataUncompress(trailing.data(), trailing.size(), &out, 0), ZB_E_BAD_DATA);

  // 4 MiB of zeros compress to a few KiB; the ceiling stops them exactly.
  std::string zeros(4u << 20, '\0');
  CZBString bomb;
  ASSERT_GT(ZBZIPDataCompress(zeros.data(), zeros.size(), &bomb), 0);
  // Less than 16384 bytes for 4194304 means a ratio above 256 to 1.
  ASSERT_LT(bomb.GetLength(), 16384u);
  CZBString big;
  // The ceiling is inclusive: 4194304 bytes pass at a limit of 4194304, while one less gives
  // ZB_E_NO_ROOM and discards the partial output.
  EXPECT_EQ(ZBZIPDataUncompress(bomb.GetData(), bomb.GetLength(), &big, zeros.size()),
            static_cast<int>(zeros.size()));
  EXPECT_EQ(big.GetLength(), zeros.size());
  CZBString capped("keep");
  EXPECT_EQ(ZBZIPDataUncompress(bomb.GetData(), bomb.GetLength(), &capped, zeros.size() - 1), ZB_E_NO_ROOM);
  EXPECT_EQ(Str(capped), "keep");
}

// The last argument of Exchange and ExchangePassword sets the direction: false copies from the
// node into the variable, true stores the variable in the node.
TEST(IZBJsonNode, ParseExchangeBuildRoundTrip) {
  IZBJsonNode node;
  const char* text = R"({"len":256,"neg":-3,"flag":true,"s":"a\"b","key":{"name":"AES-256","key":"k=="}})";
  ASSERT_EQ(node.Parse(text, std::strlen(text)), ZB_OK);
  unsigned int len = 0;
  int neg = 0;
  bool flag = false;
  CZBString s, cipher, key;
  EXPECT_TRUE(node.Exchange("len", len, false));
  EXPECT_TRUE(node.Exchange("neg", neg, false));
  EXPECT_TRUE(node.Exchange("flag", flag, false));
  EXPECT_TRUE(node.Exchange("s", s, false));
  EXPECT_TRUE(node.ExchangePassword("key", cipher, key, false));
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(neg, -3);
  EXPECT_TRUE(flag);
  EXPECT_EQ(Str(s), "a\"b");
  EXPECT_EQ(Str(cipher), "AES-256");
  EXPECT_EQ(Str(key), "k==");
  EXPECT_STREQ(node.GetString("s"), "a\"b");
  // A number is not converted to text; a member that is no string gives null.
  EXPECT_EQ(node.GetString("len"), nullptr);

  // Wrong type, out of range or missing: false and the value is kept.
  unsigned int kept = 7;
  // -3 is a valid number but does not fit an unsigned variable, so it is refused rather than
  // wrapped.
  EXPECT_FALSE(node.Exchange("neg", kept, false));
  EXPECT_FALSE(node.Exchange("s", kept, false));
  EXPECT_FALSE(node.Exchange("missing", kept, false));
  EXPECT_EQ(kept, 7u);
  EXPECT_FALSE(node.ExchangePassword("s", cipher, key, false));
  EXPECT_EQ(Str(cipher), "AES-256");

  // Built text parses back to the same members.
  IZBJsonNode built;
  EXPECT_TRUE(built.Exchange("len", len, true));
  EXPECT_TRUE(built.ExchangePassword("key", cipher, key, true));
  EXPECT_TRUE(built.SetString("s", "x<y"));
  CZBString out;
  ASSERT_GT(built.Build(out), 0);
  IZBJsonNode again;
  ASSERT_EQ(again.Parse(out.GetData(), out.GetLength()), ZB_OK);
  CZBString c2, k2;
  EXPECT_TRUE(again.ExchangePassword("key", c2, k2, false));
  EXPECT_EQ(Str(c2), "AES-256");
  EXPECT_EQ(Str(k2), "k==");
  EXPECT_STREQ(again.GetString("s"), "x<y");
  // The copy must own its members, since the source is cleared before the copy is read.
  IZBJsonNode copy(again);
  again.Clear();
  EXPECT_FALSE(again.HasMember("s"));
  EXPECT_STREQ(copy.GetString("s"), "x<y");

  // "[1,2]" and "\"text\"" are valid JSON but are refused because the root must be an object. The
  // last entry has text after the closing brace.
  for (const char* bad : {"", "{", "[1,2]", "\"text\"", "{\"a\":}", "{\"a\":1}x"}) {
    EXPECT_EQ(copy.Parse(bad, std::strlen(bad)), ZB_E_BAD_DATA) << bad;
  }
  // A failed Parse leaves the earlier members in place.
  EXPECT_STREQ(copy.GetString("s"), "x<y");

  // Nesting is bounded (brackets inside strings do not count).
  auto nested = [](size_t depth) {
    // The object is itself one level, hence depth - 1 arrays: depth 3 gives "a":[[]]. The four
    // brackets inside the string would push the accepted case over the limit if they were counted.
    return "{\"s\":\"[[[[\",\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  std::string ok = nested(IZBJsonNode::kMaxDepth), deep = nested(IZBJsonNode::kMaxDepth + 1);
  EXPECT_EQ(copy.Parse(ok.data(), ok.size()), ZB_OK);
  EXPECT_EQ(copy.Parse(deep.data(), deep.size()), ZB_E_BAD_DATA);
}

// Arrays built with the node read back by the JSON library underneath, and
// arrays written by that library read through the node.
TEST(IZBJsonNode, ArraysAgreeWithTheJsonLibrary) {
  using Json = nlohmann::json;
  IZBJsonNode items;
  items.MakeArray();
  EXPECT_TRUE(items.IsArray());
  EXPECT_EQ(items.GetCount(), 0u);
  for (int i = 0; i < 3; ++i) {
    IZBJsonNode item;
    unsigned int id = static_cast<unsigned int>(i);
    EXPECT_TRUE(item.Exchange("id", id, true));
    EXPECT_TRUE(item.SetString("name", i == 1 ? "b\"\xc3\xa9" : "x"));
    EXPECT_TRUE(items.Append(item));
  }
  EXPECT_TRUE(items.Append("text"));
  EXPECT_TRUE(items.Append(-7));
  EXPECT_TRUE(items.Append(4000000000u));
  EXPECT_TRUE(items.Append(false));
  EXPECT_TRUE(items.Append(static_cast<const char*>(nullptr)));
  IZBJsonNode empty;
  empty.MakeArray();
  EXPECT_TRUE(items.Append(empty));
  EXPECT_EQ(items.GetCount(), 9u);
  // An array takes no members, an object no elements.
  EXPECT_FALSE(items.SetString("name", "x"));
  int n = 1;
  EXPECT_FALSE(items.Exchange("n", n, true));
  IZBJsonNode doc;
  EXPECT_FALSE(doc.Append(1));
  EXPECT_TRUE(doc.SetNode("items", items));
  EXPECT_TRUE(doc.SetString("kind", "list"));
  EXPECT_EQ(doc.GetCount(), 2u);

  CZBString text;
  ASSERT_GT(doc.Build(text), 0);
  Json expected = {{"kind", "list"},
                   {"items",
                    {{{"id", 0}, {"name", "x"}},
                     {{"id", 1}, {"name", "b\"\xc3\xa9"}},
                     {{"id", 2}, {"name", "x"}},
                     "text",
                     -7,
                     4000000000u,
                     false,
                     "",
                     Json::array()}}};
  EXPECT_EQ(Json::parse(Str(text)), expected) << Str(text);
  CZBString bare;
  ASSERT_GT(items.Build(bare), 0);
  EXPECT_EQ(Json::parse(Str(bare)), expected["items"]);

  // The reverse: the library's text, read through the node.
  Json source = {{"items", {{{"id", 5}}, "s", 12, -3, true, 5000000000ll, {1, 2}}}, {"n", 1}};
  std::string dumped = source.dump();
  IZBJsonNode parsed;
  ASSERT_EQ(parsed.Parse(dumped.data(), dumped.size()), ZB_OK);
  IZBJsonNode list;
  ASSERT_TRUE(parsed.GetNode("items", list));
  ASSERT_TRUE(list.IsArray());
  ASSERT_EQ(list.GetCount(), 7u);
  IZBJsonNode first, inner;
  ASSERT_TRUE(list.GetAt(0, first));
  unsigned int id = 0;
  EXPECT_TRUE(first.Exchange("id", id, false));
  EXPECT_EQ(id, 5u);
  EXPECT_STREQ(list.GetStringAt(1), "s");
  CZBString s;
  EXPECT_TRUE(list.GetAt(1, s));
  EXPECT_EQ(Str(s), "s");
  unsigned int u = 0;
  int i = 0;
  bool b = false;
  EXPECT_TRUE(list.GetAt(2, u));
  EXPECT_EQ(u, 12u);
  EXPECT_TRUE(list.GetAt(3, i));
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(list.GetAt(4, b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(list.GetAt(6, inner));
  EXPECT_EQ(inner.GetCount(), 2u);
  // Wrong type, out of range or past the end: false, value kept.
  int kept = 9;
  EXPECT_FALSE(list.GetAt(5, kept));  // 5000000000 does not fit an int
  EXPECT_FALSE(list.GetAt(1, kept));
  EXPECT_FALSE(list.GetAt(7, kept));
  EXPECT_FALSE(list.GetAt(3, u));  // -3 is not unsigned
  EXPECT_EQ(kept, 9);
  EXPECT_EQ(list.GetStringAt(2), nullptr);
  EXPECT_EQ(list.GetStringAt(99), nullptr);
  EXPECT_FALSE(list.GetAt(1, first));  // a string is not a node
  EXPECT_EQ(first.GetCount(), 1u);
  EXPECT_FALSE(parsed.GetNode("n", first));
  EXPECT_FALSE(parsed.GetNode("missing", first));
  EXPECT_FALSE(parsed.GetAt(0, i));  // an object has no elements
  // A node read from a parsed document is a copy: changing it leaves the
  // document alone.
  EXPECT_TRUE(list.Append(1));
  IZBJsonNode again;
  ASSERT_TRUE(parsed.GetNode("items", again));
  EXPECT_EQ(again.GetCount(), 7u);
  // Clear makes an array an empty object again.
  list.Clear();
  EXPECT_FALSE(list.IsArray());
  CZBString cleared;
  list.Build(cleared);
  EXPECT_EQ(Str(cleared), "{}");
}

// When memory runs out the array calls throw nothing across the library and
// leave their nodes as they were.
TEST(IZBJsonNode, ArrayCallsOutOfMemoryThrowNothing) {
#if defined(_WIN32)
  // With MinGW's shared C++ runtime a replaced operator new serves only this
  // file's own calls, not the library's objects.
  GTEST_SKIP() << "the replaced operator new does not reach the library's code on Windows";
#endif
  IZBJsonNode object;
  ASSERT_TRUE(object.SetString("kept", "yes"));
  IZBJsonNode array;
  array.MakeArray();
  ASSERT_TRUE(array.Append(1));
  IZBJsonNode copy;
  struct Row {
    const char* what;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"MakeArray", [&] { object.MakeArray(); }},
      {"Append node", [&] { array.Append(object); }},
      {"Append text", [&] { array.Append("text"); }},
      {"Append number", [&] { array.Append(2); }},
      {"SetNode", [&] { object.SetNode("inner", array); }},
      {"GetNode", [&] { object.GetNode("kept", copy); }},
      {"GetAt node", [&] { array.GetAt(0, copy); }},
  };
  for (const Row& row : rows) {
    bool threw = false;
    alloc_counter::failing = true;
    try {
      row.call();
    } catch (...) {
      threw = true;
    }
    alloc_counter::failing = false;
    EXPECT_FALSE(threw) << row.what;
  }
  EXPECT_FALSE(object.IsArray());
  EXPECT_STREQ(object.GetString("kept"), "yes");
  EXPECT_FALSE(object.HasMember("inner"));
  ASSERT_TRUE(array.IsArray());
  EXPECT_EQ(array.GetCount(), 1u);
}

TEST(CZBXmlNode, ParseFindEscapeRoundTrip) {
  CZBString doc;
  doc.AppendSTR("<?xml version=\"1.0\"?>\n<Identify>\n\t<name>AES-128</name>\n\t<key>");
  const char* tricky = "a&b<c>d\"e'f";
  // Six letters plus &amp; (5), &lt; and &gt; (4 each), &quot; and &apos; (6 each) make 31, so
  // both kinds of quote are escaped as well.
  EXPECT_EQ(CZBXmlNode::MakeXMLString(doc, tricky), 31);
  doc.AppendSTR("</key>\n\t<empty/>\n</Identify>\n");
  CZBXmlNode xml;
  ASSERT_EQ(xml.ParseXml(doc.GetData(), doc.GetLength()), ZB_OK);
  EXPECT_STREQ(xml.GetRootName(), "Identify");
  EXPECT_STREQ(xml.FindNode("name"), "AES-128");
  EXPECT_STREQ(xml.FindNode("key"), tricky);
  // An element without content gives "", which keeps it distinct from a missing one, which gives
  // null.
  EXPECT_STREQ(xml.FindNode("empty"), "");
  EXPECT_EQ(xml.FindNode("missing"), nullptr);

  // SetNode takes plain text; escaping happens in BuildXml, and ParseXml undoes it.
  ASSERT_TRUE(xml.SetNode("extra", "1 < 2"));
  CZBString out;
  ASSERT_GT(xml.BuildXml(out), 0);
  CZBXmlNode copy(xml);
  CZBXmlNode again;
  ASSERT_EQ(again.ParseXml(out.GetData(), out.GetLength()), ZB_OK);
  EXPECT_STREQ(again.FindNode("extra"), "1 < 2");
  EXPECT_STREQ(again.FindNode("key"), tricky);
  xml.Clear();
  EXPECT_EQ(xml.FindNode("key"), nullptr);
  EXPECT_STREQ(copy.FindNode("key"), tricky);

  // In order: an element never closed, a mismatched end tag, an attribute value without quotes,
  // and a comment without its end.
  for (const char* bad : {"<a>", "<a></b>", "<a b=1/>", "<a><!-- open</a>"}) {
    EXPECT_EQ(again.ParseXml(bad, std::strlen(bad)), ZB_E_BAD_DATA) << bad;
    EXPECT_EQ(again.FindNode("a"), nullptr);
  }
}
