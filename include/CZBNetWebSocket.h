// CZBNetWebSocket: WebSocket messages (text, binary, ping/pong, the closing
// handshake) over a connected WebSocket, on either side: the IZBHTTPSocket a
// host got in OnWEBSRequest and answered with Accept(200, ...), or one made
// with IZBHTTPSocket::CreateObject("ws", true) and connected. It reads and
// writes through the socket's byte slots, so it works over "ws" and "wss".
// One thread at a time per object (any thread; the object keeps no thread).
// Inside OnWEBSRequest only Attach and calls with timeout 0 belong: that
// thread serves every session of the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DEDovIzerDefine.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBString.h"

class IZBHTTPSocket;
class INETWSFrameReader;
class INETWSDeflate;

// <windows.h> turns SendMessage into SendMessageA or SendMessageW. The method
// keeps its own name here whatever the host included first, and both mapped
// names forward to it, so a call compiles and links either way.
#ifdef _WIN32
#pragma push_macro("SendMessage")
#undef SendMessage
#endif

// Message types, as the frame opcodes that carry them.
enum ZBWSMessageType : int { ZB_WS_TEXT = 1, ZB_WS_BINARY = 2 };

// Close codes that this class sends, reads or reports.
enum ZBWSCloseCode : int {
  ZB_WS_CLOSE_NORMAL = 1000,
  ZB_WS_CLOSE_GOING_AWAY = 1001,
  ZB_WS_CLOSE_PROTOCOL = 1002,  // sent for a frame that breaks the protocol
  ZB_WS_CLOSE_UNSUPPORTED = 1003,
  ZB_WS_CLOSE_NO_STATUS = 1005,  // a close frame without a code; never on the wire
  ZB_WS_CLOSE_ABNORMAL = 1006,   // the connection ended without a close frame
  ZB_WS_CLOSE_BAD_DATA = 1007,   // sent for text that is not UTF-8
  ZB_WS_CLOSE_POLICY = 1008,
  ZB_WS_CLOSE_TOO_BIG = 1009,  // sent for a message over the size limit
  ZB_WS_CLOSE_EXTENSION = 1010,
  ZB_WS_CLOSE_INTERNAL = 1011  // sent when memory for a message runs out
};

// The default limit of a received message: 16 MiB.
const size_t ZB_WS_MAX_MESSAGE = 16u << 20;

// permessage-deflate (compressed messages) as a host asks for it with
// CZBNetWebSocket::AcceptDeflate or OfferDeflate; the defaults take what
// the peer offers. "Local" is this side's compressor, "peer" the other's.
struct ZBWSDeflateOptions {
  // This side's window: 2^bits bytes, 9..15 (zlib deflates with no less).
  int localMaxWindowBits = 15;
  // The window asked of the peer, 8..15; 15 asks no limit.
  int peerMaxWindowBits = 15;
  // This side compresses each message on its own: no window is kept between
  // messages (less memory per connection, less compression of small ones).
  bool localNoContextTakeover = false;
  // Ask the peer to do the same.
  bool peerNoContextTakeover = false;
};

class DEDOVIZER_API CZBNetWebSocket : public CZBObject {
 public:
  CZBNetWebSocket();
  // Releases the socket reference without a closing handshake; call Close
  // first to end the connection cleanly.
  ~CZBNetWebSocket() override;
  CZBNetWebSocket(const CZBNetWebSocket&) = delete;
  CZBNetWebSocket& operator=(const CZBNetWebSocket&) = delete;

  // Starts the message layer on socket, taking one reference of its own (the
  // caller keeps its own). The side follows socket->IsClient(): a client
  // masks what it sends and refuses masked frames, a server the reverse.
  // State: no socket attached, or the previous connection closed. ZB_OK;
  // ZB_E_INVALID_ARG null socket; ZB_E_STATE a connection is attached and
  // not closed, or socket is not connected (handshake unfinished);
  // ZB_E_FAILED no memory.
  // A socket whose handshake agreed permessage-deflate (see AcceptDeflate,
  // OfferDeflate) sends its messages compressed and inflates what arrives;
  // ZB_E_BAD_DATA when the agreement cannot be read (nothing attached).
  int Attach(IZBHTTPSocket* socket);

  // Server side, on the socket of OnWEBSRequest before its Accept(200, ...)
  // (on that thread): answers the client's permessage-deflate offer under
  // options (null: the defaults) so that the 101 answer carries the
  // extension, and a CZBNetWebSocket attached to the socket then compresses.
  // An offer this side cannot honour (bad or unknown parameters, a server
  // window under 9 bits) is declined. ZB_OK agreed; ZB_E_NOT_FOUND no
  // offer could be taken (the connection goes on uncompressed);
  // ZB_E_INVALID_ARG null socket or options out of range; ZB_E_STATE not a
  // server WebSocket waiting for its Accept; ZB_E_FAILED no memory.
  static int AcceptDeflate(IZBHTTPSocket* socket, const ZBWSDeflateOptions* options);
  // Client side, on a socket from CreateObject("ws", true) before Connect:
  // offers permessage-deflate under options (null: the defaults). A server
  // may decline (messages then go uncompressed); an answer that breaks the
  // offer fails the handshake (Connect/WaitConnect ZB_E_FAILED, with the
  // reason). ZB_OK; ZB_E_INVALID_ARG null socket or options out of range;
  // ZB_E_STATE not a client WebSocket or already connecting.
  static int OfferDeflate(IZBHTTPSocket* socket, const ZBWSDeflateOptions* options);
  // True while attached to a connection that agreed permessage-deflate.
  bool IsDeflate() const { return m_deflate != nullptr; }

  // Sends one whole message of type ZB_WS_TEXT or ZB_WS_BINARY; data is
  // copied. State: attached, open, no fragmented message being sent.
  // Returns length once the message is taken: written, or its unwritten
  // rest kept to go out first on the next call (see Flush, GetPending).
  // ZB_E_TIMEOUT: output of an earlier call did not drain within timeout ms
  // (0: what fits now) and this message was not taken; ZB_E_INVALID_ARG bad
  // type, null data with a length, text that is not UTF-8, length over
  // INT_MAX; ZB_E_STATE not open or a fragmented message is open;
  // ZB_E_FAILED no memory or no random mask; the transport's ZB_E_WRITE /
  // ZB_E_READ when it failed (the connection is then closed).
  int SendMessage(int type, const char* data, unsigned int length, unsigned int timeout);
#ifdef _WIN32
  int SendMessageA(int type, const char* data, unsigned int length, unsigned int timeout) {
    return SendMessage(type, data, length, timeout);
  }
  int SendMessageW(int type, const char* data, unsigned int length, unsigned int timeout) {
    return SendMessage(type, data, length, timeout);
  }
#endif
  int SendText(const char* text, unsigned int length, unsigned int timeout) {
    return SendMessage(ZB_WS_TEXT, text, length, timeout);
  }
  int SendBinary(const char* data, unsigned int length, unsigned int timeout) {
    return SendMessage(ZB_WS_BINARY, data, length, timeout);
  }
  // Sends one fragment of a message; the first fragment's type names the
  // message, later ones must repeat it, last ends it. Text is checked as
  // UTF-8 across fragments (a character may span two); the last fragment
  // must end on a whole character. Results as SendMessage; ZB_E_INVALID_ARG
  // also for a type that differs from the open message's.
  int SendFragment(int type, const char* data, unsigned int length, bool last, unsigned int timeout);
  // Sends a ping with up to 125 bytes of data; its pong is counted by
  // GetPongCount when a later receive reads it. Results as SendMessage
  // (ZB_E_INVALID_ARG over 125 bytes); allowed between fragments.
  int SendPing(const char* data, unsigned int length, unsigned int timeout);
  // Writes output still pending from earlier calls. ZB_OK all written;
  // ZB_E_TIMEOUT some remains after timeout ms; ZB_E_STATE not attached;
  // the transport's error (the connection is then closed).
  int Flush(unsigned int timeout);

  // Waits up to timeout ms (0: takes only what has arrived) for one whole
  // message, fragments joined, and puts it in message (its old content is
  // dropped) and its type in type. Pings are answered with pongs and pongs
  // counted on the way. Frames cut off by the timeout stay in the object for
  // the next call. State: attached and not closed (also while closing, until
  // the peer's close frame). Returns the message length (0 for an empty
  // message). ZB_E_TIMEOUT no whole message yet; ZB_E_READ the connection
  // ended: the peer's close frame, answered (GetPeerCloseCode), or the
  // transport ended or failed (code ZB_WS_CLOSE_ABNORMAL); ZB_E_BAD_DATA a
  // frame broke the protocol, text was not UTF-8 or a compressed message
  // did not inflate, and ZB_E_NO_ROOM a
  // message passed the size limit: the connection is failed with close code
  // 1002, 1007 or 1009 (GetSentCloseCode) and closed; ZB_E_FAILED no memory
  // (code 1011); ZB_E_STATE not attached or closed.
  int RecvMessage(CZBString& message, int& type, unsigned int timeout);

  // Starts or continues the closing handshake: sends a close frame with code
  // and reason (at most 123 bytes of UTF-8; ZB_WS_CLOSE_NO_STATUS sends an
  // empty close frame) once, then waits up to timeout ms for the peer's,
  // dropping messages that arrive before it. ZB_OK the handshake completed (or
  // had: the connection is closed and the socket released); ZB_E_TIMEOUT the
  // peer's close has not come yet (call Close or RecvMessage again; the
  // frame is not sent twice); ZB_E_INVALID_ARG a code that may not be sent
  // (1000-1003, 1007-1014, 3000-4999 may) or a bad reason; ZB_E_STATE not
  // attached; ZB_E_READ the transport ended first; the receive errors above.
  int Close(int code, const char* reason, unsigned int timeout);

  // The received message limit in bytes (default ZB_WS_MAX_MESSAGE), any
  // time; for a compressed message, the size once inflated. ZB_OK;
  // ZB_E_INVALID_ARG over INT_MAX.
  int SetMaxMessage(size_t bytes);
  size_t GetMaxMessage() const {
    return m_max;
  }

  // Keep-alive, off (0) by default; any time, the span counting from the
  // last byte received (or from this call). Once interval ms have passed
  // without a byte from the peer, a receive sends a ping; when another
  // interval passes still without one (no pong, no frame), the peer is taken
  // for gone (while closing: two intervals without the peer's close frame):
  // the connection is closed without a close frame, the peer's
  // code becomes ZB_WS_CLOSE_ABNORMAL, the debug line "WEBSocket: no answer
  // within %u ms, closed.\n" is printed, and the receive returns ZB_E_READ.
  // It runs inside RecvMessage and Close, so the host must keep receiving
  // (CZBNetWebSocketSet::Wait wakes in time for it). ZB_OK.
  int SetKeepAlive(unsigned int interval);
  unsigned int GetKeepAlive() const {
    return m_keepalive;
  }

  // True while attached and neither side has sent a close frame.
  bool IsOpen() const;
  // True once the connection is over (handshake done, failed or cut).
  bool IsClosed() const {
    return m_state == kClosed;
  }
  // The peer's close code (ZB_WS_CLOSE_NO_STATUS for a close frame without
  // one, ZB_WS_CLOSE_ABNORMAL when the connection ended without one), 0
  // before; its reason text ("" when none).
  int GetPeerCloseCode() const {
    return m_peerCode;
  }
  const char* GetPeerCloseReason() const {
    return m_peerReason.GetData();
  }
  // The code of the close frame this side sent, 0 before.
  int GetSentCloseCode() const {
    return m_sentCode;
  }
  // Pongs received since Attach.
  unsigned int GetPongCount() const {
    return m_pongs;
  }
  // Bytes of framed output not yet written.
  size_t GetPending() const {
    return m_out.GetLength();
  }
  // The attached socket (no reference added); null when none.
  IZBHTTPSocket* GetSocket() const {
    return m_socket;
  }

 private:
  enum State { kNone, kOpen, kClosing, kClosed };

  // Appends one frame to the output, masked on the client side; compressed
  // sets RSV1 (the first frame of a compressed message).
  int Queue(int opcode, bool fin, const char* data, size_t length, bool compressed = false);
  int QueueClose(int code, const char* reason, size_t length);
  // Writes pending output: ZB_OK all out, ZB_E_TIMEOUT some left, or the
  // transport's error (the connection is then dropped).
  int WriteOut(unsigned int timeout);
  // Queues one frame once earlier output is out, then writes it.
  int Take(const char* data, unsigned int length, int opcode, bool fin, unsigned int timeout);
  // Reads and handles frames until a message is whole (its length), the
  // connection ends (a negative code) or timeout runs out (ZB_E_TIMEOUT).
  int Pump(CZBString& message, int& type, unsigned int timeout);
  // Reads the buffered input; done is false when more input is needed.
  int Process(CZBString& message, int& type, unsigned int timeout, bool& done);
  // The peer's close frame: answers it and ends the connection. ZB_E_READ.
  int PeerClose(unsigned int timeout);
  // A frame broke the protocol: sends the reader's close code, ends the
  // connection and returns result.
  int Fail(int result, unsigned int timeout);
  // Closes and releases the socket; peerCode is kept unless one is known.
  void Drop(int peerCode);
  // The keep-alive step of a receive that found no new byte: sends the ping
  // when due, or ends a peer that did not answer (ZB_E_READ). ZB_OK else.
  int KeepAlive();
  // Milliseconds until the keep-alive has something to do (0: now);
  // UINT64_MAX when off or not open.
  uint64_t KeepAliveDue() const;
  // Output of this object or of the socket's handshake waits to be written.
  bool HasOutput() const;
  // A receive with timeout 0 has something to do now without waiting on the
  // socket's handle: unread input, a due keep-alive, a closed connection.
  bool IsReadyNow() const;

  friend class CZBNetWebSocketSet;

  IZBHTTPSocket* m_socket;      // one reference owned; null when none
  INETWSFrameReader* m_reader;  // owned; null when memory ran out
  CZBString m_in;               // received bytes not yet read, from m_inpos
  size_t m_inpos;
  CZBString m_out;  // whole frames not yet written
  CZBString m_peerReason;
  State m_state;
  size_t m_max;
  int m_peerCode;
  int m_sentCode;
  unsigned int m_pongs;
  int m_sendType;            // type of the fragmented message being sent, 0 none
  unsigned int m_sendUtf8;   // UTF-8 check state across sent text fragments
  bool m_starved;            // the reader needs more than m_in holds
  unsigned int m_keepalive;  // ping interval in ms, 0 off
  uint64_t m_heard;          // when the last byte arrived (CZBTime::GetTimeMS)
  bool m_pinged;             // the keep-alive ping went out since then
  INETWSDeflate* m_deflate;  // owned; null unless permessage-deflate was agreed
};

// CZBNetWebSocketSet: one thread waits on many WebSocket connections at once
// (a chat room, a broadcast hub). A readiness wait on the sockets' handles
// alone misses bytes the objects already hold (a TLS record read whole, the
// rest of a read that carried several frames, bytes behind the handshake):
// Wait counts those too, and keep-alive deadlines. One thread at a time uses
// a set and its members (any thread; the set keeps no thread).
//
// A host serving WebSockets from one thread:
//  - in OnWEBSRequest (the server's worker thread, which serves every
//    session: nothing there may wait), answer with socket->Accept(200,
//    headers, protocol, 0). Timeout 0: the 101 answer goes out as far as the
//    socket takes it now, and any rest goes out ahead of the first frame (a
//    send, a receive, Flush, or a Wait here that finds the socket writable).
//  - Attach the socket to a CZBNetWebSocket there (or later, on the host's
//    thread) and hand that object to the thread that owns the set. Attach
//    takes a reference of its own, which keeps the connection after the
//    callback: no AddRef is needed for it (one taken anyway is the host's
//    to Release).
//  - return 0 from OnWEBSRequest: the session then ends and its connection
//    lives on in the WebSocket. ZB_E_KEEP_HTTP is only for an upgrade the
//    host did not Accept and answers as HTTP on the session instead. To
//    refuse, Accept with a status such as 503 and return 0.
// Messages are not delivered on the server's worker: that thread serves all
// sessions, and a host call that blocked there (a slow broadcast) would
// stall every other client; a set lets the host own its own thread instead.
class DEDOVIZER_API CZBNetWebSocketSet {
 public:
  CZBNetWebSocketSet() = default;
  CZBNetWebSocketSet(const CZBNetWebSocketSet&) = delete;
  CZBNetWebSocketSet& operator=(const CZBNetWebSocketSet&) = delete;

  // Adds ws, which the set does not own: it must outlive its membership.
  // ZB_OK; ZB_E_INVALID_ARG null; ZB_E_EXISTS a member already; ZB_E_FAILED
  // no memory.
  int Add(CZBNetWebSocket* ws);
  // ZB_OK; ZB_E_NOT_FOUND not a member.
  int Remove(CZBNetWebSocket* ws);
  size_t GetCount() const { return m_members.size(); }

  // Waits up to timeout ms (0: only looks) until members are ready, and
  // returns how many (0 when none became ready; an empty set waits the whole
  // timeout, so a loop over it does not spin); ZB_E_FAILED when the wait
  // itself failed. A member is ready when a RecvMessage(..., 0) on it has
  // work: bytes to read (on its handle or already inside the objects), its
  // pending output can move, its keep-alive is due, or its connection ended
  // (a closed or detached member is always ready: Remove it).
  int Wait(unsigned int timeout);
  // After Wait: the ready members, index below Wait's result; null past it.
  CZBNetWebSocket* GetReady(size_t index) const { return index < m_ready.size() ? m_ready[index] : nullptr; }
  bool IsReady(const CZBNetWebSocket* ws) const;

 private:
  std::vector<CZBNetWebSocket*> m_members;
  std::vector<CZBNetWebSocket*> m_ready;
  std::vector<unsigned char> m_polled;  // per member: its handle is in the wait
};

#ifdef _WIN32
#pragma pop_macro("SendMessage")
#endif
