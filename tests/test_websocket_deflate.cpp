// permessage-deflate: the negotiation from a table of offers and answers,
// the streams (window carried over or not, the inflated size bounded), a
// raw client that checks our frames bit by bit and sends broken ones, and
// Python's websockets as the client of our server side and as the server of
// our client side, with and without context takeover.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CZBNetWebSocket.h"
#include "ChildProcess.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPCommand.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBString.h"
#include "TestNet.h"
#include "WEBSocket.h"
#include "WEBSocketDeflate.h"
#include "WSTestPeer.h"

namespace {

// Copies by length, not up to the first NUL, because many of the strings compared here are
// compressed bytes or all zeros.
std::string Str(const CZBString& s) {
  return std::string(s.GetData(), s.GetLength());
}

// Local is the side that holds the options and peer is the other end, so the same call means
// different wire parameters by role. Options(11) makes a server answer server_max_window_bits=11,
// while Options(12, 10) makes a client offer client_max_window_bits=12 and
// server_max_window_bits=10.
ZBWSDeflateOptions Options(int local = 15, int peer = 15, bool localNoContext = false,
                           bool peerNoContext = false) {
  ZBWSDeflateOptions o;
  o.localMaxWindowBits = local;
  o.peerMaxWindowBits = peer;
  o.localNoContextTakeover = localNoContext;
  o.peerNoContextTakeover = peerNoContext;
  return o;
}

// A statistics-like document: compresses well, and a second copy of it
// compresses to a few bytes when the window carries over.
std::string Doc(int n) {
  // The text depends on n alone, so two calls with the same n give the same bytes. The tests of
  // the carried-over window rely on that, and doc(n) in the Python scripts builds the same text.
  std::ostringstream s;
  s << "{\"viewers\":[";
  for (int i = 0; i < 40; ++i)
    s << (i ? "," : "") << "{\"id\":" << i << ",\"fps\":25.0,\"queue\":{\"dropped\":0,\"kept\":" << i * 7
      << "},\"name\":\"viewer-" << i << "\"}";
  s << "],\"seq\":" << n << "}";
  return s.str();
}

// ---- Negotiation ----

const char kPMD[] = "permessage-deflate";

// Each row pairs the raw value of an offer header with the host's options and the exact answer
// text, so the order and spelling of the answered parameters are pinned too. A window in the
// answer is the smaller of the two wishes: asked 13 with our own 11 gives 11, and the client's 12
// with our 10 gives 10.
TEST(WSDeflateNegotiation, ServerAnswersOffersFromATable) {
  struct Row {
    const char* note;
    const char* offers;
    ZBWSDeflateOptions options;
    const char* answer;  // null: declined
  } rows[] = {
      {"plain offer", "permessage-deflate", Options(), kPMD},
      {"what browsers send", "permessage-deflate; client_max_window_bits", Options(), kPMD},
      {"browser offer, client window asked smaller", "permessage-deflate; client_max_window_bits",
       Options(15, 10), "permessage-deflate; client_max_window_bits=10"},
      {"client's own window already below ours", "permessage-deflate; client_max_window_bits=9",
       Options(15, 10), kPMD},
      {"client window value above what we ask", "permessage-deflate; client_max_window_bits=12",
       Options(15, 10), "permessage-deflate; client_max_window_bits=10"},
      {"no client window offered: nothing to ask", "permessage-deflate", Options(15, 10), kPMD},
      {"server_no_context_takeover granted", "permessage-deflate; server_no_context_takeover", Options(),
       "permessage-deflate; server_no_context_takeover"},
      {"client_no_context_takeover echoed", "permessage-deflate; client_no_context_takeover", Options(),
       "permessage-deflate; client_no_context_takeover"},
      {"we reset our own window", kPMD, Options(15, 15, true),
       "permessage-deflate; server_no_context_takeover"},
      {"we ask the client to reset", kPMD, Options(15, 15, false, true),
       "permessage-deflate; client_no_context_takeover"},
      {"server window asked", "permessage-deflate; server_max_window_bits=10", Options(),
       "permessage-deflate; server_max_window_bits=10"},
      {"server window quoted", "permessage-deflate; server_max_window_bits=\"12\"", Options(),
       "permessage-deflate; server_max_window_bits=12"},
      {"our window below the asked one", "permessage-deflate; server_max_window_bits=13", Options(11),
       "permessage-deflate; server_max_window_bits=11"},
      {"our window told unasked", kPMD, Options(11), "permessage-deflate; server_max_window_bits=11"},
      {"every parameter, any case, spaces",
       "PerMessage-Deflate ;Server_No_Context_Takeover; client_no_context_takeover ; "
       "server_max_window_bits = 9;client_max_window_bits=14",
       Options(15, 12),
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
       "server_max_window_bits=9; "
       "client_max_window_bits=12"},
      {"other extensions first", "x-webkit-deflate-frame, foo; a=\"x,y\", permessage-deflate", Options(),
       kPMD},
      {"server window 8: zlib cannot, declined", "permessage-deflate; server_max_window_bits=8", Options(),
       nullptr},
      {"server window 8 declined, next offer taken",
       "permessage-deflate; server_max_window_bits=8, permessage-deflate; server_max_window_bits=9",
       Options(), "permessage-deflate; server_max_window_bits=9"},
      {"server window 16", "permessage-deflate; server_max_window_bits=16", Options(), nullptr},
      {"server window 7", "permessage-deflate; server_max_window_bits=7", Options(), nullptr},
      {"server window with a leading zero", "permessage-deflate; server_max_window_bits=09", Options(),
       nullptr},
      {"server window without a value", "permessage-deflate; server_max_window_bits", Options(), nullptr},
      {"server window not a number", "permessage-deflate; server_max_window_bits=ten", Options(), nullptr},
      {"client window 16", "permessage-deflate; client_max_window_bits=16", Options(), nullptr},
      {"flag with a value", "permessage-deflate; server_no_context_takeover=1", Options(), nullptr},
      {"parameter twice", "permessage-deflate; client_no_context_takeover; client_no_context_takeover",
       Options(), nullptr},
      {"window twice", "permessage-deflate; server_max_window_bits=10; server_max_window_bits=10", Options(),
       nullptr},
      {"unknown parameter", "permessage-deflate; mux", Options(), nullptr},
      {"bad first offer, good second", "permessage-deflate; mux, permessage-deflate; client_max_window_bits",
       Options(), kPMD},
      {"empty elements skipped", " , ,permessage-deflate,", Options(), kPMD},
      {"another extension only", "x-webkit-deflate-frame", Options(), nullptr},
      {"empty header", "", Options(), nullptr},
      {"no header", nullptr, Options(), nullptr},
  };
  // A declined offer must leave the answer empty as well as return ZB_E_NOT_FOUND. That result
  // covers a missing header (null), an empty one and one in which no offer can be taken; a faulty
  // offer costs only itself, and the next one in the list is still tried.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    CZBString answer;
    // The first offer that can be taken wins, so an offer with server_max_window_bits=8 followed
    // by one with 9 is answered with 9.
    int r = INETWSDeflate::Answer(row.offers, row.options, answer);
    if (!row.answer) {
      EXPECT_EQ(r, ZB_E_NOT_FOUND);
      EXPECT_EQ(Str(answer), "");
      continue;
    }
    ASSERT_EQ(r, ZB_OK);
    EXPECT_EQ(Str(answer), row.answer);
    // Whatever we answer, a client that made the offer takes.
    INETWSDeflateParams agreed;
    // Agree gets the whole offer header, declined offers included, and must find the one that the
    // answer belongs to.
    EXPECT_EQ(INETWSDeflate::Agree(row.offers, answer.GetData(), agreed), ZB_OK);
  }
  CZBString unused;
  // Options out of range are the host's mistake and not the client's, so they give
  // ZB_E_INVALID_ARG even though the offer itself could be taken. Our own window may not be 8, and
  // the peer's may not pass 15.
  EXPECT_EQ(INETWSDeflate::Answer(kPMD, Options(8), unused), ZB_E_INVALID_ARG);
  EXPECT_EQ(INETWSDeflate::Answer(kPMD, Options(15, 16), unused), ZB_E_INVALID_ARG);
}

// The client's half of the negotiation: an answer may tighten what was offered but not loosen it.
// With 10 asked for the server's window, 9 is taken and 11 refused, and so is an answer that
// leaves the parameter out, since that would mean the full 15.
TEST(WSDeflateNegotiation, ClientChecksTheAnswerAgainstItsOffer) {
  const char* browser = "permessage-deflate; client_max_window_bits";
  struct Row {
    const char* note;
    const char* offer;
    const char* answer;
    bool ok;
    INETWSDeflateParams want;  // when ok: {serverNoContext, clientNoContext, serverBits, clientBits}
  } rows[] = {
      {"plain", browser, kPMD, true, {false, false, 15, 15}},
      {"server limits our window",
       browser,
       "permessage-deflate; client_max_window_bits=10",
       true,
       {false, false, 15, 10}},
      {"server limits its own window",
       kPMD,
       "permessage-deflate; server_max_window_bits=9",
       true,
       {false, false, 9, 15}},
      {"server resets unasked",
       kPMD,
       "permessage-deflate; server_no_context_takeover",
       true,
       {true, false, 15, 15}},
      {"server asks us to reset",
       kPMD,
       "permessage-deflate; client_no_context_takeover",
       true,
       {false, true, 15, 15}},
      {"our reset hint stands",
       "permessage-deflate; client_no_context_takeover",
       kPMD,
       true,
       {false, true, 15, 15}},
      {"our window value stands",
       "permessage-deflate; client_max_window_bits=11",
       kPMD,
       true,
       {false, false, 15, 11}},
      {"asked window granted smaller",
       "permessage-deflate; server_max_window_bits=10",
       "permessage-deflate; server_max_window_bits=9",
       true,
       {false, false, 9, 15}},
      {"server window 8 is the server's own",
       kPMD,
       "permessage-deflate; server_max_window_bits=8",
       true,
       {false, false, 8, 15}},
      {"our window limited to 8",
       browser,
       "permessage-deflate; client_max_window_bits=8",
       true,
       {false, false, 15, 8}},
      {"asked window not granted", "permessage-deflate; server_max_window_bits=10", kPMD, false, {}},
      {"asked window exceeded",
       "permessage-deflate; server_max_window_bits=10",
       "permessage-deflate; server_max_window_bits=11",
       false,
       {}},
      {"asked reset not granted", "permessage-deflate; server_no_context_takeover", kPMD, false, {}},
      {"our window limited unoffered", kPMD, "permessage-deflate; client_max_window_bits=10", false, {}},
      {"our window raised past our value",
       "permessage-deflate; client_max_window_bits=11",
       "permessage-deflate; client_max_window_bits=12",
       false,
       {}},
      {"client window without a value in an answer",
       browser,
       "permessage-deflate; client_max_window_bits",
       false,
       {}},
      {"two answers", browser, "permessage-deflate, permessage-deflate", false, {}},
      {"an extension not offered", browser, "x-webkit-deflate-frame", false, {}},
      {"unknown parameter", browser, "permessage-deflate; mux", false, {}},
      {"nothing offered", "", kPMD, false, {}},
  };
  // Every refusal is the same ZB_E_BAD_DATA, whatever rule the answer broke. The empty want of the
  // refused rows is never compared, because the loop goes on before it is read.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    INETWSDeflateParams got;
    ASSERT_EQ(INETWSDeflate::Agree(row.offer, row.answer, got), row.ok ? ZB_OK : ZB_E_BAD_DATA);
    if (!row.ok) continue;
    EXPECT_EQ(got.serverNoContext, row.want.serverNoContext);
    // This is also true when only our own offer carried client_no_context_takeover: the hint binds
    // our side even if the server's answer says nothing of it.
    EXPECT_EQ(got.clientNoContext, row.want.clientNoContext);
    EXPECT_EQ(got.serverMaxBits, row.want.serverMaxBits);
    // With no value in the answer, the client keeps to the value it offered itself, so an offer of
    // 11 answered plainly gives 11 and not 15.
    EXPECT_EQ(got.clientMaxBits, row.want.clientMaxBits);
  }
}

// A full client window of 15 is offered as the bare client_max_window_bits, which lets the server
// choose a limit, and a smaller one with its value. A peer window of 15 adds no parameter. The
// value 8 is refused for our own side, which would have to compress with it, but may be asked of
// the peer.
TEST(WSDeflateNegotiation, ClientOfferFollowsItsOptions) {
  struct Row {
    ZBWSDeflateOptions options;
    const char* offer;  // null: refused
  } rows[] = {
      {Options(), "permessage-deflate; client_max_window_bits"},
      {Options(12, 10, true, true),
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
       "server_max_window_bits=10; "
       "client_max_window_bits=12"},
      {Options(15, 8), "permessage-deflate; server_max_window_bits=8; client_max_window_bits"},
      {Options(8), nullptr},
      {Options(16), nullptr},
      {Options(15, 7), nullptr},
  };
  for (const Row& row : rows) {
    CZBString offer;
    int r = INETWSDeflate::MakeOffer(row.options, offer);
    // On a mismatch the offer is printed, which shows what was built where a refusal was expected.
    EXPECT_EQ(r, row.offer ? ZB_OK : ZB_E_INVALID_ARG) << Str(offer);
    if (row.offer) {
      EXPECT_EQ(Str(offer), row.offer);
    }
  }
}

// ---- Streams ----

// One stream pair, as each side of a connection holds it.
struct StreamPair {
  // Both ends start from the same agreement, and the second argument tells which one is the
  // server, so each knows which of the two windows and reset flags is its own. The checks are
  // EXPECT because an ASSERT returns from its function, which a constructor does not allow.
  explicit StreamPair(const INETWSDeflateParams& agreed) {
    EXPECT_EQ(server.Start(agreed, true), ZB_OK);
    EXPECT_EQ(client.Start(agreed, false), ZB_OK);
  }
  // Server to client: the compressed size; the message must come back.
  size_t Pass(const std::string& message) {
    // The message's own size is passed as the inflate limit, so each call also checks that a
    // message exactly at the limit comes through. Messages must go through both ends in the same
    // order, as the window of each is built from what went before.
    CZBString packed, back;
    int n = server.Compress(message.data(), message.size(), true, packed);
    EXPECT_GE(n, 0);
    // Leaves before the cast below: a negative result turned into size_t would be a huge length
    // for Decompress to read.
    if (n < 0) return 0;
    EXPECT_EQ(client.Decompress(packed.GetData(), static_cast<size_t>(n), message.size(), back), ZB_OK);
    EXPECT_TRUE(Str(back) == message);
    return static_cast<size_t>(n);
  }
  INETWSDeflate server, client;
};

// Two pairs get the same messages and differ only in serverNoContext. Their first messages must be
// equally long, since neither has any history yet; from the second on, one shrinks to a few bytes
// and the other repeats its first size exactly.
TEST(WSDeflateStreams, TheWindowCarriesOverUnlessTheAgreementSaysNot) {
  INETWSDeflateParams takeover, reset;
  reset.serverNoContext = true;
  StreamPair keep(takeover), fresh(reset);
  const std::string doc = Doc(1);
  size_t firstKeep = keep.Pass(doc), firstFresh = fresh.Pass(doc);
  // A bound well under the original size shows that the document itself compresses, before the
  // later sizes are read as a sign of the carried window.
  EXPECT_LT(firstKeep, doc.size() / 4);
  EXPECT_EQ(firstKeep, firstFresh);
  for (int i = 0; i < 4; ++i) {
    // The same document again: a back-reference to the last one, or all of
    // it compressed anew.
    EXPECT_LT(keep.Pass(doc), 64u);
    // Equality, not just a similar size: a stream that starts without history must turn the same
    // input into as many bytes each time.
    EXPECT_EQ(fresh.Pass(doc), firstFresh);
  }
  // An empty message is the empty block's first byte, whose tail the
  // receiver adds.
  EXPECT_EQ(keep.Pass(""), 1u);
  // The size is not compared here; Pass itself checks that the empty message comes back from a
  // stream that is reset between messages.
  fresh.Pass("");
  // Fragments: every one but the last keeps its flush marker.
  CZBString a, b, joined, back;
  // The third argument says whether this is the message's last piece. With false the four bytes of
  // the sync flush stay in the output, because the next piece is appended right after them; only
  // the last piece loses them.
  int na = keep.server.Compress("first half, ", 12, false, a);
  int nb = keep.server.Compress("second half", 11, true, b);
  // More than four bytes are needed for the substr below, which starts four bytes before the end.
  ASSERT_GT(na, 4);
  ASSERT_GE(nb, 0);
  EXPECT_EQ(Str(a).substr(static_cast<size_t>(na) - 4), std::string("\0\0\xff\xff", 4));
  // Joins the two payloads as a receiver does with the frames of one message. Decompress then sees
  // a single message, which lacks its tail only at the very end.
  joined.AppendDAT(a.GetData(), static_cast<size_t>(na));
  joined.AppendDAT(b.GetData(), static_cast<size_t>(nb));
  // The limit of 100 is only room enough, as the joined text has 23 bytes.
  ASSERT_EQ(keep.client.Decompress(joined.GetData(), joined.GetLength(), 100, back), ZB_OK);
  EXPECT_EQ(Str(back), "first half, second half");
}

// Deflate output as another implementation reads it: zlib's raw inflate of
// the given window, fed the message with its tail put back.
std::string RawInflate(const std::string& packed, int bits) {
  // The zeroed struct makes zlib use its own allocator. The negative window size selects raw
  // deflate, without the zlib header and checksum, which is the form that permessage-deflate
  // carries.
  z_stream z{};
  if (inflateInit2(&z, -bits) != Z_OK) return "init failed";
  // The tail is built with an explicit length because it begins with NUL bytes, and a plain C
  // string would come out empty. The output buffer is 1 MiB, so this helper suits only messages up
  // to that size.
  std::string in = packed + std::string("\0\0\xff\xff", 4), out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(&in[0]);
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_SYNC_FLUSH);
  // avail_out counts the unused bytes, so the difference is what inflate wrote.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  // The failure texts are ordinary return values; they work because no expected message equals
  // them, so the caller's comparison fails and shows them.
  return r == Z_OK || r == Z_STREAM_END ? out : "inflate failed";
}

TEST(WSDeflateStreams, ASmallWindowIsKept) {
  // Repeats 300 bytes apart: a 512-byte window would refer back to them.
  std::string text;
  // Builds 20 runs of 300 equal letters, cycling through a, b and c, each followed by its index:
  // 6,000 letters and 30 digits, 6,030 bytes in all.
  for (int i = 0; i < 20; ++i) text += std::string(300, static_cast<char>('a' + i % 3)) + std::to_string(i);
  // The windows are 256, 512 and 1024 bytes. The stream has to start with 8 as well, although
  // Answer never agrees to 8 for the server's side: a window of 8 can still come from an agreement
  // that a client took for its own side.
  for (int bits : {8, 9, 10}) {
    SCOPED_TRACE(bits);
    INETWSDeflateParams agreed;
    agreed.serverMaxBits = bits;
    INETWSDeflate server;
    ASSERT_EQ(server.Start(agreed, true), ZB_OK);
    CZBString packed;
    int n = server.Compress(text.data(), text.size(), true, packed);
    ASSERT_GT(n, 0);
    // The output must also be smaller than the input, so that sending everything uncompressed
    // would not pass as keeping to the window.
    EXPECT_LT(static_cast<size_t>(n), text.size());
    EXPECT_EQ(RawInflate(Str(packed).substr(0, static_cast<size_t>(n)), bits), text);
  }
}

// The agreement holds two client windows. The one the client promised limits what it sends; the
// one in our answer limits what the server must be ready to read. If the server inflated with the
// promised 9 bits, a client that ignored its own hint could not be read.
TEST(WSDeflateStreams, ServerReadsTheClientsFullWindowUnlessItsAnswerLimitedIt) {
  // 3,000 bytes of noise, sent twice: the second message refers back into
  // the first, beyond a 512-byte window.
  std::string noise;
  // A fixed seed gives the same noise in every run, and unsigned arithmetic makes the overflow of
  // the multiplication well defined.
  unsigned seed = 7;
  for (int i = 0; i < 3000; ++i) noise += static_cast<char>('a' + (seed = seed * 1103515245u + 12345u) % 26);
  // The offer's window value is the client's own promise; our answer leaves
  // it out. A client that deflates with 15 bits anyway is still read.
  INETWSDeflateParams agreed;
  ASSERT_EQ(
      INETWSDeflate::Agree("permessage-deflate; client_max_window_bits=9", "permessage-deflate", agreed),
      ZB_OK);
  // The offer said 9 and the answer said nothing, so 9 stands as the client's promise while the
  // answered value stays at the full 15.
  EXPECT_EQ(agreed.clientMaxBits, 9);
  EXPECT_EQ(agreed.clientAnsweredBits, 15);
  INETWSDeflate server;
  ASSERT_EQ(server.Start(agreed, true), ZB_OK);
  INETWSDeflate wide;  // sends with the full window
  // Default parameters stand for an agreement without limits or resets, and false makes this
  // stream the client's side.
  ASSERT_EQ(wide.Start(INETWSDeflateParams{}, false), ZB_OK);
  for (int message = 0; message < 2; ++message) {
    SCOPED_TRACE(message);
    CZBString packed, back;
    int n = wide.Compress(noise.data(), noise.size(), true, packed);
    ASSERT_GT(n, 0);
    // Only the second message has an earlier copy to refer to, 3,000 bytes back. Falling under 750
    // bytes proves that it did so, and with it that the server needs more than a 512-byte window
    // to read it.
    if (message == 1) {
      EXPECT_LT(static_cast<size_t>(n), noise.size() / 4);
    }
    ASSERT_EQ(server.Decompress(packed.GetData(), static_cast<size_t>(n), noise.size(), back), ZB_OK);
    EXPECT_EQ(Str(back), noise);
  }
  // Where our answer limited the client, that limit is the server's window.
  ASSERT_EQ(INETWSDeflate::Agree("permessage-deflate; client_max_window_bits",
                                 "permessage-deflate; client_max_window_bits=10", agreed),
            ZB_OK);
  EXPECT_EQ(agreed.clientAnsweredBits, 10);
}

// A small frame can inflate to far more than the receiver wants to hold, so Decompress has to stop
// at the limit while inflating instead of measuring the result afterwards.
TEST(WSDeflateStreams, InflatedSizeIsBoundedAndBadStreamsRefused) {
  INETWSDeflateParams agreed;
  StreamPair pair(agreed);
  // 64 MiB of zeros: a few kilobytes on the wire.
  const std::string bomb(64u << 20, '\0');
  CZBString packed, out;
  int n = pair.server.Compress(bomb.data(), bomb.size(), true, packed);
  ASSERT_GT(n, 0);
  // Makes sure the packed size alone gives no warning: the wire bytes are far below the 1 MiB
  // limit used next, so only the inflated size can trip it.
  EXPECT_LT(n, 100000);
  EXPECT_EQ(pair.client.Decompress(packed.GetData(), static_cast<size_t>(n), 1u << 20, out), ZB_E_NO_ROOM);
  // Besides the result code, the output itself is checked: at most one byte past the limit may
  // have been stored.
  EXPECT_LE(out.GetLength(), (1u << 20) + 1);
  // A new stream for the junk, since the one above was stopped in the middle of a message and its
  // state would blur the cause of a failure.
  INETWSDeflate fresh;
  ASSERT_EQ(fresh.Start(agreed, false), ZB_OK);
  // The lowest three bits of the first byte, 0xFF, are a deflate block header: a final block of
  // the reserved type 3, which no inflater accepts.
  const std::string junk = "\xff\xff\xff\xff junk";
  EXPECT_EQ(fresh.Decompress(junk.data(), junk.size(), 1000, out), ZB_E_BAD_DATA);
  // Exactly at the limit is fine.
  INETWSDeflate exact;
  ASSERT_EQ(exact.Start(agreed, false), ZB_OK);
  INETWSDeflate sender;
  ASSERT_EQ(sender.Start(agreed, true), ZB_OK);
  n = sender.Compress("12345", 5, true, packed);
  // Five bytes against a limit of five: the limit is the largest size allowed, not the first one
  // refused.
  EXPECT_EQ(exact.Decompress(packed.GetData(), static_cast<size_t>(n), 5, out), ZB_OK);
  EXPECT_EQ(Str(out), "12345");
}

// ---- A raw client against our server side ----

// Raw deflate of one whole message, tail removed, each on a fresh stream.
std::string RawDeflate(const std::string& message) {
  // A stream of its own for every call means that the result never refers to an earlier message.
  // It can therefore be sent at any point of a connection, and more than once, whatever the
  // receiver's window holds.
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The spare 64 bytes hold the block headers and the flush marker when the input does not shrink.
  // Everything must fit in the one deflate call, or the four bytes cut off below would not be the
  // marker.
  std::string out(message.size() + 64, '\0');
  // zlib takes a non-const pointer in its usual declaration but does not write to the input, so
  // the cast changes nothing in the message.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  z.avail_in = static_cast<uInt>(message.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  // A sync flush ends with the four bytes 00 00 FF FF, which the extension leaves off the wire and
  // the receiver puts back.
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  return out;
}

// A frame from our server: its first byte and payload.
struct ServerFrame {
  unsigned char b0 = 0;
  std::string payload;
};

// Reads one unmasked frame in blocking steps. After a short read b0 stays 0, which no test
// expects, so a closed connection shows up as a failed comparison.
ServerFrame ReadServerFrame(int fd) {
  ServerFrame f;
  std::string head = LoopbackServer::RecvCount(fd, 2);
  if (head.size() != 2) return f;
  f.b0 = static_cast<unsigned char>(head[0]);
  // The low seven bits are the length itself up to 125, and 126 announces two more bytes in
  // network order: 0x01 0x2C gives 256 + 44 = 300. The eight-byte form is not decoded, so callers
  // must keep the frames they read below 65,536 bytes.
  size_t n = head[1] & 0x7F;
  if (n == 126) {
    std::string ext = LoopbackServer::RecvCount(fd, 2);
    n = ext.size() == 2 ? (static_cast<unsigned char>(ext[0]) << 8 | static_cast<unsigned char>(ext[1])) : 0;
  }
  f.payload = LoopbackServer::RecvCount(fd, n);
  return f;
}

// Our server side of the next upgrade request to server, taken over
// (AcceptUpgrade) and not yet answered; one reference for the caller, or null.
IWEBSocket* TakeUpgrade(LoopbackServer& server) {
  // The steps are those of a host that owns the listening socket: accept the connection, read the
  // request head itself, then hand both to a WebSocket object. No answer has been written on
  // return, which gives callers the moment to call AcceptDeflate.
  int fd = server.Accept(10000);
  if (fd < 0) return nullptr;
  CZBSocket::EnableBlock(static_cast<ZBSOCKET>(fd), false);
  IZBHTTPSocket* transport = IZBHTTPSocket::CreateObject("http", false);
  bool ok = transport->Accept(static_cast<unsigned long long>(fd), 100) == ZB_OK;
  CZBString buf;
  buf.Init(8192);
  IZBNETHTTPCommand head;
  int parsed = 0;
  // The head may arrive in pieces, so it is parsed again after each read. A result of 0 means
  // incomplete and goes round again, at most 100 times; a positive one is a whole head, and a
  // negative one ends the loop as a failure.
  for (int i = 0; ok && parsed == 0 && i < 100; ++i) {
    ok = transport->Recv(buf, 100) >= 0;
    parsed = head.ParseRequest(buf.GetData(), static_cast<int>(buf.GetLength()));
  }
  // The cast holds because the "ws" scheme creates an IWEBSocket; the factory itself returns only
  // the common base type.
  IWEBSocket* socket = static_cast<IWEBSocket*>(IZBHTTPSocket::CreateObject("ws", false));
  ok = ok && parsed > 0 && socket->AcceptUpgrade(transport, &head) == ZB_OK;
  // Drops the reference held here on both paths. After a success the socket goes on working over
  // this transport, so it does not depend on ours.
  transport->Release();
  if (!ok) {
    socket->Release();
    return nullptr;
  }
  return socket;
}

// Our server side of one upgrade from a raw client that offers offer; the
// 101 answer the client read is kept.
class RawClient {
 public:
  // ask: the host asks for compression (AcceptDeflate with options).
  bool Open(const char* offer, bool ask = true, const ZBWSDeflateOptions* options = nullptr) {
    // One thread can play both ends: the system completes the connection to a listening socket
    // before anyone accepts it, and the short request waits in the socket buffer until TakeUpgrade
    // reads it.
    m_peer.Reset(LoopbackServer::ConnectTo(m_server.Port()));
    std::string request =
        "GET /raw HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // A null offer leaves the header out altogether, which is not the same as sending it empty.
    if (offer) request += std::string("Sec-WebSocket-Extensions: ") + offer + "\r\n";
    if (!m_peer.IsValid() || !LoopbackServer::SendAll(m_peer.Get(), request + "\r\n")) return false;
    m_socket = TakeUpgrade(m_server);
    if (!m_socket) return false;
    // Has to sit between taking the upgrade and Accept: the offer is known from the request, and
    // the agreed parameters must be in the 101 that Accept sends. The result is kept and not
    // checked, because a declined offer still has to end in a working connection.
    if (ask) deflateResult = CZBNetWebSocket::AcceptDeflate(m_socket, options);
    if (m_socket->Accept(200, nullptr, nullptr, 2000) <= 0) return false;
    answer = LoopbackServer::RecvUntil(m_peer.Get(), "\r\n\r\n");
    // The wrapper is attached only after the 101 has been read from the peer's side, so the bytes
    // the tests read next from the peer start with a WebSocket frame.
    return ws.Attach(m_socket) == ZB_OK;
  }
  ~RawClient() {
    // Gives back the reference from TakeUpgrade. The wrapper has its own hold on the socket, as
    // ServeOnce shows by releasing right after Attach and then using it.
    if (m_socket) m_socket->Release();
  }
  bool Send(const std::string& bytes) { return LoopbackServer::SendAll(m_peer.Get(), bytes); }
  int Peer() const { return m_peer.Get(); }

  // What AcceptDeflate returned; it stays 0 when the host was told not to ask.
  int deflateResult = 0;
  std::string answer;
  CZBNetWebSocket ws;

 private:
  LoopbackServer m_server;
  ScopedFd m_peer;
  IWEBSocket* m_socket = nullptr;
};

// First our sending side is read frame by frame as raw bytes, then the receiving side gets
// compressed and plain messages on the same connection.
TEST(WSDeflateRaw, OurFramesCarryRSV1OnTheFirstFrameOnlyAndNoTail) {
  RawClient raw;
  ASSERT_TRUE(raw.Open("permessage-deflate; client_max_window_bits"));
  EXPECT_EQ(raw.deflateResult, ZB_OK);
  EXPECT_NE(raw.answer.find("\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"), std::string::npos)
      << raw.answer;
  ASSERT_TRUE(raw.ws.IsDeflate());
  const std::string doc = Doc(7);
  // The send functions return the size of the message as the caller gave it, not the compressed
  // size. All frames are sent before the first is read, which works because together they are
  // small enough to wait in the socket buffers.
  ASSERT_EQ(raw.ws.SendText(doc.data(), static_cast<unsigned int>(doc.size()), 1000),
            static_cast<int>(doc.size()));
  // The ping goes between two compressed messages, so it also shows that a control frame does not
  // disturb the compression window.
  ASSERT_EQ(raw.ws.SendPing("p", 1, 1000), 1);
  ASSERT_EQ(raw.ws.SendFragment(ZB_WS_BINARY, "frag", 4, false, 1000), 4);
  ASSERT_EQ(raw.ws.SendFragment(ZB_WS_BINARY, "ment", 4, true, 1000), 4);

  // One inflater across messages, as the peer keeps the window.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  // Unlike RawInflate, this accepts Z_OK alone. Z_STREAM_END would mean that the sender had marked
  // a block as final, after which the same inflater could not read the next message.
  auto inflateMore = [&z](const std::string& packed) {
    std::string in = packed + std::string("\0\0\xff\xff", 4), out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(&in[0]);
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int r = inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return r == Z_OK ? out : std::string("inflate failed");
  };
  ServerFrame text = ReadServerFrame(raw.Peer());
  EXPECT_EQ(text.b0, 0xC1);  // FIN, RSV1, text
  EXPECT_LT(text.payload.size(), doc.size() / 4);
  // Our frame must not carry the flush marker itself; the lambda adds it before inflating.
  EXPECT_NE(text.payload.substr(text.payload.size() - 4), std::string("\0\0\xff\xff", 4));
  EXPECT_EQ(inflateMore(text.payload), doc);
  ServerFrame ping = ReadServerFrame(raw.Peer());
  EXPECT_EQ(ping.b0, 0x89);  // never compressed
  EXPECT_EQ(ping.payload, "p");
  // The two initializers run from left to right, so the frames are read in the order they were
  // sent.
  ServerFrame first = ReadServerFrame(raw.Peer()), last = ReadServerFrame(raw.Peer());
  // 0x42 is 0x40 for RSV1 plus opcode 2, without the 0x80 that would end the message. Only the
  // first frame of a message says that it is compressed.
  EXPECT_EQ(first.b0, 0x42);  // RSV1, binary, more to come
  EXPECT_EQ(last.b0, 0x80);   // continuation without RSV1
  // The first payload still ends with its own flush marker and the last has none, so the two are
  // simply joined and one tail is added for the whole message.
  EXPECT_EQ(inflateMore(first.payload + last.payload), "fragment");
  inflateEnd(&z);

  // The peer's compressed messages, one split across two frames, and a
  // plain one: RSV1 decides per message.
  const std::string packed = RawDeflate(doc);
  // The same packed bytes can go twice because RawDeflate refers to nothing before them. They are
  // sent once as a single frame, 0xC1, and once cut after ten bytes, 0x41 then 0x80, in the middle
  // of the deflate data, so the receiver has to join the frames before it can inflate.
  ASSERT_TRUE(raw.Send(WSFrame(0xC1, packed) + WSFrame(0x41, packed.substr(0, 10)) +
                       WSFrame(0x80, packed.substr(10)) + WSFrame(0x81, "plain")));
  CZBString message;
  int type = 0;
  for (const std::string& want : {doc, doc, std::string("plain")}) {
    // The return value is the inflated size, so a caller cannot tell from it whether the message
    // came compressed.
    ASSERT_EQ(raw.ws.RecvMessage(message, type, 5000), static_cast<int>(want.size()));
    EXPECT_EQ(type, ZB_WS_TEXT);
    EXPECT_TRUE(Str(message) == want);
  }
}

// Each broken input has to end in a result for the caller, a close frame to the peer with the
// matching code (1002 protocol error, 1007 bad text, 1009 too big) and a closed connection.
TEST(WSDeflateRaw, BrokenCompressedFramesFailWithTheirCode) {
  // 60,000 equal bytes pack far below the limit of 50,000 set for each connection, so only the
  // inflated size can break it.
  const std::string bigPacked = RawDeflate(std::string(60000, 'z'));
  // The first bytes add up from FIN 0x80, RSV1 0x40, RSV2 0x20 and the opcode: 0xC9 is a ping with
  // RSV1 and 0xA1 a text frame with RSV2. In the first row the message begins uncompressed with
  // 0x01, so RSV1 on its continuation 0xC0 comes too late to be valid.
  struct Row {
    const char* note;
    std::string bytes;
    int result;
    int code;
  } rows[] = {
      {"RSV1 on a continuation", WSFrame(0x01, "a") + WSFrame(0xC0, "b"), ZB_E_BAD_DATA, 1002},
      {"RSV1 on a ping", WSFrame(0xC9, ""), ZB_E_BAD_DATA, 1002},
      {"RSV1 on a close", WSFrame(0xC8, std::string("\x03\xe8", 2)), ZB_E_BAD_DATA, 1002},
      {"RSV2 still refused", WSFrame(0xA1, "x"), ZB_E_BAD_DATA, 1002},
      {"not a deflate stream", WSFrame(0xC2, "\xff\xff\xff\xff"), ZB_E_BAD_DATA, 1002},
      {"inflated text not UTF-8", WSFrame(0xC1, RawDeflate("caf\xe9")), ZB_E_BAD_DATA, 1007},
      {"inflated past the limit", WSFrame(0xC2, bigPacked), ZB_E_NO_ROOM, 1009},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    // A new connection for every row, since each fault closes the one it came on.
    RawClient raw;
    ASSERT_TRUE(raw.Open("permessage-deflate"));
    ASSERT_EQ(raw.ws.SetMaxMessage(50000), ZB_OK);
    ASSERT_TRUE(raw.ws.IsDeflate());
    ASSERT_TRUE(raw.Send(row.bytes));
    CZBString message;
    int type = 0;
    // The failing RecvMessage also sends the close frame, so the peer has to act while that call
    // is running: it reads the frame, then ends its sending side, which lets the receiver see the
    // end of the connection.
    std::thread peer([&] {
      ServerFrame close = ReadServerFrame(raw.Peer());
      EXPECT_EQ(close.b0, 0x88);
      SockShutdown(raw.Peer(), SHUT_WR);
    });
    EXPECT_EQ(raw.ws.RecvMessage(message, type, 5000), row.result);
    // Joined before the connection is inspected or goes out of scope, because the thread uses it
    // by reference.
    peer.join();
    EXPECT_EQ(raw.ws.GetSentCloseCode(), row.code);
    EXPECT_TRUE(raw.ws.IsClosed());
    // Once the connection is closed there is no agreement left to report.
    EXPECT_FALSE(raw.ws.IsDeflate());
  }
}

// A message within the limit that does not compress, sent in small
// fragments the way this library's own sender compresses them (a sync flush
// per fragment adds some ten bytes each), is taken whole: the compressed
// bytes may pass the limit by more than deflate adds to one block.
TEST(WSDeflateRaw, SmallFragmentsOfAMessageAtTheLimitAreTaken) {
  // Used both as the message size and as SetMaxMessage, so the message sits exactly at the limit
  // and not one byte may be counted too many.
  const size_t limit = 50000;
  std::string message(limit, '\0');
  uint32_t seed = 12345;
  for (char& c : message) {
    seed = seed * 1103515245u + 12345u;
    // Takes the top eight bits, because the low bits of such a generator repeat after a short
    // period and deflate could find the pattern.
    c = static_cast<char>(seed >> 24);
  }
  // 256 bytes cut the message into 196 fragments, the last of 80 bytes; 64 bytes cut it into 782,
  // the last of 16. The smaller the fragments, the larger the share of flush markers and block
  // headers.
  for (size_t fragment : {size_t{256}, size_t{64}}) {
    SCOPED_TRACE(fragment);
    RawClient raw;
    ASSERT_TRUE(raw.Open("permessage-deflate"));
    ASSERT_EQ(raw.ws.SetMaxMessage(limit), ZB_OK);
    ASSERT_TRUE(raw.ws.IsDeflate());
    // The peer's compressor, as a client of this library holds it.
    INETWSDeflate sender;
    // One compressor for the whole message, on the client's side of the agreement, so that each
    // fragment continues the stream of the one before it.
    ASSERT_EQ(sender.Start(INETWSDeflateParams{}, false), ZB_OK);
    std::string frames;
    size_t packedSize = 0;
    for (size_t at = 0; at < message.size(); at += fragment) {
      const bool last = at + fragment >= message.size();
      CZBString packed;
      // The last piece is shorter than the rest, hence the min, and only there is Compress told to
      // leave off the flush marker.
      int n = sender.Compress(message.data() + at, std::min(fragment, message.size() - at), last, packed);
      ASSERT_GE(n, 0);
      packedSize += static_cast<size_t>(n);
      // Gives 0x42 for the first frame (RSV1 and binary), 0x00 for those in between and 0x80 for
      // the last, so the message is marked as compressed once and ended once.
      const unsigned char b0 = static_cast<unsigned char>((last ? 0x80 : 0) | (at == 0 ? 0x42 : 0x00));
      frames += WSFrame(b0, std::string(packed.GetData(), static_cast<size_t>(n)));
    }
    // Keeps the test meaningful: the compressed bytes must really pass 50,000 + 195 + 256 =
    // 50,451. If the fragments packed better than that, the case described above would not be
    // reached.
    ASSERT_GT(packedSize, limit + limit / 256 + 256);  // what the old bound allowed
    // Sent from another thread because more than 50,000 bytes may not fit in the socket buffers,
    // and SendAll would then wait for a reader that has not started yet.
    std::thread peer([&] { EXPECT_TRUE(raw.Send(frames)); });
    CZBString got;
    int type = 0;
    EXPECT_EQ(raw.ws.RecvMessage(got, type, 10000), static_cast<int>(limit)) << raw.ws.GetSentCloseCode();
    peer.join();
    EXPECT_EQ(type, ZB_WS_BINARY);
    EXPECT_TRUE(Str(got) == message);
  }
}

// Compression is optional for both sides: if the host does not ask, or cannot take any offer, the
// upgrade still succeeds, only without the header in the answer.
TEST(WSDeflateRaw, OffHowTheHostLeavesIt) {
  // The host did not ask: the offer goes unanswered, RSV1 stays a fault.
  RawClient plain;
  ASSERT_TRUE(plain.Open("permessage-deflate", false));
  ASSERT_EQ(CZBNetWebSocket::AcceptDeflate(nullptr, nullptr), ZB_E_INVALID_ARG);
  EXPECT_EQ(plain.answer.find("Sec-WebSocket-Extensions"), std::string::npos) << plain.answer;
  EXPECT_FALSE(plain.ws.IsDeflate());
  // Asked, but nothing offered that can be taken.
  RawClient declined;
  ZBWSDeflateOptions options;
  ASSERT_TRUE(declined.Open("permessage-deflate; server_max_window_bits=8", true, &options));
  // ZB_E_NOT_FOUND reports that nothing was agreed; Open has still returned true, so the
  // connection itself is usable.
  EXPECT_EQ(declined.deflateResult, ZB_E_NOT_FOUND);
  // The reason names the parameter that was turned down. Open has run Accept and Attach since
  // then, so their success must not wipe it.
  EXPECT_NE(std::string(ZBErrorReason()).find("server_max_window_bits=8"), std::string::npos)
      << ZBErrorReason();
  EXPECT_EQ(declined.answer.find("Sec-WebSocket-Extensions"), std::string::npos) << declined.answer;
  EXPECT_FALSE(declined.ws.IsDeflate());
  // Wrong sockets and states.
  ZBWSDeflateOptions bad;
  // 8 is the value refused for a side's own window, as in the negotiation tests above.
  bad.localMaxWindowBits = 8;
  IZBHTTPSocket* client = IZBHTTPSocket::CreateObject("ws", true);
  IZBHTTPSocket* tcp = IZBHTTPSocket::CreateObject("http", false);
  // Each call belongs to one role: AcceptDeflate to a server-side WebSocket, OfferDeflate to a
  // client-side one. The wrong role and a plain HTTP socket both give ZB_E_STATE, unlike a null
  // socket, which gives ZB_E_INVALID_ARG.
  EXPECT_EQ(CZBNetWebSocket::AcceptDeflate(client, nullptr), ZB_E_STATE);
  EXPECT_EQ(CZBNetWebSocket::AcceptDeflate(tcp, nullptr), ZB_E_STATE);
  EXPECT_EQ(CZBNetWebSocket::OfferDeflate(tcp, nullptr), ZB_E_STATE);
  EXPECT_EQ(CZBNetWebSocket::OfferDeflate(client, &bad), ZB_E_INVALID_ARG);
  // The refused options just before must leave the socket as it was, so a second offer on it
  // succeeds. Null options stand for the defaults.
  EXPECT_EQ(CZBNetWebSocket::OfferDeflate(client, nullptr), ZB_OK);
  IZBHTTPSocket* server = IZBHTTPSocket::CreateObject("ws", false);
  EXPECT_EQ(CZBNetWebSocket::OfferDeflate(server, nullptr), ZB_E_STATE);
  EXPECT_EQ(CZBNetWebSocket::AcceptDeflate(server, nullptr), ZB_E_STATE);  // no upgrade taken yet
  server->Release();
  client->Release();
  tcp->Release();
}

// ---- Python's websockets as the peer ----

// The sizes of the compressed frames the peer got are its evidence that we
// compressed, and whether the window carried over.
const char kPythonCommon[] = R"(
import asyncio, json, sys, websockets
from websockets.extensions.permessage_deflate import (
    ClientPerMessageDeflateFactory, ServerPerMessageDeflateFactory)
def doc(n):
    viewers = ",".join('{"id":%d,"fps":25.0,"queue":{"dropped":0,"kept":%d},"name":"viewer-%d"}'
                       % (i, i * 7, i) for i in range(40))
    return '{"viewers":[%s],"seq":%d}' % (viewers, n)
def watch(ws):
    sizes = []
    for ext in ws.extensions:
        decode = ext.decode
        def counted(frame, *, max_size=None, decode=decode):
            if frame.rsv1: sizes.append(len(frame.data))
            return decode(frame, max_size=max_size)
        ext.decode = counted
    print("EXT", ws.extensions[0] if ws.extensions else None, flush=True)
    return sizes
)";

// argv: URL, config (takeover, nocontext, windows, none), mode (echo, big N).
const std::string kPythonClient = std::string(kPythonCommon) + R"(
CONFIGS = {
    "takeover": [ClientPerMessageDeflateFactory()],
    "nocontext": [ClientPerMessageDeflateFactory(server_no_context_takeover=True,
                                                 client_no_context_takeover=True)],
    "windows": [ClientPerMessageDeflateFactory(server_max_window_bits=10, client_max_window_bits=11)],
    "none": [],
}
async def main():
    url, config, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    ws = await websockets.connect(url, extensions=CONFIGS[config], compression=None, max_size=None,
                                  ping_interval=None, open_timeout=10, close_timeout=5)
    sizes = watch(ws)
    try:
        if mode == "echo":
            msgs = [doc(1)] * 5 + [doc(2), "", bytes(range(256)) * 1024, ["frag-", "ment \u00e9"]]
            for m in msgs:
                await ws.send(m)
                want = "".join(m) if isinstance(m, list) else m
                if await asyncio.wait_for(ws.recv(), 20) != want:
                    print("MISMATCH", len(want), flush=True); sys.exit(1)
            await asyncio.wait_for(await ws.ping(b"still there"), 10)
            print("ECHO OK", flush=True)
            await ws.close(1000, "done")
        elif mode == "big":
            await ws.send(b"a" * int(sys.argv[4]))
            await asyncio.wait_for(ws.recv(), 20)
    except websockets.exceptions.ConnectionClosed:
        pass
    print("SIZES", " ".join(map(str, sizes)), flush=True)
    print("CLOSED", ws.close_code, flush=True)
asyncio.run(main())
)";

// argv: config (takeover, nocontext, none). Serves on 127.0.0.1, prints the
// port, echoes; after each connection prints what it saw. Ends with stdin.
const std::string kPythonServer = std::string(kPythonCommon) + R"(
CONFIGS = {
    "takeover": [ServerPerMessageDeflateFactory()],
    "nocontext": [ServerPerMessageDeflateFactory(server_no_context_takeover=True,
                                                 client_no_context_takeover=True)],
    "none": [],
}
async def handler(ws, path=None):
    sizes = watch(ws)
    try:
        async for m in ws:
            await ws.send(m)
    except websockets.exceptions.ConnectionClosed:
        pass
    print("SIZES", " ".join(map(str, sizes)), flush=True)
    print("SERVERGOT", ws.close_code, flush=True)
async def main():
    server = await websockets.serve(handler, "127.0.0.1", 0, extensions=CONFIGS[sys.argv[1]],
                                    compression=None, max_size=None, ping_interval=None)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()
asyncio.run(main())
)";

// Reads the numbers after the first SIZES, whose five letters are skipped, up to the end of that
// line: "SIZES 310 9 9" gives 310, 9 and 9. A missing line and a line without numbers both give an
// empty list.
std::vector<size_t> SizesOf(const std::string& output) {
  std::vector<size_t> sizes;
  size_t at = output.find("SIZES");
  if (at == std::string::npos) return sizes;
  std::istringstream line(output.substr(at + 5, output.find('\n', at) - at - 5));
  for (size_t n; line >> n;) sizes.push_back(n);
  return sizes;
}

// Five copies of one document went first: with the window carried over the
// copies after the first are a few bytes; without, each is as large.
void ExpectTakeover(const std::vector<size_t>& sizes, bool takeover, const std::string& output) {
  // The loop reads the first five entries, so fewer must stop here. In a helper an ASSERT leaves
  // only the helper; the calling test records the failure and goes on.
  ASSERT_GE(sizes.size(), 5u) << output;
  for (size_t i = 1; i < 5; ++i) {
    // The factor of ten is put on the small size so that no integer division rounds the bound: a
    // first size of 310 allows up to 30 for the copies.
    if (takeover)
      EXPECT_LT(sizes[i] * 10, sizes[0]) << output;
    else
      EXPECT_EQ(sizes[i], sizes[0]) << output;
  }
}

std::string Url(unsigned short port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/stats";
}

// Our server side of one connection from the Python client, deflate asked
// with options, echoing until the client closes.
void ServeOnce(LoopbackServer& server, const ZBWSDeflateOptions* options, bool expectDeflate,
               CZBNetWebSocket& ws) {
  // The wrapper comes from the caller, which can set a limit on it before and read its close codes
  // afterwards. Here the order is again to take the upgrade, agree on deflate, send the 101 and
  // only then attach.
  IWEBSocket* socket = TakeUpgrade(server);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(CZBNetWebSocket::AcceptDeflate(socket, options), expectDeflate ? ZB_OK : ZB_E_NOT_FOUND);
  EXPECT_GT(socket->Accept(200, nullptr, nullptr, 2000), 0);
  EXPECT_EQ(ws.Attach(socket), ZB_OK);
  // The wrapper holds the socket from here on, so the loop below no longer needs this reference.
  socket->Release();
  EXPECT_EQ(ws.IsDeflate(), expectDeflate);
  CZBString message;
  int type = 0;
  // The short receive timeout lets the loop look at this deadline, so a client that never closes
  // fails the test instead of hanging it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    int r = ws.RecvMessage(message, type, 200);
    if (r == ZB_E_TIMEOUT) continue;
    // Every other negative result ends the serving without a failure: the client's normal close,
    // but also our own close of a message that is too big. Callers tell them apart by the close
    // codes. A result of 0 is an empty message and is echoed like the others.
    if (r < 0) return;
    // Echoes with the received type, so text stays text and binary stays binary. The send must
    // report the same length as the receive, even if both went compressed.
    ASSERT_EQ(ws.SendMessage(type, message.GetData(), static_cast<unsigned int>(message.GetLength()), 5000),
              r);
  }
  ADD_FAILURE() << "the client did not close";
}

// The ext column is matched against how Python prints its agreed extension, where remote is our
// server and local is the Python client. This checks the negotiation as the other implementation
// understood it, while the frame sizes check that our compressor keeps to it.
TEST(WSDeflatePython, ServerSideWithAndWithoutContextTakeover) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  struct Row {
    const char* config;
    bool ourNoContext;  // the host asks for its own window to be dropped
    bool deflate;
    int takeover;  // of our side, seen in the sizes Python got; -1: not told
    const char* ext;
  } rows[] = {
      {"takeover", false, true, 1, "remote_no_context_takeover=False"},
      {"nocontext", false, true, 0, "remote_no_context_takeover=True"},
      {"takeover", true, true, 0, "remote_no_context_takeover=True"},
      // A 1 KiB window holds less than one document.
      {"windows", false, true, -1, "remote_max_window_bits=10, local_max_window_bits=11"},
      {"none", false, false, 0, "EXT None"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.config) + (row.ourNoContext ? ", host drops its window" : ""));
    // Created before the Python process, because the process gets the port in its URL and may
    // connect as soon as it runs.
    LoopbackServer server;
    ChildProcess python;
    ASSERT_TRUE(python.Start({kPython, "-c", kPythonClient, Url(server.Port()), row.config, "echo"}));
    ZBWSDeflateOptions options;
    // With this set, even a client that allows the takeover must be told that our window is reset;
    // the third row expects that.
    options.localNoContextTakeover = row.ourNoContext;
    CZBNetWebSocket ws;
    ServeOnce(server, &options, row.deflate, ws);
    EXPECT_EQ(python.Wait(20000), 0) << python.Output();
    EXPECT_NE(python.Output().find("ECHO OK"), std::string::npos) << python.Output();
    EXPECT_NE(python.Output().find(row.ext), std::string::npos) << python.Output();
    EXPECT_NE(python.Output().find("CLOSED 1000"), std::string::npos) << python.Output();
    EXPECT_EQ(ws.GetPeerCloseCode(), 1000);
    // The nine frames are the five copies, the second document, the empty message, the 262,144
    // binary bytes and the fragmented text. Python sends the last in two pieces, but it is
    // received whole and echoed as one message.
    if (row.deflate) {
      // Every data message we sent came compressed (the empty one too).
      ASSERT_EQ(SizesOf(python.Output()).size(), 9u) << python.Output();
      if (row.takeover >= 0) ExpectTakeover(SizesOf(python.Output()), row.takeover == 1, python.Output());
    } else {
      EXPECT_TRUE(SizesOf(python.Output()).empty()) << python.Output();
    }
  }
}

// The same limit as in the raw test above, but now the other library has to understand our close:
// both sides must end with 1009, and Python with a normal exit.
TEST(WSDeflatePython, ServerSideClosesAMessageThatInflatesPastTheLimit) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  LoopbackServer server;
  ChildProcess python;
  // 8 MiB of one byte: some kilobytes on the wire, over the 1 MiB limit.
  ASSERT_TRUE(python.Start(
      {kPython, "-c", kPythonClient, Url(server.Port()), "takeover", "big", std::to_string(8 << 20)}));
  CZBNetWebSocket ws;
  // Set before the wrapper has a socket, so the limit has to survive the Attach inside ServeOnce.
  ASSERT_EQ(ws.SetMaxMessage(1u << 20), ZB_OK);
  ServeOnce(server, nullptr, true, ws);
  EXPECT_EQ(ws.GetSentCloseCode(), ZB_WS_CLOSE_TOO_BIG);
  EXPECT_TRUE(ws.IsClosed());
  EXPECT_EQ(python.Wait(20000), 0) << python.Output();
  EXPECT_NE(python.Output().find("CLOSED 1009"), std::string::npos) << python.Output();
}

// The roles are turned round: remote in Python's text is now our client, so Options(11, 10, ...)
// must appear there as remote 11 and local 10.
TEST(WSDeflatePython, ClientSideAgainstPythonServers) {
  SKIP_WITHOUT_PYTHON_WEBSOCKETS();
  struct Row {
    const char* config;
    ZBWSDeflateOptions options;
    bool deflate;
    bool takeover;  // of our side
    const char* ext;
  } rows[] = {
      {"takeover", Options(), true, true, "remote_no_context_takeover=False"},
      {"nocontext", Options(), true, false, "remote_no_context_takeover=True"},
      {"takeover", Options(11, 10, true, true), true, false,
       "PerMessageDeflate(remote_no_context_takeover=True, local_no_context_takeover=True, "
       "remote_max_window_bits=11, local_max_window_bits=10)"},
      {"none", Options(), false, false, "EXT None"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    ChildProcess python;
    ASSERT_TRUE(python.Start({kPython, "-c", kPythonServer, row.config}));
    // The port is printed only once the server listens, so waiting for this line also makes sure
    // that the connection below can succeed. Text that is no number gives 0 and stops at the next
    // line.
    int port = std::atoi(python.WaitLine("PORT ", 15000).c_str());
    ASSERT_GT(port, 0) << python.Output();
    IZBHTTPSocket* socket = IZBHTTPSocket::CreateObject("ws", true);
    // Must come before Connect, since the offer travels in the upgrade request that Connect sends.
    ASSERT_EQ(CZBNetWebSocket::OfferDeflate(socket, &row.options), ZB_OK);
    ASSERT_EQ(socket->Connect(Url(static_cast<unsigned short>(port)).c_str(), nullptr, nullptr, 10000),
              ZB_OK);
    CZBNetWebSocket ws;
    ASSERT_EQ(ws.Attach(socket), ZB_OK);
    socket->Release();
    EXPECT_EQ(ws.IsDeflate(), row.deflate);
    CZBString message;
    int type = 0;
    // The five equal documents have to go first, because ExpectTakeover compares the first five
    // sizes. The 300,000 bytes that follow go uncompressed in the last row, where they need the
    // eight-byte length form if sent as one frame.
    std::vector<std::string> sent(5, Doc(1));
    sent.push_back(std::string(300000, 'q'));
    for (const std::string& m : sent) {
      ASSERT_EQ(ws.SendText(m.data(), static_cast<unsigned int>(m.size()), 5000), static_cast<int>(m.size()));
      // Each echo is awaited before the next message goes out, so neither side can block on a full
      // buffer while both are sending.
      ASSERT_EQ(ws.RecvMessage(message, type, 10000), static_cast<int>(m.size())) << python.Output();
      EXPECT_TRUE(Str(message) == m);
    }
    // Fragments and a ping, then the close.
    ASSERT_EQ(ws.SendFragment(ZB_WS_TEXT, "frag", 4, false, 1000), 4);
    ASSERT_EQ(ws.SendFragment(ZB_WS_TEXT, "ment", 4, true, 1000), 4);
    ASSERT_EQ(ws.RecvMessage(message, type, 10000), 8);
    EXPECT_EQ(Str(message), "fragment");
    // Sent after the data and before the close; the Python side counts only frames with RSV1, so a
    // ping does not appear among the sizes.
    ASSERT_EQ(ws.SendPing("p", 1, 1000), 1);
    EXPECT_EQ(ws.Close(ZB_WS_CLOSE_NORMAL, nullptr, 10000), ZB_OK);
    // The script prints SIZES before SERVERGOT, so once this line is there the sizes read below
    // are complete.
    ASSERT_TRUE(python.WaitOutput("SERVERGOT 1000", 10000)) << python.Output();
    EXPECT_NE(python.Output().find(row.ext), std::string::npos) << python.Output();
    if (row.deflate)
      ExpectTakeover(SizesOf(python.Output()), row.takeover, python.Output());
    else
      EXPECT_TRUE(SizesOf(python.Output()).empty()) << python.Output();
    // The script serves until its standard input ends, so this has to come before waiting for the
    // exit.
    python.CloseInput();
    EXPECT_EQ(python.Wait(10000), 0) << python.Output();
  }
}

// The server plays its part correctly except for the extension, so the refusal can have no other
// cause.
TEST(WSDeflateRaw, ClientRefusesAnAnswerItDidNotOffer) {
  // A raw server answers permessage-deflate to a client that offered none.
  LoopbackServer server;
  IZBHTTPSocket* socket = IZBHTTPSocket::CreateObject("ws", true);
  // A timeout of 0 starts the connection and returns, which lets this one thread go on and act as
  // the server.
  int r = socket->Connect(Url(server.Port()).c_str(), nullptr, nullptr, 0);
  ASSERT_TRUE(r == ZB_OK || r == ZB_E_PENDING);
  ScopedFd peer(server.Accept(5000));
  ASSERT_TRUE(peer.IsValid());
  // ZB_OK here cannot mean that the upgrade is done, as the server has not answered yet; the
  // verdict comes from the second WaitConnect.
  ASSERT_EQ(socket->WaitConnect(0), ZB_OK);
  std::string request = LoopbackServer::RecvUntil(peer.Get(), "\r\n\r\n");
  EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos);
  // 19 is the length of "Sec-WebSocket-Key: ", so the position is the first character of the key,
  // which then runs to the end of its line.
  size_t at = request.find("Sec-WebSocket-Key: ") + 19;
  CZBString accept;
  // The accept value must be the right one for this key, or the client would refuse the answer for
  // that instead of for the extension.
  ASSERT_EQ(IWEBSocket::MakeAcceptValue(request.substr(at, request.find("\r\n", at) - at).c_str(), accept),
            ZB_OK);
  ASSERT_TRUE(LoopbackServer::SendAll(peer.Get(), std::string("HTTP/1.1 101 Switching Protocols\r\n") +
                                                      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                      "Sec-WebSocket-Extensions: permessage-deflate\r\n"
                                                      "Sec-WebSocket-Accept: " +
                                                      accept.GetData() + "\r\n\r\n"));
  EXPECT_EQ(socket->WaitConnect(5000), ZB_E_FAILED);
  EXPECT_FALSE(socket->IsConnect());
  // The reason has to name the extension, which shows that the answer failed on this check and not
  // on another header.
  EXPECT_NE(std::string(ZBErrorReason()).find("permessage-deflate"), std::string::npos) << ZBErrorReason();
  socket->Release();
}

}  // namespace
