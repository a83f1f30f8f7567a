// Readiness primitives of the base library on Windows, built on WSAPoll:
// poll sets that behave like level-triggered epoll (and may hold other poll
// sets, so a socket watch can stand for many sockets inside a thread pool),
// wake objects that behave like an eventfd, and a poll() that accepts poll
// set handles beside sockets. Handles are ints: sockets by their number,
// poll sets by odd numbers a socket never has. Internal to the base
// library; any thread may call every function. Winsock must be started.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zbwin {

// Event bits, with the values Linux gives them.
constexpr uint32_t kIn = 0x001;
constexpr uint32_t kPri = 0x002;
constexpr uint32_t kOut = 0x004;
constexpr uint32_t kErr = 0x008;
constexpr uint32_t kHup = 0x010;
constexpr uint32_t kNval = 0x020;

constexpr int kCtlAdd = 1;
constexpr int kCtlDel = 2;
constexpr int kCtlMod = 3;

struct PollFd {
  int fd;
  short events;
  short revents;
};

// True for a handle made by SetCreate.
bool IsSet(int handle);
// A new empty poll set, or -1 (errno set).
int SetCreate();
// Adds, changes or removes fd with its interest and a value handed back by
// SetWait. 0, or -1 with errno EEXIST, ENOENT, EBADF or EINVAL.
int SetControl(int set, int op, int fd, uint32_t events, uint64_t data);
// Waits up to timeout ms (< 0 without limit) for members ready for their
// interest and fills up to max (events, data) pairs. A member poll set is
// ready for reading while one of its own members is ready. Members found
// closed leave the set, as closed descriptors leave an epoll.
int SetWait(int set, uint32_t* events, uint64_t* data, int max, int timeout);

// A wake object: a socket that polls readable after Signal until Drain.
int WakeCreate();
int WakeSignal(int wake);
int WakeDrain(int wake);

// poll() over sockets and poll sets; the number of entries with events.
int Poll(PollFd* fds, size_t count, int timeout);
// Closes a poll set or a socket. A socket leaves every set at once; a set
// stays alive for the waiters polling it until they return.
int Close(int handle);

}  // namespace zbwin

#ifdef ZBWIN_POLL_PROBE
#include "REZevu/ZBDefine.h"
// Test builds: how often a poll set was used after it was destroyed.
ZB_EXTERN_C REZEVU_API long ZBWinPollFreedSetUses(void);
#endif
