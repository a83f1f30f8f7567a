/*
 * Keeps a list of sockets with the events wanted on each and waits for them with a single poll()
 * call. Select edits the list, Wait has the kernel fill in revents, and CheckRecv and CheckSend
 * then read those results through Find. A socket's result stands until the next Wait or until
 * Select touches its entry.
 */
#include "REZevu/ZBSocketSET.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>

#ifdef _WIN32
#include "win/ZBPosixPoll_win.h"
#else
#include <poll.h>
#endif

#include "REZevu/ZBError.h"

namespace {
// poll() reports hang-up and error without being asked. Counting them as ready sends the caller on
// to the socket call, where the end or the error shows.
const short kReadReady = POLLIN | POLLPRI | POLLHUP | POLLERR;
const short kWriteReady = POLLOUT | POLLHUP | POLLERR;
}  // namespace

int CZBSocketSET::Select(ZBSOCKET socket, bool read, bool write) {
  if (socket > static_cast<ZBSOCKET>(INT_MAX)) return ZB_E_INVALID_ARG;
  int fd = static_cast<int>(socket);
  short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].fd != fd) continue;
    if (events == 0) {
      m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      m_entries[i].events = events;
      // The old result belongs to the old events, so both checks say false until the next Wait.
      m_entries[i].revents = 0;
    }
    return 0;
  }
  if (events != 0) m_entries.push_back(Entry{fd, events, 0});
  return 0;
}

int CZBSocketSET::Wait(int ms) {
  // The entries are handed to poll() as they are.
  static_assert(sizeof(Entry) == sizeof(pollfd), "poll entry layout");
  static_assert(offsetof(Entry, fd) == offsetof(pollfd, fd), "poll entry layout");
  static_assert(offsetof(Entry, events) == offsetof(pollfd, events), "poll entry layout");
  static_assert(offsetof(Entry, revents) == offsetof(pollfd, revents), "poll entry layout");
  for (Entry& e : m_entries) e.revents = 0;
  if (m_entries.empty() && ms < 0) return ZB_E_FAILED;  // nothing could ever wake it
  pollfd* fds = reinterpret_cast<pollfd*>(m_entries.data());
  // Real time, not the test clock: this is an actual wait in the kernel.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  int left = ms;
  for (;;) {
    int n = ::poll(fds, static_cast<nfds_t>(m_entries.size()), left);
    if (n >= 0) {
      for (const Entry& e : m_entries)
        if (e.revents & POLLNVAL) return ZB_E_FAILED;  // a socket in the set is not open
      return n;
    }
    if (errno != EINTR) return ZB_E_FAILED;
    // After a signal only the remaining time is waited: 500 ms interrupted after 200 leaves about
    // 300. A zero or negative ms goes to poll() again unchanged.
    if (ms > 0) {
      auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
    }
  }
}

const CZBSocketSET::Entry* CZBSocketSET::Find(ZBSOCKET socket) const {
  if (socket > static_cast<ZBSOCKET>(INT_MAX)) return nullptr;
  int fd = static_cast<int>(socket);
  for (const Entry& e : m_entries)
    if (e.fd == fd) return &e;
  return nullptr;
}

bool CZBSocketSET::CheckRecv(ZBSOCKET socket) const {
  const Entry* e = Find(socket);
  // A hang-up on an entry selected for writing alone counts for CheckSend, not here.
  return e && (e->events & POLLIN) && (e->revents & kReadReady);
}

bool CZBSocketSET::CheckSend(ZBSOCKET socket) const {
  const Entry* e = Find(socket);
  return e && (e->events & POLLOUT) && (e->revents & kWriteReady);
}
