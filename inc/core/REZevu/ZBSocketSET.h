// CZBSocketSET waits for read or write readiness on any number of sockets
// (no descriptor-number limit). Fill it with Select, Wait once, then ask
// CheckRecv/CheckSend. One thread at a time per set.
#pragma once

#include <vector>

#include "REZevu/ZBDefine.h"

class REZEVU_API CZBSocketSET {
 public:
  CZBSocketSET() = default;
  // A set holding one socket.
  CZBSocketSET(ZBSOCKET socket, bool read, bool write) { Select(socket, read, write); }

  // Sets the interest of socket (replacing an earlier one); with neither read
  // nor write the socket leaves the set. 0, or ZB_E_INVALID_ARG for an invalid socket.
  int Select(ZBSOCKET socket, bool read, bool write);
  // Waits up to ms milliseconds (0 only polls, < 0 waits without limit).
  // > 0: number of sockets ready; 0: none; < 0: the wait failed (also when a
  // socket in the set is not open).
  int Wait(int ms);
  // After Wait: readable, or hung up / failed so that a read sees the fault.
  // Only for sockets selected for reading.
  bool CheckRecv(ZBSOCKET socket) const;
  // After Wait: writable, or hung up / failed so that a write sees the fault.
  // Only for sockets selected for writing.
  bool CheckSend(ZBSOCKET socket) const;
  // Empties the set.
  void Reset() { m_entries.clear(); }
  size_t GetCount() const { return m_entries.size(); }

 private:
  // Same layout as the platform's poll entry (checked in the source).
  struct Entry {
    int fd;
    short events;
    short revents;
  };
  const Entry* Find(ZBSOCKET socket) const;

  std::vector<Entry> m_entries;
};
