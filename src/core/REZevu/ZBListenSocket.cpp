#include "REZevu/ZBListenSocket.h"

#include <cstdio>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"

namespace {

// The calling thread's reason for an open of address that failed with the
// system's error.
void SetListenReason(const CZBSocketAddress& address, int error) {
  char text[ZB_ADDRSTRLEN];
  if (!address.IsValid())
    ZBSetErrorReason("listen: no valid local address");
  else
    ZBSetErrorReason("listen on %s: %s", address.ToString(text), ZBSystemErrorText(error));
}

}  // namespace

int CZBListenSocket::Open(const CZBSocketAddress& address, const char* label, int buffers, bool noDelay,
                          uint64_t retry) {
  return Open(address, label, buffers, noDelay, retry, false);
}

int CZBListenSocket::Open(const CZBSocketAddress& address, const char* label, int buffers, bool noDelay,
                          uint64_t retry, bool reusePort) {
  Close();
  ZBClearErrorReason();
  CZBSocketAddress local(address);
  ZBSOCKET s = local.IsValid() ? CZBSocket::TCPOpen(local, reusePort) : INVALID_SOCKET;
  int error = s == INVALID_SOCKET ? CZBSocket::GetLastError() : 0;
  // A reason the open wrote itself (the sharing option) stands; a failed
  // bind gets the address's below.
  const bool optionFailed = s == INVALID_SOCKET && ZBErrorReason()[0] != '\0';
  if (s != INVALID_SOCKET) {
    if (buffers > 0) CZBSocket::SetBuffers(s, buffers, buffers);
    if (noDelay) CZBSocket::SetNoDelay(s, true);
    // A burst of connections waits in the backlog while the owner takes
    // them; a short one overflows into client retransmits.
    if (CZBSocket::Listen(s, CZBSocket::MaxBacklog()) != 0) {
      error = CZBSocket::GetLastError();
      CZBSocket::Close(s);
      s = INVALID_SOCKET;
    }
  }
  if (s == INVALID_SOCKET && !optionFailed) SetListenReason(address, error);
  if (label) {
    char line[1200];
    if (s != INVALID_SOCKET)
      std::snprintf(line, sizeof(line), "%sListen OK.\n", label);
    else
      std::snprintf(line, sizeof(line), "%sListen Fail. %s\n", label, ZBErrorReason());
    ZBDBGOutput(line, -1, 1);
  }
  if (s == INVALID_SOCKET) {
    m_retry.Setup(retry);
    return ZB_E_FAILED;
  }
  m_socket = s;
  return ZB_OK;
}

int CZBListenSocket::Open(const CZBSocketAddress& address, int backlog, OpenFailure& failure) {
  Close();
  ZBClearErrorReason();
  failure = OpenFailure();
  CZBSocketAddress local(address);
  ZBSOCKET s = CZBSocket::TCPOpen(local);
  if (s == INVALID_SOCKET) {
    SetListenReason(address, CZBSocket::GetLastError());
    return ZB_E_FAILED;
  }
  if (CZBSocket::Listen(s, backlog) != 0) {
    int error = CZBSocket::GetLastError();
    if (!CZBSocket::IsWouldBlock(error)) {
      CZBSocket::Close(s);
      failure.listen = true;
      failure.error = error;
      SetListenReason(address, error);
      return ZB_E_FAILED;
    }
  }
  m_socket = s;
  return ZB_OK;
}

void CZBListenSocket::Close() {
  if (m_socket == INVALID_SOCKET) return;
  CZBSocket::Shutdown(m_socket, 2);
  CZBSocket::Close(m_socket);
  m_socket = INVALID_SOCKET;
}

void CZBListenSocket::Fail(uint64_t retry) {
  Close();
  m_retry.Setup(retry);
}

bool CZBListenSocket::IsDue() const {
  // A span of 0 means due now (the first attempt).
  return m_socket == INVALID_SOCKET && Remaining() == 0;
}

// A kBroken result leaves m_socket open: the caller decides whether to call Fail.
CZBListenSocket::Accepted CZBListenSocket::Accept(ZBSOCKET& handle, CZBSocketAddress* peer) {
  handle = CZBSocket::Accept(m_socket, peer);
  if (handle != INVALID_SOCKET) return kTaken;
  int error = CZBSocket::GetLastError();
  if (CZBSocket::IsWouldBlock(error)) return kNone;
  if (CZBSocket::IsAcceptRetry(error)) return kRetry;
  if (CZBSocket::IsOutOfResources(error)) return kStarved;
  return kBroken;
}
