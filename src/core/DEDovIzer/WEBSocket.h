// IWEBSocket: the WebSocket opening handshake (version 13) on both sides over
// another socket, its transport (plain for "ws", TLS for "wss"). After the
// handshake Send and Recv carry the caller's bytes unframed; CZBNetWebSocket
// frames messages over them. One thread at a time per object (AddRef/Release
// from any).
#pragma once

#include <cstddef>

#include "IZBHTTPSocket.h"
#include "REZevu/ZBHTTPAuthen.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBUrl.h"

class IZBNETHTTPCommand;

class IWEBSocket : public IZBHTTPSocket {
 public:
  explicit IWEBSocket(bool client = true);

  // False, also over "wss".
  bool IsSSL() const override;
  // Releases the transport; after a completed handshake it first ends the
  // sending side (ShutdownSend), so a TLS peer reads the closing alert.
  int Close() override;
  // Client: continues the handshake for up to timeout ms (0: one step). 0 when
  // connected or not finished yet (see IsConnect); ZB_E_FAILED when the server
  // refused the upgrade (the transport is then closed); ZB_E_BAD_DATA for an
  // unparseable answer; the transport's code otherwise.
  int WaitConnect(unsigned int timeout) override;
  // ZB_E_UNSUPPORTED: a WebSocket connects by URL.
  int Connect(CZBSocketAddress& local, CZBSocketAddress& peer, unsigned int timeout) override;
  // Client: "ws://" or "wss://" URL; opens the transport, queues the upgrade
  // request and waits as WaitConnect. ZB_E_STATE transport held or not a
  // client, ZB_E_BAD_ADDRESS no usable host, ZB_E_UNSUPPORTED another scheme.
  int Connect(const char* url, const char* user, const char* password, unsigned int timeout) override;
  // Server: answers the upgrade taken by AcceptUpgrade. 200 writes the 101
  // answer and connects; any other status writes that refusal. Returns the
  // transport's write result; ZB_E_STATE without transport or when connected.
  int Accept(int status, const char* headers, const char* protocol, unsigned int timeout) override;
  int Accept(unsigned long long socket, unsigned int timeout) override;
  // Every Send first writes what is left of the handshake text (returning 0
  // while some remains, or the transport's error) and sends nothing before
  // the handshake completes.
  int Send(CZBString& data, unsigned int timeout) override;
  int Send(const char* data, unsigned int length) override;
  int Send(const char* data, unsigned int length, unsigned int timeout) override;
  // Every Recv hands out bytes that arrived behind the handshake answer
  // first; ZB_E_STATE before the handshake completes.
  int Recv(CZBString& data, unsigned int timeout) override;
  int Recv(char* buffer, unsigned int size) override;
  int Recv(char* buffer, unsigned int size, unsigned int timeout) override;
  unsigned long long GetSocket() override;
  bool GetAddressL(CZBSocketAddress& address) override;
  bool GetAddressP(CZBSocketAddress& address) override;

  // Server: takes over a session's connection (one reference) and its
  // upgrade request. ZB_E_STATE on a client or when a transport is held,
  // ZB_E_INVALID_ARG for a null argument, ZB_E_UNSUPPORTED for a version
  // other than 13 or a missing key.
  virtual int AcceptUpgrade(IZBHTTPSocket* transport, IZBNETHTTPCommand* request);
  // Server, after AcceptUpgrade: bytes that arrived behind the upgrade
  // request (in the same read); they are the WebSocket's, and its first reads
  // return them. ZB_OK; ZB_E_STATE on a client or without a transport;
  // ZB_E_FAILED when memory runs out.
  int Preload(const char* data, size_t length);
  // The request's "Sec-WebSocket-Version" as a number; 0 when it is missing
  // or not a number.
  static unsigned int GetRequestVersion(const IZBNETHTTPCommand* request);

  // For any socket the library made; a socket of another kind gets the plain
  // behaviour. Ends the sending side: a TLS connection (also under a
  // WebSocket) sends its closing alert, then TCP is shut down. ZB_OK;
  // ZB_E_STATE without a connection.
  static int ShutdownSend(IZBHTTPSocket* socket);
  // True when socket holds received bytes that a readiness wait on its handle
  // does not see: bytes behind a handshake, or a TLS record already read.
  static bool HasBuffered(IZBHTTPSocket* socket);
  // True while part of a WebSocket's handshake text waits to be written.
  static bool HasUnsent(IZBHTTPSocket* socket);

  // The URL connected to (client) or built from the upgrade (server).
  const CZBUrl& GetUrl() const { return m_url; }
  // Appends the "Sec-WebSocket-Accept" value of key to out. 0, ZB_E_INVALID_ARG
  // for a null key, ZB_E_FAILED when hashing or memory fails.
  static int MakeAcceptValue(const char* key, CZBString& out);

  // Sec-WebSocket-Extensions. The offer: client, what the upgrade request
  // carries (set before Connect); server, what the client's request carried.
  // The answer: server, what Accept(200, ...) writes (set before it); client,
  // what the server's answer carried. "" when none. Set*: ZB_OK; ZB_E_STATE
  // on the wrong side or once the handshake is under way (client) or done
  // (server); ZB_E_FAILED no memory.
  int SetExtensionOffer(const char* offer);
  int SetExtensionAnswer(const char* answer);
  const char* GetExtensionOffer() const { return m_extOffer.GetData(); }
  const char* GetExtensionAnswer() const { return m_extAnswer.GetData(); }

 protected:
  ~IWEBSocket() override;

 private:
  // Writes what is left of the handshake text: 1 when all of it is out, 0
  // while some remains, or the transport's negative code
  // (ZB_E_TIMEOUT: no progress within timeout).
  int FlushHandshake(unsigned int timeout);
  // Moves up to size buffered bytes into buffer; their count.
  int TakeBuffered(char* buffer, unsigned int size);
  // Checks a complete answer head of length bytes; 0 or ZB_E_FAILED (refused).
  int CheckAnswer(IZBNETHTTPCommand& answer, int length);
  bool MakeKey();

  CZBRef<IZBHTTPSocket> m_transport;  // null when none
  CZBUrl m_url;
  CZBHTTPAuthen m_authen;  // kept for the host; the handshake does not send it
  CZBString m_send;        // handshake text not yet written
  CZBString m_recv;        // client: answer bytes, then what followed them;
                           // server: what followed the upgrade request
  CZBString m_key;         // Sec-WebSocket-Key
  CZBString m_extOffer;    // Sec-WebSocket-Extensions of the request
  CZBString m_extAnswer;   // Sec-WebSocket-Extensions of the 101 answer
};
