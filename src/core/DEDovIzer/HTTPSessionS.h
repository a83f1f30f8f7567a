// IHTTPSessionS is the server side of one accepted connection: a non-blocking
// state machine that reads and classifies requests, hands them to the host
// and sends the answers. OnAccept runs on "HTTPManager", every poll step on
// the "HTTPServer" worker. The host may answer (HTTPDone, push operations)
// from any thread while the session waits in state 16; HTTPPush, HTTPPushPKT
// and HTTPPushPKTCancel may feed a running stream from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "IZBHTTPSocket.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBSocketAddress.h"
#include "REZevu/ZBSocketSET.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBTime.h"

class INETHTTPManager;
class INETHTTPServer;
class IZBNETHTTPServer;
class IWYFile;

// Time spans of a server session, in milliseconds.
constexpr uint64_t HTTPS_SPAN_HANDSHAKE = 1000;  // the whole TLS handshake
// A request head, from its first byte; also the idle span after the accept
// step and after a kept answer.
constexpr uint64_t HTTPS_SPAN_HEAD = 30000;
constexpr uint64_t HTTPS_SPAN_BODY = 30000;   // a request body without progress
constexpr uint64_t HTTPS_SPAN_DRAIN = 3000;   // a stopped stream's last bytes, without progress
constexpr uint64_t HTTPS_SPAN_LINGER = 1000;  // discarding an unread body after the answer

// States of a server session.
enum HTTPSessionState : unsigned int {
  HTTPS_CLOSED = 0,
  HTTPS_HANDSHAKE = 1,   // TLS server handshake, driven by socket readiness
  HTTPS_RECV = 2,        // waiting for (the rest of) a request
  HTTPS_SEND = 3,        // sending a status answer
  HTTPS_CLOSING = 6,     // sending side done; input is discarded until the
                         // peer closes or the timer runs out
  HTTPS_RECV_BODY = 11,  // chunked request body, read by the host
  HTTPS_REQUEST = 16,    // request complete, waiting for the host's answer
  HTTPS_PUSH = 20,
  HTTPS_PUSH_PKT = 21,
  HTTPS_PAGE = 22,
  HTTPS_PACKET = 23,
};

class IHTTPSessionS : public IZBNETHTTPSession {
 public:
  explicit IHTTPSessionS(std::shared_ptr<INETHTTPServer> listener);

  int Release() override;
  bool IsSSL() const override;
  int OnPolling(CZBMessageT* message, unsigned int id, unsigned int& wait) override;
  int Close() override;
  int HTTPDone(const char* page, const char* contentType) override;
  int HTTPDone(CPacket* packet, const char* contentType) override;
  int HTTPDone(int status) override;
  int HTTPPushStart(const char* contentType) override;
  int HTTPPushStop() override;
  int HTTPPush(CZBString& data, const char* contentType, const char* boundary) override;
  int HTTPPush(CZBString& data) override;
  int HTTPPushPKTStart(const char* contentType, unsigned int maxPackets, unsigned int maxBytes) override;
  int HTTPPushPKTStop() override;
  int HTTPPushPKT(IZBHTTPPacket* packet) override;
  int HTTPPushPKTCancel() override;
  using IZBNETHTTPSession::HTTPRecvData;
  int HTTPRecvData(char* buffer, int& size, unsigned int timeout) override;
  int HTTPFinish(int result) override;

  // Own operations, in slot order.
  virtual int OnAccept();
  virtual int SocketSend(const char* data, unsigned int length, CZBSocketSET* set);
  virtual int SocketSendBuffer(CZBString& data, CZBSocketSET* set);
  virtual int SocketRecv(char* buffer, unsigned int size, CZBSocketSET* set);
  virtual int SocketRecvBuffer(CZBString& buffer, CZBSocketSET* set);
  virtual int Abort(int result);
  virtual int OnHTTPRequest();
  virtual int OnExchange(CZBSocketSET* set);
  virtual int OnRecvCommand(unsigned int& wait);
  virtual int OnSendResponse(unsigned int& wait);
  virtual int OnSendPush(unsigned int& wait);
  virtual int OnSendPacketStream(unsigned int& wait);
  virtual int SendPacket(unsigned int& wait, CZBSocketSET* set);
  virtual int OnSendPacket(unsigned int& wait);
  virtual int OnSendPage(unsigned int& wait);
  // The accept step for a connection the listener accepted already (peer
  // is its address): takes ownership of handle, also on failure.
  int TakeConnection(ZBSOCKET handle, const CZBSocketAddress& peer);
  // The TLS server handshake (state 1) and the chunked body the host has
  // not read yet (state 11).
  int OnHandshake(unsigned int& wait);
  int OnRecvBody(unsigned int& wait);

  // The listener at its session limit ends this session to make room
  // (any thread): it has not completed a request head yet.
  void Evict();
  // Handshaking sessions are evicted before those that wait for a head.
  bool IsHandshaking() const { return m_handshaking.load(std::memory_order_relaxed); }
  // Handshaking, and the client has not sent its first handshake message.
  // The listener's list of sessions without a request holds this one (set
  // and cleared by the listener under its list lock).
  void SetListed(bool listed) { m_listed.store(listed, std::memory_order_release); }
  bool IsSilent() const { return IsHandshaking() && !m_hsheard.load(std::memory_order_relaxed); }

  // Manager link. SetManager attaches only a session without a manager;
  // TakeManager clears the link if it points at manager and hands back the
  // hold, so exactly one caller wins a detach.
  bool SetManager(const std::shared_ptr<INETHTTPManager>& manager);
  std::shared_ptr<INETHTTPManager> TakeManager(INETHTTPManager* manager);
  std::shared_ptr<INETHTTPManager> GetManager();

  IZBHTTPSocket* GetSocket() { return m_socket.Get(); }
  // The index of the manager's worker that serves this session (set by the
  // manager before the session is attached).
  unsigned int GetWorker() const { return m_worker.load(std::memory_order_relaxed); }
  void SetWorker(unsigned int worker) { m_worker.store(worker, std::memory_order_relaxed); }
  // Calls of OnPolling so far (a debug counter for scheduling checks).
  unsigned long long GetPollCount() const { return m_polls.load(std::memory_order_relaxed); }

 protected:
  ~IHTTPSessionS() override;

 private:
  // The readiness a state waits for (UpdateWait), filled by its row's
  // interest function.
  struct Interest {
    bool read = false;
    bool write = false;
    bool now = false;  // the next pass is due at once
  };
  struct StateRule;
  static const StateRule s_rules[];
  static const StateRule* RuleOf(unsigned int state);
  int OnClosed(unsigned int& wait);
  int OnClosing(unsigned int& wait);
  void HandshakeInterest(Interest& in);
  void ReadInterest(Interest& in);
  void BodyInterest(Interest& in);
  void AnswerInterest(Interest& in);
  // Called through the state table by UpdateWait, which holds m_outlock.
  void StreamInterest(Interest& in) ZB_REQUIRES(m_outlock);
  // The state has work that no readiness announces.
  bool IsBusy(unsigned int state);
  // Writes why a session ended, unless it ended as sessions do (Abort).
  void LogEnd(int result);
  // The step of the current state's row; < 0 ends the session.
  int RunStep(unsigned int& wait);
  // State 2 with nothing buffered: the buffers go until the next bytes come.
  void ReleaseIdleBuffers();
  // Registers read/write interest and the next wait for the new state.
  void UpdateWait(unsigned int& wait);
  // Has the worker call this session at once (an answer from any thread).
  void WakeManager();
  // Detaches from the manager if attached.
  void LeaveManager();
  // Leaves the listener's list of sessions that may be evicted.
  void LeaveWaiting();
  // Input of a connection whose answer ended it: read and dropped.
  int DiscardInput();
  // The end-of-answer rule: next request on the connection, or closing.
  // Every answer ends here; packet: a single packet's answer.
  void FinishAnswer(bool packet = false);
  // After the last byte of an answer that ends its connection: the sending
  // side shuts down, so the client is told at once, while the session waits
  // for its close or the timer (state 6).
  void EndSending();
  // The session goes to state 6 with the span and ends its sending side.
  void CloseAfter(uint64_t span);
  // Back to state 2 with a timer of span; buffered bytes are parsed first.
  void NextRequest(uint64_t span);
  // Start of an ordinary answer (status, page, packet): a request body the
  // host left unread cannot be told from a next request, so such a
  // connection drops its input and ends after the answer.
  void StartAnswer();
  // The frame every answer shares (the HTTPDone forms, the stream starts):
  // under the output lock, and only while the request waits for its answer
  // (else ZB_E_STATE, nothing changed). build shapes the answer and
  // publishes its state (ZB_OK), or fails and the call returns its result;
  // then the worker is woken to send.
  template <class Build>
  int Answer(Build build);
  // The answers, output lock held; ZB_OK. A page or packet that cannot be
  // sent becomes a status answer (404, 500).
  int StatusAnswer(int status);
  int PageAnswer(const char* page, const char* contentType);
  int PacketAnswer(CPacket* packet, const char* contentType);
  // An answer's output starts empty, but for what a 100 Continue still
  // has to send.
  void StartOutput();
  // The head of an ordinary answer into the output buffer; an empty body on
  // a kept connection is marked with a zero length.
  void BuildAnswerHead(CZBString* body);
  void BuildStreamHead(const char* contentType, bool packets);
  // Push and packet streams, whose input is discarded.
  bool IsStreaming();
  // The states in which the host may answer: request complete, or its
  // chunked body not (fully) read.
  bool IsAnswerable();
  // A HEAD request's answer: head only, then as a status answer (output
  // lock held). A stream's connection ends after it.
  void HeadOnly(bool stream);
  // One zero-time wait on the connection; result of the wait.
  int WaitSocket(CZBSocketSET& set, bool read, bool write);
  bool HasPending() const;
  // The answer timers for a local peer or any other.
  uint64_t LongSpan(uint64_t other) const { return m_localpeer ? 600000 : other; }
  void ReleasePacket();
  // Gives up the connection (hand-over to the host) without closing it.
  void DropSocket();
  // Chunked request body: parse one chunk of the input buffer; read one.
  // A chunk past the body limit sets m_bodyover and gives ZB_E_NO_ROOM.
  int ParseChunk(char* buffer, int& size);
  int ReadChunk(char* buffer, int& size);
  // The server this session serves; null once the manager is gone.
  IZBNETHTTPServer* GetServer();
  // The library answers status itself to the request whose head just
  // completed (a version it does not speak, a body over the limit) and
  // ends the connection after it; the body is not read.
  int RefuseRequest(int status);
  // "100 Continue" into the output and out; SendInterim sends what of it
  // the socket did not take yet (states 2 and 11, output otherwise empty).
  int SendContinue();
  int SendInterim();
  // The stall limit of states 22 and 23 ran out.
  bool Stalled();
  // Page bytes straight from the file to a plain socket, at most limit:
  // the count sent (0 when the socket is full) or a negative code.
  int SendPageFile(size_t limit);
  // A page read block by block through the output buffer (TLS, chunked).
  int ReadPageBlock();

  // The packet stream's queue. The pointer passes with
  // the state: HTTPPushPKTStart sets it on the host thread before it
  // publishes state 21, and it goes away only when the session is done with
  // the stream, so the host may test it without a lock. The queued packets
  // are touched only under m_outlock (host and worker both).
  std::deque<CZBRef<IZBHTTPPacket>>* m_queue ZB_PT_GUARDED_BY(m_outlock);
  unsigned int m_maxpackets;
  unsigned int m_maxbytes;
  unsigned int m_queuedbytes;
  // The packet being sent. Ownership passes with the state, not a lock: the
  // host sets it (HTTPDone) before it publishes state 23, and from then on the
  // worker alone reads and sends it; in a packet stream the worker moves it
  // from the queue under m_outlock and then sends it without the lock.
  CZBRef<IZBHTTPPacket> m_packet;
  IWYFile* m_file;
  unsigned long long m_pageleft;  // bytes of the page file still to read
  unsigned long long m_pagepos;   // file offset of the next page byte
  bool m_pagefull;                // the socket took no more of the page file
  CZBMutex m_managerlock;         // innermost: held only to copy or reset m_manager
  std::shared_ptr<INETHTTPManager> m_manager ZB_GUARDED_BY(m_managerlock);
  std::shared_ptr<INETHTTPServer> m_listener;
  CZBRef<IZBHTTPSocket> m_socket;
  CZBString m_input;
  CZBString m_output;  // guarded by m_outlock while a stream runs
  CZBTimeout m_timer;
  bool m_pushgzip;
  CZBString m_gzip;
  CZBMutex m_outlock;
  int m_localpeer;
  std::atomic<bool> m_abort;  // HTTPPushPKTStop asked for the end
  ZBSOCKET m_waitsocket;      // registration with the worker
  bool m_waitread;
  bool m_waitwrite;
  bool m_buffered;    // state 2: the input holds unparsed bytes of a next request
  bool m_closeafter;  // the current answer ends the connection
  std::atomic<unsigned long long> m_polls;
  std::atomic<unsigned int> m_worker{0};
  std::atomic<bool> m_handshaking;     // in state 1 (read by the listener)
  std::atomic<bool> m_hsheard{false};  // the handshake has had the client's first message
  std::atomic<bool> m_listed{false};   // in the listener's list; see SetListed
  std::atomic<bool> m_evict;           // the listener asked for the end
  bool m_hswrite;                      // the handshake waits for writability
  bool m_headstarted;                  // state 2: the first byte of a head came; its deadline runs
  bool m_head;                         // the request being answered is a HEAD request
  bool m_pushstopping;                 // HTTPPushPKTStop: queued packets go out, then the end
  bool m_bodyunread;                   // the answer leaves a request body unread
  unsigned int m_pushparts;            // parts written by the multipart form of HTTPPush
  unsigned long long m_bodylimit = 0;  // the request body's bound (the server's, at its head); 0: none
  unsigned long long m_bodytaken = 0;  // chunked body bytes the host read
  bool m_bodyover = false;             // a chunk passed m_bodylimit
  bool m_expect = false;               // "100 Continue" owed when the host reads the body
  bool m_interim = false;              // the output holds the unsent rest of a 100 Continue
  std::string m_boundary;              // the boundary of the last part (for the closing one)
};
