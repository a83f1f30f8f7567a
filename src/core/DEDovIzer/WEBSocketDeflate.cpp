#include "WEBSocketDeflate.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "REZevu/ZBMemory.h"

namespace {

// Every compressed message ends with this empty stored block; the sender
// drops it and the receiver adds it back.
const unsigned char kTail[4] = {0x00, 0x00, 0xff, 0xff};
// Output room made per inflate call.
const size_t kInflateRoom = 65536;
// zlib deflates no raw stream with a 256-byte window.
const int kMinDeflateBits = 9;

// One element of a Sec-WebSocket-Extensions list, as read.
struct Element {
  bool deflate = false;  // named permessage-deflate
  bool valid = true;     // every parameter known, once, with a good value
  bool serverNoContext = false;
  bool clientNoContext = false;
  int serverBits = 0;  // 0 absent
  int clientBits = 0;  // 0 absent, -1 present without a value (offers only)
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

void Trim(const char*& b, const char*& e) {
  while (b < e && IsSpace(*b)) ++b;
  while (e > b && IsSpace(e[-1])) --e;
}

// The end of the piece at p: the first sep outside a quoted string, or end.
const char* PieceEnd(const char* p, const char* end, char sep) {
  bool quoted = false;
  for (; p < end; ++p) {
    if (quoted && *p == '\\' && p + 1 < end) {
      ++p;
    } else if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && *p == sep) {
      break;
    }
  }
  return p;
}

// Case-insensitive match of [b, e) against a lower-case literal.
bool Is(const char* b, const char* e, const char* literal) {
  size_t n = std::strlen(literal);
  if (static_cast<size_t>(e - b) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = b[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != literal[i]) return false;
  }
  return true;
}

// A window size: 8 to 15 in decimal without leading zeros, quoted or not.
bool ParseBits(const char* b, const char* e, int& bits) {
  if (e - b >= 2 && *b == '"' && e[-1] == '"') {
    ++b;
    --e;
  }
  if (b == e || e - b > 2 || *b == '0') return false;
  int v = 0;
  for (const char* p = b; p < e; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v < 8 || v > 15) return false;
  bits = v;
  return true;
}

// Reads one parameter into element; false when it makes the element invalid.
bool ReadParam(const char* b, const char* e, bool offer, Element& element) {
  const char* eq = PieceEnd(b, e, '=');
  const char* nb = b;
  const char* ne = eq;
  Trim(nb, ne);
  bool hasValue = eq < e;
  const char* vb = hasValue ? eq + 1 : e;
  const char* ve = e;
  Trim(vb, ve);
  if (Is(nb, ne, "server_no_context_takeover")) {
    if (element.serverNoContext || hasValue) return false;
    element.serverNoContext = true;
    return true;
  }
  if (Is(nb, ne, "client_no_context_takeover")) {
    if (element.clientNoContext || hasValue) return false;
    element.clientNoContext = true;
    return true;
  }
  if (Is(nb, ne, "server_max_window_bits")) {
    return element.serverBits == 0 && hasValue && ParseBits(vb, ve, element.serverBits);
  }
  if (Is(nb, ne, "client_max_window_bits")) {
    if (element.clientBits != 0) return false;
    // Without a value it says only that the client can take a limit.
    if (!hasValue) {
      element.clientBits = -1;
      return offer;
    }
    return ParseBits(vb, ve, element.clientBits);
  }
  return false;
}

Element ReadElement(const char* b, const char* e, bool offer) {
  Element element;
  const char* p = PieceEnd(b, e, ';');
  const char* nb = b;
  const char* ne = p;
  Trim(nb, ne);
  element.deflate = Is(nb, ne, INETWSDeflate::kName);
  if (!element.deflate) return element;
  while (p < e && element.valid) {
    const char* q = PieceEnd(p + 1, e, ';');
    element.valid = ReadParam(p + 1, q, offer, element);
    p = q;
  }
  return element;
}

// Calls visit(element) for each non-empty element of a list until it
// returns true; whether one did.
template <typename Visit>
bool EachElement(const char* text, bool offer, Visit visit) {
  if (!text) return false;
  const char* end = text + std::strlen(text);
  for (const char* p = text; p <= end;) {
    const char* q = PieceEnd(p, end, ',');
    const char* b = p;
    const char* e = q;
    Trim(b, e);
    if (b < e && visit(ReadElement(b, e, offer))) return true;
    p = q + 1;
  }
  return false;
}

int BitsOr15(int bits) {
  return bits > 0 ? bits : 15;
}

}  // namespace

const char INETWSDeflate::kName[] = "permessage-deflate";

struct INETWSDeflate::Streams {
  z_stream send;
  z_stream recv;
  bool sendOpen = false;
  bool recvOpen = false;
};

// ---- Negotiation ----

bool INETWSDeflate::IsValid(const ZBWSDeflateOptions& options) {
  return options.localMaxWindowBits >= kMinDeflateBits && options.localMaxWindowBits <= 15 &&
         options.peerMaxWindowBits >= 8 && options.peerMaxWindowBits <= 15;
}

int INETWSDeflate::MakeOffer(const ZBWSDeflateOptions& options, CZBString& offer) {
  if (!IsValid(options)) return ZB_E_INVALID_ARG;
  offer.AppendSTR(kName);
  if (options.peerNoContextTakeover) offer.AppendSTR("; server_no_context_takeover");
  if (options.localNoContextTakeover) offer.AppendSTR("; client_no_context_takeover");
  if (options.peerMaxWindowBits < 15) offer.Append("; server_max_window_bits=%d", options.peerMaxWindowBits);
  // The server may limit our window; a value says we use no more anyway.
  if (options.localMaxWindowBits < 15)
    offer.Append("; client_max_window_bits=%d", options.localMaxWindowBits);
  else
    offer.AppendSTR("; client_max_window_bits");
  return ZB_OK;
}

int INETWSDeflate::Answer(const char* offers, const ZBWSDeflateOptions& options, CZBString& answer) {
  if (!IsValid(options)) return ZB_E_INVALID_ARG;
  bool found = EachElement(offers, true, [&](const Element& o) {
    // A 256-byte window for our side cannot be honoured with zlib: that
    // offer is declined and the next one tried.
    if (!o.deflate || !o.valid || o.serverBits == 8) return false;
    int serverBits = options.localMaxWindowBits;
    if (o.serverBits && o.serverBits < serverBits) serverBits = o.serverBits;
    int clientBits = 0;
    if (o.clientBits && options.peerMaxWindowBits < BitsOr15(o.clientBits))
      clientBits = options.peerMaxWindowBits;
    answer.AppendSTR(kName);
    if (o.serverNoContext || options.localNoContextTakeover) answer.AppendSTR("; server_no_context_takeover");
    if (o.clientNoContext || options.peerNoContextTakeover) answer.AppendSTR("; client_no_context_takeover");
    if (o.serverBits || serverBits < 15) answer.Append("; server_max_window_bits=%d", serverBits);
    if (clientBits) answer.Append("; client_max_window_bits=%d", clientBits);
    return true;
  });
  return found ? ZB_OK : ZB_E_NOT_FOUND;
}

int INETWSDeflate::Agree(const char* offers, const char* answer, INETWSDeflateParams& agreed) {
  Element a;
  int elements = 0;
  EachElement(answer, false, [&](const Element& e) {
    a = e;
    ++elements;
    return false;
  });
  if (elements != 1 || !a.deflate || !a.valid) return ZB_E_BAD_DATA;
  bool found = EachElement(offers, true, [&](const Element& o) {
    if (!o.deflate || !o.valid) return false;
    // What the client asked of the server must be granted; the server may
    // limit the client only where the client allowed it.
    if (o.serverNoContext && !a.serverNoContext) return false;
    if (o.serverBits && (!a.serverBits || a.serverBits > o.serverBits)) return false;
    if (a.clientBits && (!o.clientBits || a.clientBits > BitsOr15(o.clientBits))) return false;
    agreed.serverNoContext = a.serverNoContext;
    agreed.clientNoContext = a.clientNoContext || o.clientNoContext;
    agreed.serverMaxBits = BitsOr15(a.serverBits);
    int clientBits = BitsOr15(a.clientBits);
    agreed.clientMaxBits = clientBits < BitsOr15(o.clientBits) ? clientBits : BitsOr15(o.clientBits);
    agreed.clientAnsweredBits = clientBits;
    return true;
  });
  return found ? ZB_OK : ZB_E_BAD_DATA;
}

// ---- Streams ----

INETWSDeflate::INETWSDeflate() : m_z(nullptr), m_sendReset(false), m_recvReset(false) {}

INETWSDeflate::~INETWSDeflate() {
  if (!m_z) return;
  if (m_z->sendOpen) deflateEnd(&m_z->send);
  if (m_z->recvOpen) inflateEnd(&m_z->recv);
  delete m_z;
}

int INETWSDeflate::Start(const INETWSDeflateParams& agreed, bool server) {
  if (m_z) return ZB_E_STATE;
  m_z = ZBNew<Streams>();
  if (!m_z) return ZB_E_FAILED;
  std::memset(&m_z->send, 0, sizeof m_z->send);
  std::memset(&m_z->recv, 0, sizeof m_z->recv);
  int sendBits = server ? agreed.serverMaxBits : agreed.clientMaxBits;
  int recvBits = server ? agreed.clientAnsweredBits : agreed.serverMaxBits;
  m_sendReset = server ? agreed.serverNoContext : agreed.clientNoContext;
  m_recvReset = server ? agreed.clientNoContext : agreed.serverNoContext;
  // Under a 256-byte limit only literals go out: they refer to no earlier
  // byte, so they fit any window, and zlib's smallest one can carry them.
  int strategy = sendBits < kMinDeflateBits ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  if (sendBits < kMinDeflateBits) sendBits = kMinDeflateBits;
  if (deflateInit2(&m_z->send, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -sendBits, 8, strategy) != Z_OK)
    return ZB_E_FAILED;
  m_z->sendOpen = true;
  if (inflateInit2(&m_z->recv, -recvBits) != Z_OK) return ZB_E_FAILED;
  m_z->recvOpen = true;
  return ZB_OK;
}

int INETWSDeflate::Compress(const char* data, size_t length, bool last, CZBString& out) {
  out.Empty();
  if (!m_z || !m_z->sendOpen || length > UINT_MAX) return ZB_E_FAILED;
  z_stream& z = m_z->send;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(length);
  size_t room = length + 64;
  // The input first, then a sync flush that ends the fragment on a byte
  // boundary with an empty stored block. The flush follows a call without
  // one even when there is no input, so zlib writes it every time: a
  // receiver that adds the block's tail back always completes a block.
  for (int flush : {Z_NO_FLUSH, Z_SYNC_FLUSH}) {
    for (;;) {
      char* tail = out.AllocBuffer(room);
      if (!tail) return ZB_E_FAILED;
      z.next_out = reinterpret_cast<Bytef*>(tail);
      z.avail_out = static_cast<uInt>(room);
      int r = deflate(&z, flush);
      out.Add(room - z.avail_out);
      if (r != Z_OK && r != Z_BUF_ERROR) return ZB_E_FAILED;
      if (flush == Z_NO_FLUSH ? z.avail_in == 0 : z.avail_out != 0) break;
      room = kInflateRoom;
    }
  }
  size_t n = out.GetLength();
  if (!last) return static_cast<int>(n > INT_MAX ? INT_MAX : n);
  if (n >= sizeof kTail && std::memcmp(out.GetData() + n - sizeof kTail, kTail, sizeof kTail) == 0)
    n -= sizeof kTail;
  if (m_sendReset && deflateReset(&z) != Z_OK) return ZB_E_FAILED;
  return static_cast<int>(n);
}

int INETWSDeflate::Decompress(const char* data, size_t length, size_t max, CZBString& out) {
  out.Empty();
  if (!m_z || !m_z->recvOpen || length > UINT_MAX) return ZB_E_FAILED;
  z_stream& z = m_z->recv;
  for (int part = 0; part < 2; ++part) {
    z.next_in = part ? const_cast<Bytef*>(kTail) : reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = part ? static_cast<uInt>(sizeof kTail) : static_cast<uInt>(length);
    for (;;) {
      // One byte past the limit is enough to know it was passed.
      size_t room = max + 1 - out.GetLength();
      if (room > kInflateRoom) room = kInflateRoom;
      char* tail = out.AllocBuffer(room);
      if (!tail) return ZB_E_FAILED;
      z.next_out = reinterpret_cast<Bytef*>(tail);
      z.avail_out = static_cast<uInt>(room);
      int r = inflate(&z, Z_SYNC_FLUSH);
      out.Add(room - z.avail_out);
      if (out.GetLength() > max) return ZB_E_NO_ROOM;
      if (r == Z_MEM_ERROR) return ZB_E_FAILED;
      if (r == Z_STREAM_END) {
        // A final block ends the peer's stream; what follows starts anew.
        if (inflateReset(&z) != Z_OK) return ZB_E_FAILED;
        if (z.avail_in == 0) break;
        continue;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) return ZB_E_BAD_DATA;
      if (z.avail_out != 0 && (z.avail_in == 0 || r == Z_BUF_ERROR)) break;
    }
  }
  if (m_recvReset && inflateReset(&z) != Z_OK) return ZB_E_FAILED;
  return ZB_OK;
}
