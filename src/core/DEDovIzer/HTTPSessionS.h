// IHTTPSessionS is the server side of one accepted connection: a non-blocking
// state machine that reads and classifies requests, hands them to the host
// and sends the answers. OnAccept runs on "HTTPManager"; from then on the
// session has one owner, the "HTTPServer" worker it is attached to, and only
// that worker changes its state, buffers, timer, packet and page file. The
// host answers (HTTPDone, the push calls, HTTPRecvData, Close) from any
// thread while the request waits for its answer (state 16, or 11 while its
// chunked body is unread): on the worker's thread (inside any session's
// step) a call acts at once; from any other thread it checks what it can
// (state, limits), hands the rest to the worker as a command and wakes it. A
// session nobody polls (taken over, detached, or being shut down) belongs to
// the thread that holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IZBHTTPSocket.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBSharedBytes.h"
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
constexpr uint64_t HTTPS_SPAN_PAGE = 30000;   // a page answer without progress
// A kept connection that has waited this long for its next request parks
// without its session (IHTTPIdleConnection) until it is readable: short
// beside the think time of real clients, long beside the gap between the
// requests of a busy connection, which thus never pays for the hand-over.
constexpr uint64_t HTTPS_SPAN_PARK = 250;
// The answer spans of a client on this machine (127.0.0.1): a local peer
// such as a recording tool may stall for minutes without being dropped.
constexpr uint64_t HTTPS_SPAN_LOCAL = 600000;
// Push operations refuse new data while more than this is pending (bytes).
constexpr size_t HTTPS_PUSH_LIMIT = 131072;

// States of a server session. What else the worker keeps beside the state
// refines it, never repeats it:
// - state 1: m_hswrite, the handshake waits for writability; m_hsheard, the
//   client's first handshake message came (IsSilent).
// - state 2: m_buffered, the input holds unparsed bytes of a next request;
//   m_headstarted, the first byte of a head came and its deadline runs;
//   m_keptpass, the pass that ended the last answer and kept the buffers
//   for the next request (0: none kept).
//   m_expect: a 100 Continue is owed when the host reads the body (state
//   11); m_interim: the output holds the unsent rest of one (2 and 11).
// - states 3, 22, 23 and stopped streams: m_closeafter, the answer ends the
//   connection; m_bodyunread, it leaves a request body unread (the close
//   then lingers); m_head, the request is a HEAD request (head only).
// - state 21: m_pushstopping, HTTPPushPKTStop came: what is queued goes
//   out, then the end.
// - state 20: m_pushparts and m_boundary, the multipart parts so far (for
//   the closing delimiter).
// - any state: m_evict, the listener ended the session to make room;
//   m_abort, HTTPPushPKTStop outside a running stream: both end it at the
//   next pass.
enum HTTPSessionState : unsigned int {
  HTTPS_CLOSED = 0,
  HTTPS_HANDSHAKE = 1,   // TLS server handshake, driven by socket readiness
  HTTPS_RECV = 2,        // waiting for (the rest of) a request
  HTTPS_SEND = 3,        // sending a status answer (or a stopped push's rest)
  HTTPS_CLOSING = 6,     // sending side done; input is discarded until the
                         // peer closes or the timer runs out
  HTTPS_RECV_BODY = 11,  // chunked request body, read by the host
  HTTPS_REQUEST = 16,    // request complete, waiting for the host's answer
  HTTPS_PUSH = 20,       // multipart or plain push stream, fed by the host
  HTTPS_PUSH_PKT = 21,   // packet stream, fed through the packet queue
  HTTPS_PAGE = 22,       // a page file
  HTTPS_PACKET = 23,     // a single packet
  HTTPS_PROXY = 24,      // the PROXY header a balancer writes first (the
                         // listener asked for it); m_proxy holds its bytes
};

class IHTTPSessionS : public IZBNETHTTPSession {
 public:
  explicit IHTTPSessionS(std::shared_ptr<INETHTTPServer> listener);
  // Sessions come from slabs of their own (HTTPSessionMemory.cpp), so those
  // that go while their connections stay (parked) give their memory back.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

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
  // IZBNETHTTPSession::HTTPPushShared: a shared block as one part (part
  // true: contentType and boundary as HTTPPush's part form) or as it is.
  int PushShared(CZBSharedBytes* data, const char* contentType, const char* boundary, bool part);

  // Own operations, in slot order.
  virtual int OnAccept();
  virtual int SocketSend(const char* data, unsigned int length, CZBSocketSET* set);
  virtual int SocketSendBuffer(CZBString& data, CZBSocketSET* set);
  virtual int SocketRecv(char* buffer, unsigned int size, CZBSocketSET* set);
  virtual int SocketRecvBuffer(CZBString& buffer, CZBSocketSET* set);
  virtual int Abort(int result);  // the owner ends the session: Finish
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
  // Ends the session through its one end (Finish), whoever calls: the
  // listener after a failed accept step, the manager's Shutdown once it
  // claimed the session (nobody polls it then).
  void End(int result) { Finish(result); }
  // The TLS server handshake (state 1) and the chunked body the host has
  // not read yet (state 11).
  int OnHandshake(unsigned int& wait);
  int OnRecvBody(unsigned int& wait);
  // The PROXY header (state 24), then the handshake or the first request.
  int OnProxyHeader(unsigned int& wait);

  // The listener at its session limit ends this session to make room
  // (any thread): it has not completed a request head yet.
  void Evict();
  // Handshaking sessions are evicted before those that wait for a head.
  bool IsHandshaking() { return GetState() == HTTPS_HANDSHAKE; }
  // Handshaking, and the client has not sent its first handshake message.
  // The listener's list of sessions without a request holds this one (set
  // and cleared by the listener under its list lock).
  void SetListed(bool listed) { m_listed.store(listed, std::memory_order_release); }
  bool IsSilent() { return IsHandshaking() && !m_hsheard.load(std::memory_order_relaxed); }

  // A graceful stop (any thread): from now on answers end their
  // connection, and at deadline (ms on CZBTime's clock, not 0) a stream
  // ends with its closing delimiter and anything else ends at once. An
  // earlier deadline stands.
  void StartDrain(uint64_t deadline);
  uint64_t GetDrainAt() const { return m_drainat.load(std::memory_order_acquire); }
  // A new session takes over a parked kept connection (IHTTPIdleConnection,
  // on the worker that will poll it): state 2 with the idle timer as it ran.
  void ResumeConnection(CZBRef<IZBHTTPSocket> socket, const CZBTimeout& timer);
  bool IsFrom(const INETHTTPServer* listener) const { return m_listener.get() == listener; }

  // Manager link. SetManager attaches only a session without a manager;
  // TakeManager clears the link if it points at manager and hands back the
  // hold, so exactly one caller wins a detach.
  bool SetManager(const std::shared_ptr<INETHTTPManager>& manager);
  std::shared_ptr<INETHTTPManager> TakeManager(INETHTTPManager* manager);
  std::shared_ptr<INETHTTPManager> GetManager();

  IZBHTTPSocket* GetSocket() { return m_socket.Get(); }
  // The peer is this machine (127.0.0.1), whose answers have the long spans.
  bool IsLocalPeer() const { return m_localpeer != 0; }
  // The index of the manager's worker that serves this session (set by the
  // manager before the session is attached).
  unsigned int GetWorker() const { return m_worker.load(std::memory_order_relaxed); }
  void SetWorker(unsigned int worker) { m_worker.store(worker, std::memory_order_relaxed); }
  // Calls of OnPolling that have ended (a debug counter for scheduling
  // checks): what those calls did is seen by the caller.
  unsigned long long GetPollCount() const { return m_polls.load(std::memory_order_acquire); }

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

  // Text of a host call: the caller's pointer while the owner acts at once,
  // a copy of it once queued.
  class Text {
   public:
    explicit Text(const char* text = nullptr) : m_view(text) {}
    const char* Get() const { return m_owned ? m_copy.c_str() : m_view; }
    void Keep();  // may throw std::bad_alloc
   private:
    const char* m_view;
    bool m_owned = false;
    std::string m_copy;
  };
  // HTTPRecvData from a host thread, run by the worker; the caller waits on
  // ready, on its own stack (a session pays nothing for it). Its fields
  // change under m_cmdlock.
  struct RecvCall {
    RecvCall(char* b, int s) : buffer(b), size(s) {}
    // The worker's result; the caller may return once the lock is let go.
    void Complete(int r, int s) {
      result = r;
      size = s;
      done = true;
      ready.notify_one();
    }
    char* buffer;
    int size;
    int result = ZB_E_STATE;
    bool done = false;
    std::condition_variable ready;
  };
  // What a host call hands to the session's owner.
  struct Command {
    enum Kind : unsigned char {
      kStatus,       // HTTPDone(status)
      kPage,         // HTTPDone(page): text, type
      kPacket,       // HTTPDone(packet): packet (null: a 500 answer), type
      kPushStart,    // text: the content type
      kPush,         // data or shared, plain form
      kPushPart,     // data or shared, text: content type, type: boundary (multipart)
      kPushStop,     //
      kPacketStart,  // text: the content type; the queue's limits
      kPacketStop,   //
      kRecv,         // recv
      kClose,        //
    };
    explicit Command(Kind k) : kind(k) {}
    // Copies what the caller lent (it returns before the owner acts);
    // false when memory ran out.
    bool Keep();
    const CZBString& Data() const { return view ? *view : data; }
    // The bytes a push adds to the output (before any compression).
    size_t PushBytes() const { return shared ? shared->GetLength() : Data().GetLength(); }

    Kind kind;
    int status = 0;
    unsigned int maxPackets = 0;  // kPacketStart: the queue's limits
    unsigned int maxBytes = 0;
    Text text;  // page or content type
    Text type;  // content type of a page or packet; boundary of a part
    const CZBString* view = nullptr;
    CZBString data;
    CZBRef<CZBSharedBytes> shared;  // a shared push: a reference, never a copy
    CZBRef<IZBHTTPPacket> packet;
    RecvCall* recv = nullptr;
  };

  // The bytes of a PROXY header so far (state 24 only).
  struct ProxyRead;
  struct ProxyReadDelete {
    void operator()(ProxyRead* read) const;
  };
  // The peer address the session shows and its local-peer rule reads.
  void SetPeer(const CZBSocketAddress& peer);
  // The state after the accept step (or after the PROXY header).
  void StartConnection();
  int OnClosed(unsigned int& wait);
  int OnClosing(unsigned int& wait);
  void HandshakeInterest(Interest& in);
  void ProxyInterest(Interest& in);
  void ReadInterest(Interest& in);
  void BodyInterest(Interest& in);
  void AnswerInterest(Interest& in);
  void StreamInterest(Interest& in);
  // The state has work that no readiness announces.
  bool IsBusy(unsigned int state);

  // ---- Host calls and the commands they give ----
  // The calling thread owns the session now: its worker inside a poll step
  // (its own or another session's), or any thread while nobody polls it
  // (taken over, detached, shut down).
  bool IsOwner();
  // The state the queued commands lead to, else the state itself: what the
  // host's checks see.
  unsigned int HostState() ZB_REQUIRES(m_cmdlock);
  // Checks command against HostState and the limits, then acts on it at
  // once (owner) or queues it and wakes the worker: ZB_OK or the check's
  // result.
  int Give(Command& command);
  // The check of Give, and what a queued command promises the host's next
  // checks (its state); ZB_OK or the refusal.
  int Check(const Command& command, bool owner, unsigned int& promise) ZB_REQUIRES(m_cmdlock);
  // The worker applies the queued commands in order.
  void Drain();
  void Apply(Command& command);
  // Fails the HTTPRecvData calls still waiting and drops the queued
  // commands (the session ends or closes).
  void DropCommands();

  // ---- The end ----
  // The one end of a session, whatever ended it: unregisters from the
  // worker, leaves the listener's list and the manager, releases what it
  // holds, logs why (unless it ended as sessions do) and gives back the
  // library's reference. Once.
  void Finish(int result);
  // The end line: the state and the result by name; nothing for the ends
  // sessions have (the host's or the stream's own end, the peer's close,
  // the closing state's timer).
  void LogEnd(int result);
  // Releases what the session holds and goes to state 0 (Close's work, on
  // the owner).
  void CloseNow();
  // How the wait socket's registration goes: the socket lives on without
  // the session (a hand-over), closes with it, or the manager has dropped
  // the registration already (detached).
  enum class WaitEnd { kUnregister, kClosing, kDetached };
  void ReleaseWaitSocket(WaitEnd how);
  // The drain's deadline has come (owner): streams stop, the rest ends.
  // True when the session ended.
  bool DrainDue();
  // The step of the current state's row; < 0 ends the session.
  int RunStep(unsigned int& wait);
  // State 2 with nothing buffered: the buffers go until the next bytes come.
  void ReleaseIdleBuffers();
  // A kept connection waiting for its next request with nothing in flight
  // (input, output, a head begun, commands, TLS bytes) that only the
  // library holds: it may park. ParkLeft: ms until it has waited
  // HTTPS_SPAN_PARK.
  bool IsParkable();
  uint64_t ParkLeft() const;
  // Hands the connection to an IHTTPIdleConnection and gives up the
  // library's reference (its poll, which holds another, ends it). False
  // when it could not: the session goes on.
  bool Park();
  // Registers read/write interest and the next wait for the new state.
  void UpdateWait(unsigned int& wait);
  // Has the worker call this session at once (a command from any thread).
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
  // True while the closing alert waits for room in the socket (TLS).
  bool AlertWaiting();
  // State 6 sends the waiting alert (SendAlert) within the drain span; then
  // the close runs span (0: the session ends).
  void WaitForAlert(uint64_t span);
  // State 6: another try at the waiting alert. 0 while it still waits (or
  // the session ends now), 1 once it is out and the close goes on.
  int SendAlert();
  // Back to state 2 with a timer of span; buffered bytes are parsed first.
  void NextRequest(uint64_t span);
  // Start of an ordinary answer (status, page, packet): a request body the
  // host left unread cannot be told from a next request, so such a
  // connection drops its input and ends after the answer.
  void StartAnswer();
  // The answers and stream operations, on the owner, after the host's
  // checks passed. A page or packet that cannot be sent becomes a status
  // answer (404, 500).
  void StatusAnswer(int status);
  void PageAnswer(const char* page, const char* contentType);
  void PacketAnswer(CZBRef<IZBHTTPPacket> wrapper, const char* contentType);
  void PushStart(const char* contentType);
  // A push's bytes: shared (a block to refer to) or a private copy of data.
  void PushData(const CZBString& data, CZBSharedBytes* shared);
  void PushPart(const CZBString& data, CZBSharedBytes* shared, const char* contentType, const char* boundary);
  void PushStop();
  void PacketStart(const char* contentType);
  void PacketStop();
  int RecvNow(char* buffer, int& size);
  // An answer's output starts empty, but for what a 100 Continue still
  // has to send.
  void StartOutput();
  // ---- The output queue (see m_segments) ----
  // Bytes waiting to go out, own and shared.
  size_t OutputLength() const { return m_output.GetLength() + m_sharedleft; }
  bool HasOutput() const { return OutputLength() > 0; }
  // Queues block after what is queued; a small one (or one the queue cannot
  // take) is copied into the own bytes instead.
  void AppendShared(CZBSharedBytes* block);
  void ClearOutput();
  // One write of the queued output (gathered over plain TCP): the bytes
  // written, 0 when the socket has no room, or the write's failure.
  int SendOutput();
  // The head of an ordinary answer into the output buffer; an empty body on
  // a kept connection is marked with a zero length.
  void BuildAnswerHead(CZBString* body);
  void BuildStreamHead(const char* contentType, bool packets);
  // Push and packet streams, whose input is discarded.
  bool IsStreaming();
  // The states in which the host may answer: request complete, or its
  // chunked body not (fully) read.
  static bool IsAnswerable(unsigned int state);
  // A HEAD request's answer: head only, then as a status answer. A
  // stream's connection ends after it.
  void HeadOnly(bool stream);
  // One zero-time wait on the connection; result of the wait.
  int WaitSocket(CZBSocketSET& set, bool read, bool write);
  bool HasPending() const;
  // The answer timers for a local peer or any other.
  uint64_t LongSpan(uint64_t other) const { return m_localpeer ? HTTPS_SPAN_LOCAL : other; }
  void ReleasePacket();
  // The packet queue holds packets for the worker to take.
  bool HasQueued();
  // Tells the host's push limit how much output is pending.
  void PublishOutput();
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

  // ---- Shared with host threads and the listener ----
  // Short, never nested in another session lock, never held across a call
  // out of the session but the worker's and listener's own short locks.
  CZBLock m_cmdlock;
  std::vector<Command> m_commands ZB_GUARDED_BY(m_cmdlock);
  std::atomic<bool> m_hascommands{false};  // m_commands is not empty
  // The state the queued commands lead to; 0 when none is queued.
  unsigned int m_promised ZB_GUARDED_BY(m_cmdlock) = 0;
  // The packet stream's queue: the hand-over between HTTPPushPKT and the
  // worker, made by the first HTTPPushPKTStart. Its limits and the bytes
  // queued are the host's checks.
  std::unique_ptr<std::deque<CZBRef<IZBHTTPPacket>>> m_queue ZB_GUARDED_BY(m_cmdlock);
  unsigned int m_maxpackets ZB_GUARDED_BY(m_cmdlock) = 0;
  unsigned int m_maxbytes ZB_GUARDED_BY(m_cmdlock) = 0;
  unsigned int m_queuedbytes ZB_GUARDED_BY(m_cmdlock) = 0;
  bool m_pktstopped ZB_GUARDED_BY(m_cmdlock) = false;  // HTTPPushPKTStop came for this stream
  // Push bytes queued as commands, and the output the worker holds (as of
  // its last pass): the push limit's count.
  size_t m_pushqueued ZB_GUARDED_BY(m_cmdlock) = 0;
  std::atomic<size_t> m_pushout{0};
  CZBLock m_managerlock;  // innermost: held only to copy or reset m_manager
  std::shared_ptr<INETHTTPManager> m_manager ZB_GUARDED_BY(m_managerlock);
  std::atomic<bool> m_head{false};      // the request being answered is a HEAD request
  std::atomic<bool> m_abort{false};     // HTTPPushPKTStop asked for the end
  std::atomic<bool> m_evict{false};     // the listener asked for the end
  std::atomic<bool> m_finished{false};  // Finish ran
  std::atomic<unsigned long long> m_polls{0};
  std::atomic<unsigned int> m_worker{0};
  std::atomic<bool> m_hsheard{false};  // the handshake has had the client's first message
  std::atomic<bool> m_listed{false};   // in the listener's list; see SetListed
  std::atomic<uint64_t> m_drainat{0};  // StartDrain's deadline; 0: none

  // ---- The owner's (see the state table for the flags) ----
  std::shared_ptr<INETHTTPServer> m_listener;
  CZBRef<IZBHTTPSocket> m_socket;
  CZBRef<IZBHTTPPacket> m_packet;  // the packet being sent (states 21, 23)
  struct PageFileDelete {
    void operator()(IWYFile* file) const;
  };
  std::unique_ptr<IWYFile, PageFileDelete> m_file;  // the page being sent (state 22)
  unsigned long long m_pageleft = 0;                // bytes of the page file still to read
  unsigned long long m_pagepos = 0;                 // file offset of the next page byte
  bool m_pagefull = false;                          // the socket took no more of the page file
  CZBString m_input;
  // The output: the segments in order, then the bytes of m_output they do
  // not cover. A segment is the next length bytes of m_output (own bytes:
  // heads, boundaries) or a shared block, sent from offset on (only push
  // streams queue shared blocks). The queue holds its reference on a block
  // until the block's last byte is written or the output is dropped.
  struct Segment {
    CZBRef<CZBSharedBytes> shared;  // null: own bytes
    size_t offset = 0;              // shared: bytes of it written
    size_t length = 0;              // own: bytes of m_output; shared: its length
  };
  CZBString m_output;
  std::vector<Segment> m_segments;
  size_t m_owncovered = 0;  // bytes of m_output the segments cover
  size_t m_sharedleft = 0;  // shared bytes still to write
  // The session's deadline, on the time its pass holds (OnPolling reads the
  // clock once for the whole pass; a host thread reads its own).
  class Timer {
   public:
    void Setup(uint64_t ms) { m_t.Setup(ms, CZBTime::GetHeldTimeMS()); }
    void Update() { m_t.Update(CZBTime::GetHeldTimeMS()); }
    bool Check() { return m_t.Check(CZBTime::GetHeldTimeMS()); }
    uint64_t Remaining() const { return m_t.Remaining(CZBTime::GetHeldTimeMS()); }
    uint64_t GetSpan() const { return m_t.GetSpan(); }
    operator const CZBTimeout&() const { return m_t; }
    Timer& operator=(const CZBTimeout& t) {
      m_t = t;
      return *this;
    }

   private:
    CZBTimeout m_t;
  };
  Timer m_timer;
  bool m_pushgzip = false;  // push parts are compressed for this client
  CZBString m_gzip;
  int m_localpeer = 0;
  std::unique_ptr<ProxyRead, ProxyReadDelete> m_proxy;
  // The connection's first bytes were looked at for a PROXY header that a
  // listener without the option refuses.
  bool m_proxychecked = false;
  bool m_drained = false;                  // the drain's deadline was acted on
  ZBSOCKET m_waitsocket = INVALID_SOCKET;  // registration with the worker
  bool m_waitread = false;
  bool m_waitwrite = false;
  bool m_buffered = false;
  bool m_closeafter = false;
  bool m_hswrite = false;
  bool m_headstarted = false;
  bool m_pushstopping = false;
  bool m_bodyunread = false;
  bool m_clientdone = false;  // the request asked for the close: the client sends nothing more
  uint64_t m_alertspan = 0;   // state 6: the close's span once the waiting alert is out
  bool m_endnow = false;      // the answer is out and nothing more can come: the pass ends the session
  bool m_kept = false;        // state 2 came after a kept answer (IsParkable)
  unsigned long long m_keptpass = 0;
  // The number of the pass the worker runs now, from 1.
  unsigned long long RunningPass() const { return m_polls.load(std::memory_order_relaxed) + 1; }
  unsigned int m_pushparts = 0;
  unsigned long long m_bodylimit = 0;  // the request body's bound (the server's, at its head); 0: none
  unsigned long long m_bodytaken = 0;  // chunked body bytes the host read
  bool m_bodyover = false;             // a chunk passed m_bodylimit
  bool m_expect = false;
  bool m_interim = false;
  std::string m_boundary;
};
