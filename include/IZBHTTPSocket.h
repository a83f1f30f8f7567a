// IZBHTTPSocket: the reference-counted connection every HTTP session, client
// and WebSocket reads and writes through (plain TCP, TLS or WebSocket, made by
// CreateObject). One thread at a time per object; AddRef/Release from any.
// A socket handed to a host callback (OnWEBSRequest, OnRTSPRequest) outlives
// the call only if the host AddRefs it during the call. The slots a kind of
// socket does not implement return ZB_E_UNSUPPORTED.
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

  // Drops a reference and returns the count left; the last one Closes and
  // destroys the object (0).
  int Release() override;
  virtual bool IsSSL() const;
  // Clears the connected flag; implementations also drop the connection.
  // ZB_OK.
  virtual int Close();
  // Finishes a connect in progress (with TLS, the handshake too): ZB_OK
  // connected; ZB_E_PENDING still in progress (timeout 0); ZB_E_TIMEOUT not
  // finished within timeout; ZB_E_FAILED refused, or a TLS handshake or
  // verification that failed; ZB_E_STATE no connection. A failure leaves
  // its reason in ZBErrorReason() on the calling thread ("connect to
  // 192.0.2.7:80: Connection refused", "TLS handshake with example.com:443:
  // certificate verify failed (hostname mismatch)").
  virtual int WaitConnect(unsigned int timeout) = 0;
  // Opens a socket of peer's family (local gets the bound name) and connects
  // within timeout ms; results as WaitConnect, ZB_E_BAD_ADDRESS for a peer
  // that is not valid, ZB_E_STATE when a connection exists.
  virtual int Connect(CZBSocketAddress& local, CZBSocketAddress& peer, unsigned int timeout);
  // Connects to an address text such as "host:port" (a WebSocket: a "ws://"
  // URL, with the opening handshake); user and password are for
  // implementations that log in. Results as above.
  virtual int Connect(const char* url, const char* user, const char* password, unsigned int timeout);
  // Answers an upgrade request (WebSocket only): status 200 sends "101
  // Switching Protocols" with headers (whole "Name: value\r\n" lines) and
  // protocol, any other status refuses with that status. The bytes written,
  // or the write's failure; ZB_E_STATE when answered already.
  virtual int Accept(int status, const char* headers, const char* protocol, unsigned int timeout);
  // Adopts an accepted native socket (server side): ZB_OK; ZB_E_STATE for a
  // client socket or one that holds a connection; ZB_E_INVALID_ARG for
  // INVALID_SOCKET.
  virtual int Accept(unsigned long long socket, unsigned int timeout);
  // Writes the whole buffer, removing what went out, and returns the count.
  // timeout limits the time without progress: ZB_E_TIMEOUT leaves exactly
  // the unsent bytes in data. With timeout 0 it writes what fits now and
  // returns that count. ZB_E_WRITE when the write fails; ZB_E_STATE without
  // a connection.
  virtual int Send(CZBString& data, unsigned int timeout);
  // One write without waiting: bytes written (0: no room now), ZB_E_WRITE,
  // ZB_E_STATE.
  virtual int Send(const char* data, unsigned int length) = 0;
  // Waits up to timeout ms for room, then one write; 0 when none came.
  virtual int Send(const char* data, unsigned int length, unsigned int timeout) = 0;
  // One read into the buffer's free room (committed); the count, 0 without
  // room or data; results as the other Recv forms.
  virtual int Recv(CZBString& buffer, unsigned int timeout);
  // One read without waiting: bytes read (0: nothing yet), ZB_E_READ when
  // the peer closed or the read failed, ZB_E_STATE without a connection.
  virtual int Recv(char* buffer, unsigned int size) = 0;
  // Waits up to timeout ms for data, then one read; 0 when none came.
  virtual int Recv(char* buffer, unsigned int size, unsigned int timeout) = 0;
  // The native handle, INVALID_SOCKET without one.
  virtual unsigned long long GetSocket() = 0;
  // The local and the peer address; false without a connection.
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
