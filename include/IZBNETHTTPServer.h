// IZBNETHTTPServer is the embedded HTTP/HTTPS server: derive from it, override
// the request virtuals, Create once, then HTTPStart/HTTPStop listeners. Host
// threads call Create/Delete/HTTPStart/HTTPStop (Create and Delete not
// concurrently with any other call); the library calls OnHTTPRequest,
// OnWEBSRequest and OnRTSPRequest on its "HTTPServer" thread (or threads: see
// the constructor) and OnPolling on its "HTTPManager" thread.
#pragma once

#include "DEDovIzerDefine.h"
#include "REZevu/ZBObject.h"

class IZBHTTPSocket;
class IZBNETHTTPSession;
class INETHTTPManager;

class DEDOVIZER_API IZBNETHTTPServer : public CZBObject {
 public:
  // workers: the number of "HTTPServer" worker threads that serve the
  // sessions (1 when 0; at most 64). With more than one, sessions are
  // spread over them, each worker with its own lock and readiness set, and
  // OnHTTPRequest, OnWEBSRequest and OnRTSPRequest run on several threads
  // at once (for different sessions): the host's handlers must then be
  // thread-safe. One session's calls always come from one worker.
  explicit IZBNETHTTPServer(unsigned int workers = 1);
  IZBNETHTTPServer(const IZBNETHTTPServer&) = delete;
  IZBNETHTTPServer& operator=(const IZBNETHTTPServer&) = delete;
  // Slot 0: calls Delete.
  ~IZBNETHTTPServer() override;

  // Starts the manager with room for `listeners` listeners; the session
  // worker gets the two thread parameters. 0, -7 when created already, or
  // the thread start's failure code.
  virtual int Create(unsigned int listeners, int param1, unsigned long long param2);
  // Stops everything: listeners close, sessions still polled by the library
  // are ended. Always 0.
  virtual int Delete();
  // port in host byte order, family 2 or 23. The listening socket is opened
  // here: ZB_OK; ZB_E_FAILED when the port cannot be opened (in use, no
  // permission; no listener is left behind); ZB_E_STATE without Create;
  // ZB_E_NO_ROOM when no slot is free; ZB_E_EXISTS when it exists. Port 0
  // takes a slot and never opens. A listener that fails later (its socket
  // breaks) is reopened by the manager with its "Listen Fail." lines.
  // maxSessions bounds a TLS listener's live sessions (0: 16); at the limit
  // a new connection takes the place of the oldest one that has not made a
  // request yet, so slow or silent clients cannot keep others out.
  virtual int HTTPStart(unsigned short port, int family, bool ssl, int maxSessions);
  // 0, -7 without Create or slots, -11 when there is no such listener.
  virtual int HTTPStop(unsigned short port, int family);
  // An ordinary request is ready; -26 takes the session over. Default -10.
  virtual int OnHTTPRequest(IZBNETHTTPSession* session);
  // A WebSocket upgrade; -16 keeps the connection as HTTP. Default -10.
  virtual int OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket);
  // An RTSP-over-HTTP tunnel request with the session's connection.
  virtual int OnRTSPRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket);
  // Once per manager cycle; wait (ms until the next cycle) may be changed.
  virtual int OnPolling(unsigned int& wait);

  INETHTTPManager* GetManager() const { return m_manager; }
  unsigned int GetWorkerCount() const { return m_workers; }

 private:
  INETHTTPManager* m_manager;
  unsigned int m_workers;
};
