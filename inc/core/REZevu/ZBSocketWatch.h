// CZBSocketWatch gathers any number of sockets, each with its own read and
// write interest and a context pointer, behind one pollable handle: the
// handle is readable while a socket of the set is ready for its interest (or
// has failed), so one thread pool wait socket can stand for many sockets,
// and Wait tells which of them are ready. One thread at a time per object;
// the handle itself may be polled from any thread.
#pragma once

#include "REZevu/ZBDefine.h"

class REZEVU_API CZBSocketWatch {
 public:
  // One ready socket, named by the context it was given with.
  struct Event {
    void* context;
    bool read;   // readable (data, or the peer closed)
    bool write;  // writable (also: a connect has finished)
    bool error;  // failed or hung up: the next socket call tells how
  };

  CZBSocketWatch() = default;
  ~CZBSocketWatch();
  CZBSocketWatch(const CZBSocketWatch&) = delete;
  CZBSocketWatch& operator=(const CZBSocketWatch&) = delete;

  // Creates the handle; true when it exists (also when it did already).
  bool Open();
  void Close();
  // The handle to wait on, INVALID_SOCKET until Open succeeded.
  ZBSOCKET GetHandle() const { return m_handle; }

  // Sets the interest and context of socket (adding it when new); with
  // neither read nor write the socket leaves the set. Remove sockets before
  // closing them. 0 done; ZB_E_STATE not open; ZB_E_INVALID_ARG invalid
  // socket; ZB_E_FAILED the OS refused.
  int Set(ZBSOCKET socket, bool read, bool write, void* context = nullptr);
  int Remove(ZBSOCKET socket) { return Set(socket, false, false); }

  // Fills up to max events of ready sockets, waiting up to ms milliseconds
  // for the first (0 only looks). A socket stays ready, and is reported
  // again, until it is served. The number of events; ZB_E_STATE not open;
  // ZB_E_INVALID_ARG no room given; ZB_E_FAILED the OS refused.
  int Wait(Event* events, int max, int ms);

 private:
  ZBSOCKET m_handle = INVALID_SOCKET;
};
