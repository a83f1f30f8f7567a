// The POSIX names the base library's readiness code uses (epoll, eventfd,
// poll, and read/write/close on those handles), mapped to the WSAPoll-based
// primitives of ZBPoll_win.h, so that code compiles unchanged on Windows.
// Include it last, and never together with <winsock2.h> or <io.h>.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include "ZBPoll_win.h"

#define EPOLLIN zbwin::kIn
#define EPOLLPRI zbwin::kPri
#define EPOLLOUT zbwin::kOut
#define EPOLLERR zbwin::kErr
#define EPOLLHUP zbwin::kHup
#define EPOLL_CTL_ADD zbwin::kCtlAdd
#define EPOLL_CTL_DEL zbwin::kCtlDel
#define EPOLL_CTL_MOD zbwin::kCtlMod
#define EPOLL_CLOEXEC 0
#define EFD_NONBLOCK 0
#define EFD_CLOEXEC 0
#define POLLIN static_cast<short>(zbwin::kIn)
#define POLLPRI static_cast<short>(zbwin::kPri)
#define POLLOUT static_cast<short>(zbwin::kOut)
#define POLLERR static_cast<short>(zbwin::kErr)
#define POLLHUP static_cast<short>(zbwin::kHup)
#define POLLNVAL static_cast<short>(zbwin::kNval)

typedef union epoll_data {
  void* ptr;
  int fd;
  uint32_t u32;
  uint64_t u64;
} epoll_data_t;

struct epoll_event {
  uint32_t events;
  epoll_data_t data;
};

typedef zbwin::PollFd pollfd;
typedef unsigned long nfds_t;

inline int epoll_create1(int) {
  return zbwin::SetCreate();
}

inline int epoll_ctl(int set, int op, int fd, epoll_event* ev) {
  return zbwin::SetControl(set, op, fd, ev ? ev->events : 0, ev ? ev->data.u64 : 0);
}

inline int epoll_wait(int set, epoll_event* out, int max, int timeout) {
  constexpr int kBatch = 256;
  uint32_t events[kBatch];
  uint64_t data[kBatch];
  int n = zbwin::SetWait(set, events, data, max < kBatch ? max : kBatch, timeout);
  for (int i = 0; i < n; ++i) {
    out[i].events = events[i];
    out[i].data.u64 = data[i];
  }
  return n;
}

inline int eventfd(unsigned int, int) {
  return zbwin::WakeCreate();
}

inline int poll(pollfd* fds, nfds_t count, int timeout) {
  return zbwin::Poll(fds, count, timeout);
}

// An eventfd counter is 8 bytes: a write signals, a read drains.
inline ssize_t write(int wake, const void*, size_t length) {
  return zbwin::WakeSignal(wake) == 0 ? static_cast<ssize_t>(length) : -1;
}

inline ssize_t read(int wake, void*, size_t length) {
  return zbwin::WakeDrain(wake) == 0 ? static_cast<ssize_t>(length) : -1;
}

inline int close(int handle) {
  return zbwin::Close(handle);
}
