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
class CZBMessageT;
class IZBHTTPPacket;

// Magic number that opens every packet head on a packet push stream.
#define HTTPPKT_MAGIC 0xFFABFFBAu
// Size of the packet head on the wire.
#define HTTPPKT_HEAD_SIZE 16u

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

class DEDOVIZER_API IZBNETHTTPSession : public CZBObject {
 public:
  // Guards the reference count and the state of every session; held only
  // around the access of those two fields.
  static CZBMutex s_refmutex;

  IZBNETHTTPSession(const IZBNETHTTPSession&) = delete;
  IZBNETHTTPSession& operator=(const IZBNETHTTPSession&) = delete;

 protected:
  IZBNETHTTPSession();
  // Slot 0. Destroyed only by the Release of an implementation.
  ~IZBNETHTTPSession() override;

 public:
  virtual int AddRef();   // slot 1
  virtual int Release();  // slot 2: counts down, never destroys
  virtual int GetRef();   // slot 3
  virtual bool IsSSL() const;
  virtual int OnPolling(CZBMessageT* message, unsigned int id, unsigned int& wait);
  virtual int Close() = 0;
  virtual int Polling(unsigned int timeout);
  // Server answers (any thread): allowed while the request is complete
  // (state 16) or its chunked body is not (fully) read (state 11); a body
  // left unread ends the connection after the answer. A HEAD request gets
  // the head only, with the length the body would have had. HTTPPushStop and
  // HTTPPushPKTStop end a stream gracefully: what was pushed or queued goes
  // out (a multipart stream ends with its closing delimiter), then the
  // connection closes; HTTPPushPKTCancel drops what is queued at once.
  virtual int HTTPDone(const char* page, const char* contentType);
  virtual int HTTPDone(CPacket* packet, const char* contentType);
  virtual int HTTPDone(int status);
  virtual int HTTPPushStart(const char* contentType);
  virtual int HTTPPushStop();
  virtual int HTTPPush(CZBString& data, const char* contentType, const char* boundary);
  virtual int HTTPPush(CZBString& data);
  virtual int HTTPPushPKTStart(const char* contentType, unsigned int maxPackets, unsigned int maxBytes);
  virtual int HTTPPushPKTStop();
  virtual int HTTPPushPKT(IZBHTTPPacket* packet);
  virtual int HTTPPushPKTCancel();
  virtual int HTTPPushRead(IZBHTTPPacket* packet, unsigned int timeout);
  virtual int HTTPPushRead(unsigned char* buffer, unsigned int size, unsigned int timeout);
  virtual int Open(const char* url, const char* user, const char* password);
  virtual int HTTPCommit(unsigned int timeout);
  virtual int HTTPCommit(const char* method, const char* uri, const char* data, unsigned int length,
                         const char* contentType, bool gzip, unsigned int timeout);
  virtual int HTTPSendHead(unsigned int timeout);
  virtual int HTTPSendData(const char* data, unsigned int length, unsigned int timeout);
  virtual int HTTPRecvHead(unsigned int timeout);
  virtual int HTTPRecvData(char* buffer, int& size, unsigned int timeout);
  virtual int HTTPRecvData(CZBString& data, unsigned int timeout);
  virtual int HTTPFinish(int result);  // slot 29

  int GetID() const { return m_id; }
  int SetID(int id) { return m_id = id; }
  unsigned int GetState();
  unsigned int SetState(unsigned int state);
  // The local address; a server session reads it from its socket when it
  // is first asked for.
  CZBSocketAddress& GetAddressL();
  CZBSocketAddress& GetAddressP() { return m_addrP; }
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
