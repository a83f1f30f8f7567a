// CZBSocketWatch gathers any number of sockets, each with its own read and
// write interest, behind one pollable handle: the handle is readable while a
// socket of the set is ready for its interest (or has failed), so one thread
// pool wait socket can stand for many sockets. One thread at a time per
// object; the handle itself may be polled from any thread.
#pragma once

#include "REZevu/ZBDefine.h"

class REZEVU_API CZBSocketWatch {
 public:
  CZBSocketWatch() = default;
  ~CZBSocketWatch();
  CZBSocketWatch(const CZBSocketWatch&) = delete;
  CZBSocketWatch& operator=(const CZBSocketWatch&) = delete;

  // Creates the handle; true when it exists (also when it did already).
  bool Open();
  void Close();
  // The handle to wait on, INVALID_SOCKET until Open succeeded.
  ZBSOCKET GetHandle() const { return m_handle; }

  // Sets the interest of socket (adding it when new); with neither read nor
  // write the socket leaves the set. Remove sockets before closing them.
  // 0 done; -7 not open; -4 invalid socket; -1 the OS refused.
  int Set(ZBSOCKET socket, bool read, bool write);
  int Remove(ZBSOCKET socket) { return Set(socket, false, false); }

 private:
  ZBSOCKET m_handle = INVALID_SOCKET;
};
