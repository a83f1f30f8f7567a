#include "REZevu/ZBSocketWatch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "REZevu/ZBError.h"

// Level-triggered epoll: the epoll descriptor polls readable exactly while
// one of its sockets is ready, which is what a wait socket needs.

CZBSocketWatch::~CZBSocketWatch() {
  Close();
}

bool CZBSocketWatch::Open() {
  if (m_handle != INVALID_SOCKET) return true;
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return false;
  m_handle = static_cast<ZBSOCKET>(fd);
  return true;
}

void CZBSocketWatch::Close() {
  if (m_handle == INVALID_SOCKET) return;
  ::close(static_cast<int>(m_handle));
  m_handle = INVALID_SOCKET;
}

int CZBSocketWatch::Set(ZBSOCKET socket, bool read, bool write) {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (socket == INVALID_SOCKET || socket > static_cast<ZBSOCKET>(INT_MAX)) return ZB_E_INVALID_ARG;
  int ep = static_cast<int>(m_handle);
  int fd = static_cast<int>(socket);
  if (!read && !write) {
    if (epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT) return ZB_OK;
    return ZB_E_FAILED;
  }
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0) return ZB_OK;
  if (errno == ENOENT && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return ZB_OK;
  return ZB_E_FAILED;
}
