// INETWSDeflate: permessage-deflate for WebSocket messages. The negotiation
// is pure functions of header texts (the server's answer to a client's
// offer, the agreement that an offer and an answer make); an object holds
// one connection's compressor and decompressor (zlib raw deflate streams,
// owned) under an agreement. One thread at a time per object; the statics
// are thread-safe.
#pragma once

#include <cstddef>

#include "CZBNetWebSocket.h"
#include "REZevu/ZBString.h"

// What an offer and its answer agreed: per direction, whether the sender
// starts every message with an empty window and the largest window it uses.
struct INETWSDeflateParams {
  bool serverNoContext = false;
  bool clientNoContext = false;
  int serverMaxBits = 15;
  int clientMaxBits = 15;
  // The client's window as the answer bounds it (15 when the answer leaves it
  // out). The server inflates with this one: the offer's own value is only
  // the client's promise, and a wider inflater reads any smaller window.
  int clientAnsweredBits = 15;
};

class INETWSDeflate {
 public:
  // The extension's name in Sec-WebSocket-Extensions.
  static const char kName[];

  // Whether options are in range (window bits 9..15 for this side, 8..15 for
  // the peer).
  static bool IsValid(const ZBWSDeflateOptions& options);
  // Client: the offer for options, appended to offer. 0; ZB_E_INVALID_ARG.
  static int MakeOffer(const ZBWSDeflateOptions& options, CZBString& offer);
  // Server: answers the first permessage-deflate offer in offers (the
  // client's Sec-WebSocket-Extensions value) that is well formed and that
  // this side can honour under options; the answer is appended to answer.
  // 0; ZB_E_NOT_FOUND none can be taken; ZB_E_INVALID_ARG bad options.
  static int Answer(const char* offers, const ZBWSDeflateOptions& options, CZBString& answer);
  // Either side: what answer (one element) agrees with offers, checked as a
  // client checks a server's answer. 0; ZB_E_BAD_DATA the answer is not a
  // well formed permessage-deflate answer to any of the offers.
  static int Agree(const char* offers, const char* answer, INETWSDeflateParams& agreed);

  INETWSDeflate();
  ~INETWSDeflate();
  INETWSDeflate(const INETWSDeflate&) = delete;
  INETWSDeflate& operator=(const INETWSDeflate&) = delete;

  // Opens both streams for the given side. 0; ZB_E_FAILED no memory.
  int Start(const INETWSDeflateParams& agreed, bool server);
  // Compresses one fragment of a message into out (its old content is
  // dropped); the last one ends the message: its 0x00 0x00 0xff 0xff tail
  // is removed, and without context takeover the window starts empty again.
  // The bytes of out to send (>= 0: the first ones of out, the tail left out);
  // ZB_E_FAILED no memory or a stream error (the stream is then unusable).
  int Compress(const char* data, size_t length, bool last, CZBString& out);
  // Decompresses one whole message (its tail added back) into out (its old
  // content dropped), at most max bytes. 0; ZB_E_NO_ROOM more than max;
  // ZB_E_BAD_DATA not a valid stream; ZB_E_FAILED no memory.
  int Decompress(const char* data, size_t length, size_t max, CZBString& out);

 private:
  struct Streams;
  Streams* m_z;  // owned; null until Start
  bool m_sendReset;
  bool m_recvReset;
};
