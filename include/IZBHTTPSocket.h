// IZBHTTPSocket: the reference-counted connection every HTTP session, client
// and WebSocket reads and writes through (plain TCP, TLS or WebSocket, made by
// CreateObject). One thread at a time per object; AddRef/Release from any.
#pragma once

#include "DEDovIzerDefine.h"
#include "REZevu/ZBObject.h"

class CZBString;
class CZBSocketAddress;

class DEDOVIZER_API IZBHTTPSocket : public IZBRef {
 public:
  // "http", "https" or "ws" (case ignored); null for any other or a null
  // scheme. The caller holds the one reference of the new object.
  static IZBHTTPSocket* CreateObject(const char* scheme, bool client);

  IZBHTTPSocket(const IZBHTTPSocket&) = delete;
  IZBHTTPSocket& operator=(const IZBHTTPSocket&) = delete;

  // The virtual slots below are interface: keep their order.

  // Drops a reference; the last one Closes and destroys the object (0).
  int Release() override;
  virtual bool IsSSL() const;
  // Clears the connected flag; implementations also drop the connection. 0.
  virtual int Close();
  // Finishes a connect in progress: 0 connected, -3 still in progress (timeout
  // 0), -2 not finished within timeout, -7 no connection.
  virtual int WaitConnect(unsigned int timeout) = 0;
  // Opens a socket of peer's family (local gets the bound name) and connects.
  virtual int Connect(CZBSocketAddress& local, CZBSocketAddress& peer, unsigned int timeout);
  // Connects to an address text such as "host:port"; user and password are
  // for implementations that log in.
  virtual int Connect(const char* url, const char* user, const char* password, unsigned int timeout);
  // Answers an upgrade request (WebSocket only).
  virtual int Accept(int status, const char* headers, const char* protocol, unsigned int timeout);
  // Adopts an accepted native socket (server side).
  virtual int Accept(unsigned long long socket, unsigned int timeout);
  // Writes the whole buffer, removing what went out. timeout limits the time
  // without progress: -2 leaves exactly the unsent bytes in data. With
  // timeout 0 it writes what fits now and returns that count.
  virtual int Send(CZBString& data, unsigned int timeout);
  // One write without waiting: bytes written (0: not now) or a negative code.
  virtual int Send(const char* data, unsigned int length) = 0;
  // Waits up to timeout for room, then one write.
  virtual int Send(const char* data, unsigned int length, unsigned int timeout) = 0;
  // One read into the buffer's free room (committed); 0 without room.
  virtual int Recv(CZBString& buffer, unsigned int timeout);
  // One read without waiting: bytes read (0: nothing yet), -14 peer closed.
  virtual int Recv(char* buffer, unsigned int size) = 0;
  // Waits up to timeout for data, then one read.
  virtual int Recv(char* buffer, unsigned int size, unsigned int timeout) = 0;
  virtual unsigned long long GetSocket() = 0;
  virtual bool GetAddressL(CZBSocketAddress& address) = 0;
  virtual bool GetAddressP(CZBSocketAddress& address) = 0;

  bool IsClient() const { return m_client; }
  bool IsConnect() const { return m_connected; }

 protected:
  explicit IZBHTTPSocket(bool client = true);
  ~IZBHTTPSocket() override;

  bool m_client;     // connects out (true) or adopts accepted sockets
  bool m_connected;  // the connection is usable
};
