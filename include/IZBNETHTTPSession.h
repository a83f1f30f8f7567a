// IZBNETHTTPSession is one HTTP connection seen as a sequence of exchanges:
// the server session a listener hands to the host, or a client session the
// host drives. AddRef/Release/GetRef/GetState/SetState may be called from any
// thread (the count serialises on s_refmutex, the state is atomic); every
// other operation belongs to the thread its implementation names.
// IZBHTTPPacket carries one media packet with its 16-byte head through a push
// stream; its members are not synchronised.
#pragma once

#include <atomic>

#include <cstdint>

#include "DEDovIzerDefine.h"
#include "IZBNETHTTPCommand.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBString.h"

class CPacket;
class CZBSharedBytes;
struct CZBMessageT;
class IZBHTTPPacket;

// Magic number that opens every packet head on a packet push stream.
#define HTTPPKT_MAGIC 0xFFABFFBAu
// Size of the packet head on the wire.
#define HTTPPKT_HEAD_SIZE 16u
// The head line that marks a packet stream's answer ("X-Packet-Stream: 1"):
// it has no length, and a client reads its packets as they come.
#define HTTPPKT_STREAM_ITEM "X-Packet-Stream"
#define HTTPPKT_STREAM_VALUE "1"

// Packet head of a packet push stream. In memory the fields are host numbers;
// on the wire they are four little-endian 32-bit numbers in this order,
// whatever the host's byte order: write with Encode, read with Decode.
struct tag_HTTPPKTHDR {
  uint32_t magic;   // HTTPPKT_MAGIC
  uint32_t length;  // 16 plus the frame size: the whole packet on the wire
  uint32_t sn;      // sequence number chosen by the producer
  uint32_t flag;    // producer-defined flags

  // Writes the 16 wire bytes into out.
  void Encode(unsigned char* out) const {
    const uint32_t v[4] = {magic, length, sn, flag};
    for (int i = 0; i < 4; ++i)
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(v[i] >> (8 * b));
  }
  // Fills the fields from 16 wire bytes.
  void Decode(const unsigned char* in) {
    uint32_t v[4];
    for (int i = 0; i < 4; ++i)
      v[i] = static_cast<uint32_t>(in[i * 4]) | static_cast<uint32_t>(in[i * 4 + 1]) << 8 |
             static_cast<uint32_t>(in[i * 4 + 2]) << 16 | static_cast<uint32_t>(in[i * 4 + 3]) << 24;
    magic = v[0];
    length = v[1];
    sn = v[2];
    flag = v[3];
  }
};
static_assert(sizeof(tag_HTTPPKTHDR) == HTTPPKT_HEAD_SIZE, "the packet head is 16 bytes on the wire");

// Server sessions, as a host meets them. The library calls the host's
// IZBNETHTTPServer::OnHTTPRequest on an "HTTPServer" thread once a request is
// complete (state 16), or once the head of a chunked request is (state 11:
// the body is the host's to read with HTTPRecvData, unless the server
// collects chunked bodies: IZBNETHTTPServer::SetCollectChunked). A request
// of another major version than 1 (505) or with a body over the server's
// limit (413, IZBNETHTTPServer::SetBodyLimit) is answered by the library
// and never reaches the host; every answer names HTTP/1.1. The host reads the
// request from GetCommandRecv(), shapes the answer in GetCommandSend()
// (content type, head items, body) and gives exactly one answer: an HTTPDone
// form or a push start, inside the callback or later from any thread. A
// session in state 16 waits for that answer without a time limit (state 11:
// 30 s without progress of the body), so every request gets one, unless the
// callback returned ZB_E_TAKEN_OVER.
//
// References. The session handed to a callback belongs to the library and
// may be ended and destroyed as soon as the callback returns. To answer or
// push later, AddRef during the callback, then answer from any thread and
// Release when done. When the session was ended meanwhile (the server
// deleted, Close) the answer returns ZB_E_STATE, and the Release is still
// owed; a client that went away is noticed once the answer is written (a
// stream's next pushes then give ZB_E_STATE).
// A callback that returns ZB_E_TAKEN_OVER takes the library's own reference
// as well: the library no longer polls the session, the host drives it with
// OnPolling and ends it with Close and Release.
//
// Server states (GetState): 0 closed, 1 TLS handshake, 2 waiting for a
// request, 3 sending a status answer, 6 answer sent and the connection
// closing, 11 chunked request body not yet read, 16 request complete and
// waiting for the answer, 20 push stream, 21 packet stream, 22 sending a
// page, 23 sending a packet, 24 reading the PROXY protocol header of a
// listener that asked for it (before the TLS handshake).
//
// Client sessions (CreateSession) are driven by one host thread at a time.
// States: 0 closed, 1 URL set without a connection, 8 writing the request
// head, 9 waiting for the response head, 10 writing the request body, 11
// reading the response body, 12 response complete with the connection kept,
// 18 connecting. Timeouts are in ms and bound each call: a non-zero timeout
// that passes without progress gives ZB_E_TIMEOUT and leaves the exchange
// where it stopped, so a later call goes on; timeout 0 only polls.
//
// Slots a side does not implement return ZB_E_UNSUPPORTED.
class DEDOVIZER_API IZBNETHTTPSession : public CZBObject {
 public:
  // Guards the reference count of every session; held only around its
  // access.
  static CZBMutex s_refmutex;

  IZBNETHTTPSession(const IZBNETHTTPSession&) = delete;
  IZBNETHTTPSession& operator=(const IZBNETHTTPSession&) = delete;

 protected:
  IZBNETHTTPSession();
  // Slot 0. Destroyed only by the Release of an implementation.
  ~IZBNETHTTPSession() override;

 public:
  // Any thread. AddRef returns the new count, Release the count left: the
  // server and client sessions destroy themselves when it reaches 0 (the
  // interface's own Release only counts down).
  virtual int AddRef();   // slot 1
  virtual int Release();  // slot 2
  virtual int GetRef();   // slot 3
  // The connection is TLS.
  virtual bool IsSSL() const;
  // Server: one poll step, called by the library's worker. A host calls it
  // only for a session it took over (ZB_E_TAKEN_OVER), from one thread, with
  // wait the most ms it may wait before the next call (the step lowers it).
  // ZB_OK.
  virtual int OnPolling(CZBMessageT* message, unsigned int id, unsigned int& wait);
  // Drops the connection and whatever is queued; state 0; ZB_OK. Server: a
  // session the library still polls is closed by its worker (at once inside
  // the worker's own step, else on its next pass; later answers give
  // ZB_E_STATE at once) and then ended, which drops the library's
  // reference; the host's own references are still owed.
  // Client: Open starts over. The session's own thread, or a host thread
  // that holds a reference and is done with the session.
  virtual int Close() = 0;
  // Not implemented by either side.
  virtual int Polling(unsigned int timeout);

  // ---- Server answers ----
  // Any thread, while the request waits for its answer: state 16, or state
  // 11 (a chunked body not read to its end: what is left of it is dropped
  // and the connection closes after the answer). One answer per request;
  // each call returns at once (the worker sends) and gives ZB_E_STATE in any
  // other state, changing nothing: answered already, the session ended (the
  // server deleted, Close). Given from a thread other than the session's
  // worker, the answer is the worker's to carry out: GetState() shows its
  // state once the worker's next pass took it up, while further calls are
  // checked against it at once. A HEAD request gets the head only, with the
  // length the body would have had. The page, packet and stream answers Reset the
  // received message: read what the request holds first.
  //
  // Where the body comes from: HTTPDone(status) sends GetCommandSend()'s
  // content, HTTPDone(page) a file, HTTPDone(packet) a packet's payload.

  // A file: the body is the file named by page, read by the worker (the
  // content of GetCommandSend() is not sent); status 200, never compressed.
  // page is a path of the server's file system: a path made from the
  // request is the host's to check. A null contentType takes
  // GetWEBMine(page). A null page or a missing, unreadable or empty file is
  // answered 404 instead, still ZB_OK. ZB_OK or ZB_E_STATE.
  virtual int HTTPDone(const char* page, const char* contentType);
  // One media packet: the body is its payload (FrameGetData, FrameGetLength
  // bytes; neither frame head nor packet head is sent), status 200. The
  // session takes a reference of its own; the caller keeps and releases
  // its own. A null contentType leaves GetCommandSend()'s content type. A
  // null or empty packet is answered 500 instead, still ZB_OK. ZB_OK or
  // ZB_E_STATE.
  virtual int HTTPDone(CPacket* packet, const char* contentType);
  // The status and the body the host prepared: the body is the content of
  // GetCommandSend() (empty is fine; gzip-compressed when the request
  // accepted it), with its content type and head items. 200, 301 and 401
  // keep a keep-alive connection for the next request; any other status
  // closes it after the answer. ZB_OK or ZB_E_STATE.
  virtual int HTTPDone(int status);
  // Starts an open-ended push stream: a 200 head with contentType (for parts
  // "multipart/x-mixed-replace; boundary=NAME"), "Connection: keep-alive"
  // and no length; the body runs until HTTPPushStop or the connection ends.
  // State 20: feed it with HTTPPush from any thread. ZB_OK or ZB_E_STATE.
  virtual int HTTPPushStart(const char* contentType);
  // Ends a push stream gracefully (state 20, any thread): what was pushed
  // goes out, a multipart stream gets its closing "--NAME--", then the
  // connection closes; a client that takes nothing for 3 s is dropped.
  // Later pushes give ZB_E_STATE. ZB_OK or ZB_E_STATE.
  virtual int HTTPPushStop();
  // One multipart part, from any thread (pushes reach the worker in the
  // order they were made): "--" boundary, a "Content-Type: " line when contentType is
  // given, "Content-Encoding: gzip" when the request accepted gzip and the
  // part is not compressed media already (contentType image/*, video/*,
  // audio/* or application/octet-stream are sent as they are: browsers
  // decode no encoding inside a multipart stream, and such data would not
  // shrink), the "Content-Length: " line, an empty line and the bytes of data
  // (copied; data is not changed). boundary is the NAME of HTTPPushStart's type.
  // ZB_OK; ZB_E_NO_ROOM while more than 131072 bytes wait to go out (nothing
  // appended: a slow client; drop the part or try later); ZB_E_STATE when
  // the stream does not run (stopped, the connection gone): stop feeding.
  virtual int HTTPPush(CZBString& data, const char* contentType, const char* boundary);
  // The bytes of data as they are, for the host's own framing; results as
  // the part form.
  virtual int HTTPPush(CZBString& data);
  // The shared forms of HTTPPush (server, state 20, any thread): the part
  // (boundary, contentType and gzip as the part form) or the plain bytes are
  // those of data, which the session sends without a copy of its own, so
  // one block made per frame serves every viewer. Ownership: the caller
  // keeps its reference and may Release it as soon as the call returns; the
  // session takes one of its own at the call (also when handed to the
  // worker) and gives it back once the block's last byte is written, or when
  // the stream ends or the session is closed first. A part that gzip
  // compresses, and a block under 1 KiB, are copied instead. The bytes of
  // data count towards the 131072-byte limit as a copy would. ZB_OK;
  // ZB_E_NO_ROOM (nothing queued: a slow client); ZB_E_STATE as the copied
  // forms; ZB_E_INVALID_ARG for a null data; ZB_E_UNSUPPORTED on a client
  // session. Not slots: they leave the class's layout as it is.
  int HTTPPushShared(CZBSharedBytes* data, const char* contentType, const char* boundary);
  int HTTPPushShared(CZBSharedBytes* data);
  // Starts a packet stream: the head as HTTPPushStart's with the line
  // "X-Packet-Stream: 1" (HTTPPKT_STREAM_ITEM), then every packet
  // given to HTTPPushPKT as its 16-byte tag_HTTPPKTHDR and its whole frame
  // buffer, back to back. maxPackets and maxBytes bound the queue (0: no
  // bound). State 21. ZB_OK; ZB_E_STATE; ZB_E_NO_ROOM when the queue cannot
  // be made.
  virtual int HTTPPushPKTStart(const char* contentType, unsigned int maxPackets, unsigned int maxBytes);
  // Ends a packet stream gracefully (any thread): the queued packets go
  // out, then the connection closes (a client that takes nothing for 3 s is
  // dropped); later HTTPPushPKT calls give ZB_E_STATE. In another state after
  // a packet stream was started the session ends at its next poll. Always
  // ZB_OK.
  virtual int HTTPPushPKTStop();
  // Queues one packet (state 21, any thread). The session takes a reference
  // of its own on the wrapper (the caller keeps and releases its own) and
  // counts its progress in it (GetUsed): give each session its own wrapper
  // (wrappers may share one CPacket) and leave a queued one alone. Returns
  // the bytes queued, this packet included; for a null packet just the bytes
  // queued. ZB_E_NO_ROOM, not queued: maxPackets packets wait, or more than
  // maxBytes bytes (tested before adding, so the queue may pass maxBytes by
  // one packet); ZB_E_STATE: no running stream (stopped, connection gone).
  virtual int HTTPPushPKT(IZBHTTPPacket* packet);
  // Drops every queued packet at once (any thread, any state); the packet
  // being written goes on. ZB_OK.
  virtual int HTTPPushPKTCancel();

  // ---- Client calls (one host thread) ----

  // Reads one packet of a packet stream (16-byte head, then the frame) into
  // packet, going on where the last call stopped, until
  // packet->IsCompleted(); GetPacket() then holds the frame (restored with
  // CPacket::FrameInit). Clear the wrapper (or take a new one) for the next
  // packet. States 11 and 12. The bytes this call read (0: none within
  // timeout 0); ZB_E_BAD_DATA for a head without HTTPPKT_MAGIC (not a packet
  // stream, or out of step); ZB_E_NO_BUFFER when the announced length gets
  // no frame buffer; ZB_E_TIMEOUT; ZB_E_READ when the server closed;
  // ZB_E_INVALID_ARG for a null packet; ZB_E_STATE.
  virtual int HTTPPushRead(IZBHTTPPacket* packet, unsigned int timeout);
  // Raw body bytes, buffered ones first (states 11 and 12; 12 becomes 11):
  // the count read, 0 when nothing came within timeout 0, ZB_E_TIMEOUT.
  // The server's close gives ZB_E_READ; when it ends a body that runs until
  // the close, the session is left in state 1 without its connection.
  virtual int HTTPPushRead(unsigned char* buffer, unsigned int size, unsigned int timeout);
  // Starts over from state 0 with url ("http://..." or "https://...") and
  // resolves its host: state 1. user and password are not used. ZB_OK;
  // ZB_E_INVALID_ARG for a null or malformed url (state 0). A host that
  // does not resolve is looked up again by the connect, which then fails
  // with ZB_E_BAD_ADDRESS. This call, HTTPSendHead and both HTTPCommit
  // forms leave the reason of a failure in ZBErrorReason() on the calling
  // thread ("resolve NAME: ...", "connect to ADDRESS: ...", "TLS handshake
  // with HOST:PORT: ...").
  virtual int Open(const char* url, const char* user, const char* password);
  // One exchange with GetCommandSend() as the caller prepared it; unset
  // protocol, method (POST), URI (the URL's) and host are filled in, the body
  // is its content (compressed when its gzip flag is set). A chunked or
  // multipart response, and a packet stream (its head carries
  // HTTPPKT_STREAM_ITEM), return after the head in state 11, for the caller
  // to read the body (HTTPRecvData, HTTPPushRead); any other body, also one
  // that runs until the close, ends up in GetCommandRecv()'s content. ZB_OK whatever the HTTP status
  // (GetCommandRecv()->GetStatus()); ZB_E_STATE in state 0; ZB_E_PENDING while a connect is in progress; the
  // failure of the connect, the write or the read, after which the
  // connection is dropped (state 1).
  virtual int HTTPCommit(unsigned int timeout);
  // One whole exchange: method (POST when null) on uri (the URL's when null)
  // with length bytes of data as the body, of contentType; gzip compresses
  // the body and asks for a compressed answer. The response body, also a
  // chunked one or one that runs until the close, ends up in
  // GetCommandRecv()'s content (at most 1 MiB: ZB_E_NO_ROOM beyond); a
  // multipart stream fails (ZB_E_FAILED). The connection is kept when the
  // answer allows it (state 12), else closed (state 1). A packet stream
  // (HTTPPKT_STREAM_ITEM in its head) returns ZB_OK after its head in state
  // 11: read it with HTTPPushRead. Results as above.
  virtual int HTTPCommit(const char* method, const char* uri, const char* data, unsigned int length,
                         const char* contentType, bool gzip, unsigned int timeout);
  // Connects when needed, builds the request head from GetCommandSend() and
  // writes it: state 10 when a body follows (a content length, or chunked),
  // else 9. With timeout 0 call again while it returns ZB_OK in state 8.
  // ZB_OK; ZB_E_PENDING while connecting; the connect's failure
  // (ZB_E_BAD_ADDRESS the host did not resolve, ZB_E_FAILED refused or a TLS
  // handshake or verification that failed, ZB_E_TIMEOUT: ZBErrorReason()
  // tells why); the head's build error (ZB_E_FAILED, ZB_E_INVALID_ARG),
  // with nothing written; ZB_E_WRITE.
  virtual int HTTPSendHead(unsigned int timeout);
  // Writes request body bytes (state 10), framed as chunks for a chunked
  // message, where length 0 ends the body; state 9 once the body is out.
  // Returns the bytes taken from data (they go out, also when a timeout
  // cuts the call short); ZB_E_STATE; the write's failure.
  virtual int HTTPSendData(const char* data, unsigned int length, unsigned int timeout);
  // Reads and parses the response head (state 9): state 12 when there is no
  // body (also for any answer to a HEAD request), else 11. Interim 1xx
  // answers but 101 are skipped. ZB_OK, also when the head has not come
  // within timeout 0 (the state stays 9: call again); ZB_E_TIMEOUT;
  // ZB_E_BAD_DATA for a malformed head; ZB_E_NO_ROOM for a head too large;
  // ZB_E_READ; ZB_E_STATE.
  virtual int HTTPRecvHead(unsigned int timeout);
  // Client: a body with a known length, or one that runs until the close,
  // into buffer (size: its room in, the count out); ZB_E_UNSUPPORTED for a
  // chunked or multipart body. Returns the bytes read; the end of a length
  // body gives state 12; the server's close ends the other kind (0, state
  // 1). Server (any thread, state 11): the next chunk of a chunked request
  // body into buffer, size its length (0: none has come yet; timeout is not
  // used, nothing waits for the client: call again later; from a thread
  // other than the session's worker the call waits for that worker to read
  // the chunk); the last chunk clears
  // GetCommandRecv()->IsChunked(): the body is complete. The first call
  // sends "100 Continue" to a client that asked for it. ZB_OK;
  // ZB_E_NO_BUFFER when the chunk needs more room than size (size then says
  // how much); ZB_E_NO_ROOM when the body would pass the server's body limit
  // (IZBNETHTTPServer::SetBodyLimit): the library answers 413 and closes,
  // the host's answer then gives ZB_E_STATE; ZB_E_BAD_DATA for a malformed
  // chunk; ZB_E_READ; ZB_E_STATE.
  virtual int HTTPRecvData(char* buffer, int& size, unsigned int timeout);
  // Client: any body form appended to data, one part per call for
  // multipart. Returns the body bytes taken; bytes read earlier are handed
  // out without waiting. A body that runs until the close ends with it: 0,
  // state 1 (the next exchange connects anew).
  virtual int HTTPRecvData(CZBString& data, unsigned int timeout);
  // Client: drops the connection, state 1; returns result. Server: takes
  // the session out of the library's polling, as ZB_E_TAKEN_OVER does; ZB_OK.
  virtual int HTTPFinish(int result);  // slot 29

  // Server sessions count from 1 in the process, client sessions from 0.
  int GetID() const { return m_id; }
  int SetID(int id) { return m_id = id; }
  // Any thread; the numbers are the states listed above the class.
  unsigned int GetState();
  unsigned int SetState(unsigned int state);
  // The local address; a server session reads it from its socket when it
  // is first asked for.
  CZBSocketAddress& GetAddressL();
  // The peer's address.
  CZBSocketAddress& GetAddressP() { return m_addrP; }
  // Server: the request, and the answer being shaped (the library Resets
  // it before each request and copies protocol, keep-alive, cookie and the
  // request's gzip acceptance into it). Client: the response, and the
  // request. Only the thread that drives the session (for a server session,
  // the callback or the thread answering) touches them.
  IZBNETHTTPCommand* GetCommandRecv() { return &m_recv; }
  IZBNETHTTPCommand* GetCommandSend() { return &m_send; }

  // Server sessions are made only by a listener: always null.
  static IZBNETHTTPSession* Create(int type, bool ssl);
  // A new client session with one reference (the caller's) and the next
  // client id; null when none can be made. The argument is not interpreted.
  static IZBNETHTTPSession* CreateSession(int type);
  // Media type for a file name by its last extension; null for null.
  static const char* GetWEBMine(const char* path);

 protected:
  int m_id;
  IZBNETHTTPCommand m_recv;  // request (server) or response (client) read
  IZBNETHTTPCommand m_send;  // response (server) or request (client) built
  CZBSocketAddress m_addrL;
  CZBSocketAddress m_addrP;
  // The socket whose name m_addrL is still to be read from (an accepted
  // connection), or INVALID_SOCKET.
  unsigned long long m_namesocket;
  int m_ref;  // guarded by s_refmutex
  // 0 always means closed. Read and written without s_refmutex: a state
  // is one word, and what a state hands over is published by its write.
  std::atomic<unsigned int> m_state;
};

class DEDOVIZER_API IZBHTTPPacket : public IZBRef {
 public:
  IZBHTTPPacket();
  IZBHTTPPacket(const IZBHTTPPacket&) = delete;
  IZBHTTPPacket& operator=(const IZBHTTPPacket&) = delete;

  // At 0 the wrapper is destroyed and 0 returned.
  int Release() override;

  // Back to the empty state: head cleared, packet released, used 0.
  void Clear();
  // Holds packet (one reference taken) and sets magic and length; SN, flag
  // and used are left alone.
  void SetPacket(CPacket* packet);
  void SetSN(unsigned int sn) { m_head.sn = sn; }
  unsigned int GetSN() const { return m_head.sn; }
  void SetFlag(unsigned int flag) { m_head.flag = flag; }
  unsigned int GetFlag() const { return m_head.flag; }
  unsigned int GetLength() const { return m_head.length; }
  tag_HTTPPKTHDR& GetHead() { return m_head; }
  unsigned int& GetUsed() { return m_used; }
  CPacket*& GetPacket() { return m_packet; }
  bool IsCompleted() const { return m_head.length != 0 && m_used == m_head.length; }

 protected:
  ~IZBHTTPPacket() override;

 private:
  tag_HTTPPKTHDR m_head;
  CPacket* m_packet;
  unsigned int m_used;
};
