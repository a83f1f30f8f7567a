/*
 * Wraps one epoll instance that reports ready sockets by the context pointer given for each. Open
 * has to come before Set and Wait, which return ZB_E_STATE without it; Close drops the descriptor,
 * and Open may then be called again. The registrations live in the kernel: Set changes them there,
 * and Wait copies out what the kernel reports.
 */
#include "REZevu/ZBSocketWatch.h"

#include <cerrno>
#include <climits>

#include "REZevu/ZBError.h"

#ifdef _WIN32
#include "win/ZBPosixPoll_win.h"
#else
#include <sys/epoll.h>
#include <unistd.h>
#endif

// Level-triggered epoll: the epoll descriptor polls readable exactly while
// one of its sockets is ready, which is what a wait socket needs.

namespace {
// Events taken by one Wait call from the stack; more stay ready for the next.
constexpr int kWaitBatch = 256;
}  // namespace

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

int CZBSocketWatch::Set(ZBSOCKET socket, bool read, bool write, void* context) {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (socket == INVALID_SOCKET || socket > static_cast<ZBSOCKET>(INT_MAX)) return ZB_E_INVALID_ARG;
  int ep = static_cast<int>(m_handle);
  int fd = static_cast<int>(socket);
  if (!read && !write) {
    // Removing a socket that is not registered counts as done.
    if (epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT) return ZB_OK;
    return ZB_E_FAILED;
  }
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.ptr = context;
  // Changing comes first and adding is the fallback, so the caller need not know whether the
  // socket is registered already.
  if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0) return ZB_OK;
  if (errno == ENOENT && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return ZB_OK;
  return ZB_E_FAILED;
}

int CZBSocketWatch::Wait(Event* events, int max, int ms) {
  if (m_handle == INVALID_SOCKET) return ZB_E_STATE;
  if (!events || max <= 0) return ZB_E_INVALID_ARG;
  epoll_event ready[kWaitBatch];
  int n;
  do {
    // With max 1000 one call still returns at most 256 events.
    n = epoll_wait(static_cast<int>(m_handle), ready, max < kWaitBatch ? max : kWaitBatch, ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ZB_E_FAILED;
  for (int i = 0; i < n; ++i) {
    events[i].context = ready[i].data.ptr;
    events[i].read = (ready[i].events & EPOLLIN) != 0;
    events[i].write = (ready[i].events & EPOLLOUT) != 0;
    // epoll reports these two unasked, so error can be set while read and write are both false.
    events[i].error = (ready[i].events & (EPOLLERR | EPOLLHUP)) != 0;
  }
  return n;
}
