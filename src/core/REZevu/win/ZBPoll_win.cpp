#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#ifdef ZBWIN_POLL_PROBE
#include <unordered_set>
#endif

#include "ZBPoll_win.h"

// A poll set is a member table plus a wake object: changing the table while
// another thread waits on the set signals the wake object, so the waiter
// polls again with the new table, as epoll_ctl takes effect at once. Poll
// sets inside a set are flattened: their members and their wake objects go
// into the same WSAPoll call. Every set a waiter polls stays alive (shared
// ownership) until the waiter has read its results, even when another
// thread closes it meanwhile; the wake object closes with the last owner.
// Each membership has a serial number, so an event of a socket that was
// closed (and its number reused) while unlocked is not taken for the new
// member's.

namespace zbwin {
namespace {

SOCKET ToSocket(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

struct Member {
  uint32_t events;
  uint64_t data;
  uint64_t serial;
};

#ifdef ZBWIN_POLL_PROBE
// Test builds: the sets not yet destroyed, and how often a set was used
// after its destruction.
std::mutex g_probeLock;
std::unordered_set<const void*> g_liveSets;
long g_freedSetUses = 0;
#endif

struct Set {
  int wake = -1;
  std::map<int, Member> members;
  int waiting = 0;  // threads inside SetWait or Poll on it
#ifdef ZBWIN_POLL_PROBE
  Set() {
    std::lock_guard<std::mutex> lk(g_probeLock);
    g_liveSets.insert(this);
  }
#else
  Set() = default;
#endif
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;
  ~Set() {
    if (wake >= 0) ::closesocket(ToSocket(wake));
#ifdef ZBWIN_POLL_PROBE
    std::lock_guard<std::mutex> lk(g_probeLock);
    g_liveSets.erase(this);
#endif
  }
};

// The set behind a pointer about to be used; counts a destroyed one in test
// builds.
Set* Use(Set* set) {
#ifdef ZBWIN_POLL_PROBE
  std::lock_guard<std::mutex> lk(g_probeLock);
  if (set && g_liveSets.count(set) == 0) {
    ++g_freedSetUses;
    return nullptr;
  }
#endif
  return set;
}

std::mutex g_lock;
std::unordered_map<int, std::shared_ptr<Set>> g_sets;
int g_nextSet = 0x40000001;  // odd: Winsock handles are multiples of 4
uint64_t g_nextSerial = 1;

// Sets nested deeper than this are not looked into.
constexpr int kMaxDepth = 4;

short ToWsa(uint32_t events) {
  short w = 0;
  if (events & (kIn | kPri)) w |= POLLRDNORM;
  if (events & kOut) w |= POLLWRNORM;
  return w;
}

uint32_t FromWsa(short revents) {
  uint32_t e = 0;
  if (revents & (POLLRDNORM | POLLRDBAND)) e |= kIn;
  if (revents & POLLWRNORM) e |= kOut;
  if (revents & POLLERR) e |= kErr;
  if (revents & POLLHUP) e |= kHup;
  if (revents & POLLNVAL) e |= kNval;
  return e;
}

int SetErrno(int e) {
  errno = e;
  return -1;
}

// One WSAPoll entry and where its result goes.
struct Slot {
  int top;                     // index of the caller's entry (or member) it belongs to
  int fd;                      // the socket polled, for dropping closed members
  std::shared_ptr<Set> owner;  // the set the socket is a member of (null: top level)
  uint64_t serial;             // of that membership
  uint32_t wanted;             // interest of that member
  bool wake;                   // a set's wake object: only means "poll again"
};

// Lock held. The membership a slot stands for, or null when it has left
// (or its socket was closed and the number added again).
Member* StillMember(const Slot& s) {
  Set* owner = Use(s.owner.get());
  if (!owner) return nullptr;
  auto m = owner->members.find(s.fd);
  return m != owner->members.end() && m->second.serial == s.serial ? &m->second : nullptr;
}

// Lock held. Adds the entries of handle fd, standing for caller entry top.
void Expand(std::vector<WSAPOLLFD>& polls, std::vector<Slot>& slots, int top, int fd, uint32_t wanted,
            uint64_t serial, const std::shared_ptr<Set>& owner, int depth) {
  if (IsSet(fd)) {
    auto it = g_sets.find(fd);
    if (it == g_sets.end() || depth >= kMaxDepth) return;
    const std::shared_ptr<Set>& inner = it->second;
    ++inner->waiting;
    polls.push_back(WSAPOLLFD{ToSocket(inner->wake), POLLRDNORM, 0});
    slots.push_back(Slot{top, inner->wake, inner, 0, 0, true});
    // A set polls readable while a member is ready for its own interest.
    if (!(wanted & kIn)) return;
    for (const auto& m : inner->members)
      Expand(polls, slots, top, m.first, m.second.events, m.second.serial, inner, depth + 1);
    return;
  }
  polls.push_back(WSAPOLLFD{ToSocket(fd), ToWsa(wanted), 0});
  slots.push_back(Slot{top, fd, owner, serial, wanted, false});
}

// Lock held. Undoes the waiting counts Expand took.
void Release(const std::vector<Slot>& slots) {
  for (const Slot& s : slots)
    if (s.wake && s.owner)
      if (Set* set = Use(s.owner.get())) --set->waiting;
}

// Runs one WSAPoll over the expanded entries; fills ready[top] with the
// epoll-style events of each caller entry. Returns -1 on failure, else
// whether a wake object fired (the tables may have changed).
int PollOnce(std::vector<WSAPOLLFD>& polls, std::vector<Slot>& slots, std::vector<uint32_t>& ready,
             const std::vector<bool>& topIsSet, int timeout, std::unique_lock<std::mutex>& lk) {
  lk.unlock();
  int n = WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), timeout);
  int error = n < 0 ? WSAGetLastError() : 0;
  lk.lock();
  Release(slots);
  if (n < 0) {
    errno = error == WSAENOBUFS ? ENOMEM : EINVAL;
    return -1;
  }
  bool woken = false;
  for (size_t i = 0; i < polls.size(); ++i) {
    const Slot& s = slots[i];
    uint32_t got = FromWsa(polls[i].revents);
    if (got == 0) continue;
    if (s.wake) {
      woken = true;
      continue;
    }
    if (s.owner && !StillMember(s)) continue;  // left, or closed, while unlocked
    if (got & kNval) {
      // A socket closed behind the sets' back leaves the set it was in, as
      // the kernel does.
      if (s.owner) {
        s.owner->members.erase(s.fd);
        continue;
      }
      ready[s.top] |= kNval;
      continue;
    }
    uint32_t hit = got & (s.wanted | kErr | kHup);
    if (hit == 0) continue;
    ready[s.top] |= topIsSet[s.top] ? kIn : hit;
  }
  return woken ? 1 : 0;
}

int Remaining(std::chrono::steady_clock::time_point end, int timeout) {
  if (timeout < 0) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
}

}  // namespace

bool IsSet(int handle) {
  return handle > 0 && (handle & 1) != 0;
}

int WakeCreate() {
  // A UDP socket connected to itself: a datagram sent makes it readable.
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return SetErrno(EMFILE);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(a);
  u_long nonblocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::ioctlsocket(s, FIONBIO, &nonblocking) != 0 || s > static_cast<SOCKET>(INT_MAX)) {
    ::closesocket(s);
    return SetErrno(EMFILE);
  }
  return static_cast<int>(s);
}

int WakeSignal(int wake) {
  const char one = 1;
  if (::send(ToSocket(wake), &one, 1, 0) == 1) return 0;
  // A full buffer is still a signal: the socket is readable already.
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : SetErrno(EBADF);
}

int WakeDrain(int wake) {
  char buffer[64];
  while (::recv(ToSocket(wake), buffer, sizeof(buffer), 0) > 0) {
  }
  return 0;
}

int SetCreate() {
  int wake = WakeCreate();
  if (wake < 0) return -1;
  std::lock_guard<std::mutex> lk(g_lock);
  std::shared_ptr<Set> set;
  try {
    set = std::make_shared<Set>();
  } catch (const std::bad_alloc&) {
    ::closesocket(ToSocket(wake));
    return SetErrno(ENOMEM);
  }
  set->wake = wake;  // closed with the set from here on
  try {
    int handle = g_nextSet;
    g_sets[handle] = set;
    g_nextSet = g_nextSet >= INT_MAX - 2 ? 0x40000001 : g_nextSet + 2;
    return handle;
  } catch (const std::bad_alloc&) {
    return SetErrno(ENOMEM);
  }
}

int SetControl(int set, int op, int fd, uint32_t events, uint64_t data) {
  std::lock_guard<std::mutex> lk(g_lock);
  auto it = g_sets.find(set);
  if (it == g_sets.end()) return SetErrno(EBADF);
  Set& s = *it->second;
  if (fd < 0 || fd == set) return SetErrno(EINVAL);
  if (IsSet(fd) && g_sets.find(fd) == g_sets.end()) return SetErrno(EBADF);
  auto m = s.members.find(fd);
  switch (op) {
    case kCtlAdd:
      if (m != s.members.end()) return SetErrno(EEXIST);
      try {
        s.members.emplace(fd, Member{events, data, g_nextSerial++});
      } catch (const std::bad_alloc&) {
        return SetErrno(ENOMEM);
      }
      break;
    case kCtlMod:
      if (m == s.members.end()) return SetErrno(ENOENT);
      m->second.events = events;
      m->second.data = data;
      break;
    case kCtlDel:
      if (m == s.members.end()) return SetErrno(ENOENT);
      s.members.erase(m);
      break;
    default:
      return SetErrno(EINVAL);
  }
  if (s.waiting > 0) WakeSignal(s.wake);
  return 0;
}

int SetWait(int set, uint32_t* events, uint64_t* data, int max, int timeout) {
  if (!events || !data || max <= 0) return SetErrno(EINVAL);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
  std::unique_lock<std::mutex> lk(g_lock);
  for (;;) {
    auto it = g_sets.find(set);
    if (it == g_sets.end()) return SetErrno(EBADF);
    std::shared_ptr<Set> self = it->second;  // alive while unlocked
    std::vector<WSAPOLLFD> polls;
    std::vector<Slot> slots;
    std::vector<int> fds;
    std::vector<uint64_t> values;
    std::vector<uint64_t> serials;
    std::vector<bool> isSet;
    ++self->waiting;
    polls.push_back(WSAPOLLFD{ToSocket(self->wake), POLLRDNORM, 0});
    slots.push_back(Slot{0, self->wake, self, 0, 0, true});
    fds.push_back(-1);
    values.push_back(0);
    serials.push_back(0);
    isSet.push_back(false);
    for (const auto& m : self->members) {
      int top = static_cast<int>(fds.size());
      fds.push_back(m.first);
      values.push_back(m.second.data);
      serials.push_back(m.second.serial);
      isSet.push_back(IsSet(m.first));
      Expand(polls, slots, top, m.first, m.second.events, m.second.serial, self, 0);
    }
    std::vector<uint32_t> ready(fds.size(), 0);
    int woken = PollOnce(polls, slots, ready, isSet, Remaining(end, timeout), lk);
    if (woken < 0) return -1;
    WakeDrain(self->wake);
    int n = 0;
    for (size_t i = 1; i < fds.size() && n < max; ++i) {
      if (ready[i] == 0 || (ready[i] & kNval)) continue;
      // Only members still there: one may have left while unlocked.
      auto m = self->members.find(fds[i]);
      if (m == self->members.end() || m->second.serial != serials[i]) continue;
      events[n] = ready[i];
      data[n] = values[i];
      ++n;
    }
    if (n > 0) return n;
    int left = Remaining(end, timeout);
    if (left == 0) return 0;
    // Woken for a change, or a member that left: poll again with the rest.
  }
}

int Poll(PollFd* fds, size_t count, int timeout) {
  if (!fds && count > 0) return SetErrno(EINVAL);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
  std::unique_lock<std::mutex> lk(g_lock);
  for (;;) {
    std::vector<WSAPOLLFD> polls;
    std::vector<Slot> slots;
    std::vector<bool> isSet(count, false);
    int n = 0;
    for (size_t i = 0; i < count; ++i) {
      fds[i].revents = 0;
      if (fds[i].fd < 0) continue;
      if (IsSet(fds[i].fd)) {
        if (g_sets.find(fds[i].fd) == g_sets.end()) {
          fds[i].revents = static_cast<short>(kNval);
          ++n;
          continue;
        }
        isSet[i] = true;
      }
      Expand(polls, slots, static_cast<int>(i), fds[i].fd, static_cast<uint16_t>(fds[i].events), 0, nullptr,
             0);
    }
    if (n > 0) {
      Release(slots);
      return n;
    }
    if (polls.empty()) {
      // Nothing to poll: WSAPoll refuses that, so this is a plain sleep.
      lk.unlock();
      int left = Remaining(end, timeout);
      if (left < 0) return SetErrno(EINVAL);
      ::Sleep(static_cast<DWORD>(left));
      return 0;
    }
    std::vector<uint32_t> ready(count, 0);
    int woken = PollOnce(polls, slots, ready, isSet, Remaining(end, timeout), lk);
    if (woken < 0) return -1;
    for (size_t i = 0; i < count; ++i) {
      fds[i].revents = static_cast<short>(ready[i]);
      if (ready[i]) ++n;
    }
    if (n > 0 || Remaining(end, timeout) == 0) return n;
  }
}

// Lock held. Takes handle out of every set it is a member of; the sets'
// waiters poll again without it.
void LeaveSets(int handle) {
  for (auto& entry : g_sets) {
    Set& set = *entry.second;
    if (set.members.erase(handle) > 0 && set.waiting > 0) WakeSignal(set.wake);
  }
}

int Close(int handle) {
  if (handle < 0) return SetErrno(EBADF);
  std::shared_ptr<Set> set;  // a set closes its wake object with its last owner
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (IsSet(handle)) {
      auto it = g_sets.find(handle);
      if (it == g_sets.end()) return SetErrno(EBADF);
      set = it->second;
      g_sets.erase(it);
      // A waiter on it, or on an outer set, polls again and finds it gone.
      WakeSignal(set->wake);
    }
    // A closed socket leaves the sets at once, as it leaves an epoll: its
    // number may be reused at once, and would wake the old member's waiter.
    LeaveSets(handle);
  }
  if (set) return 0;
  return ::closesocket(ToSocket(handle)) == 0 ? 0 : SetErrno(EBADF);
}

#ifdef ZBWIN_POLL_PROBE
long FreedSetUses() {
  std::lock_guard<std::mutex> lk(g_probeLock);
  return g_freedSetUses;
}
#endif

}  // namespace zbwin

#ifdef ZBWIN_POLL_PROBE
ZB_EXTERN_C REZEVU_API long ZBWinPollFreedSetUses(void) {
  return zbwin::FreedSetUses();
}
#endif
