// IHTTPSocket: the plain TCP implementation of IZBHTTPSocket over one
// non-blocking native socket; the TLS socket derives from it. One thread at a
// time per object (AddRef/Release from any).
#pragma once

#include "IZBHTTPSocket.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketAddress.h"

class IHTTPSocket : public IZBHTTPSocket {
 public:
  explicit IHTTPSocket(bool client = true);

  int Close() override;
  int WaitConnect(unsigned int timeout) override;
  int Connect(CZBSocketAddress& local, CZBSocketAddress& peer, unsigned int timeout) override;
  int Connect(const char* url, const char* user, const char* password, unsigned int timeout) override;
  int Accept(int status, const char* headers, const char* protocol, unsigned int timeout) override;
  int Accept(unsigned long long socket, unsigned int timeout) override;
  using IZBHTTPSocket::Send;
  int Send(const char* data, unsigned int length) override;
  int Send(const char* data, unsigned int length, unsigned int timeout) override;
  // One write of count slices in order, without waiting (the library's
  // own; not a slot of IZBHTTPSocket): bytes written, 0 when there is no
  // room now, ZB_E_WRITE, ZB_E_STATE. Plain TCP sends them in one gathered
  // call; TLS writes them one after the other while the connection takes
  // them.
  virtual int SendGather(const CZBSendSlice* slices, int count);
  using IZBHTTPSocket::Recv;
  int Recv(char* buffer, unsigned int size) override;
  int Recv(char* buffer, unsigned int size, unsigned int timeout) override;
  unsigned long long GetSocket() override { return m_handle; }
  bool GetAddressL(CZBSocketAddress& address) override;
  bool GetAddressP(CZBSocketAddress& address) override;
  // The peer address GetAddressP gives from now on instead of the
  // connection's own: the client's that a PROXY header named (accepting
  // thread, before the socket is handed on).
  void SetPeer(const CZBSocketAddress& peer) {
    m_proxypeer = peer;
    m_proxyset = true;
  }
  // After a Recv gave ZB_E_READ: true when the peer ended its side in order
  // (TCP's end of stream; over TLS its closing alert, or the end of stream
  // without it, which many servers send), false for a reset or another
  // failure. A body that runs until the close is whole only after the
  // former. The thread that reads.
  bool IsOrderlyEnd() const { return m_orderlyEnd; }

 protected:
  // Closes a handle still held (Release has normally closed it already).
  ~IHTTPSocket() override;

  // One wait on the handle: the set's result (< 0 failed, 0 nothing ready),
  // with readable / writable filled for the interests asked for.
  int WaitSocket(bool read, bool write, unsigned int timeout, bool* readable, bool* writable);

  // The connect's failure reason "connect to ADDRESS: what" on the calling
  // thread, with the debug line "Connect Error(error) " + that reason.
  void ConnectFailed(int error, const char* what);

  unsigned long long m_handle;   // INVALID_SOCKET while none is held
  CZBSocketAddress m_remote;     // the address of the last Connect (client)
  CZBSocketAddress m_proxypeer;  // SetPeer's address
  bool m_proxyset = false;
  bool m_orderlyEnd = false;  // the last ZB_E_READ of Recv was the peer's end
};
