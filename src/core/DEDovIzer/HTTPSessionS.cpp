// Server session: accept step, poll skeleton, request intake and
// classification, chunked request bodies, and the ways a session ends. The
// answers live in HTTPSessionSPush.cpp.
#include "HTTPSessionS.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "HTTPIdleConnection.h"
#include "HTTPManager.h"
#include "HTTPSocket.h"
#include "HTTPSocketSSL.h"
#include "IZBNETHTTPServer.h"
#include "REZevu/Packet.h"
#include "REZevu/WYFile.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBProxyHeader.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBThreadPool.h"
#include "WEBSocket.h"

namespace {
const char kTunnelType[] = "application/x-rtsp-tunnelled";
const unsigned int kSessionBuffer = 16384;
const unsigned int kPollWait = 5;
// A kept connection holds its output and texts this long after an answer
// (ms): a client that sends its next request sooner reuses them, and a
// session that idles longer gives them back.
const unsigned int kIdleBufferSpan = 20;
// Steps one pass may run on a session whose state moved on (a request, its
// answer, a pipelined request...): the next state is tried at once instead
// of in a further pass.
const int kStepsPerPass = 8;

// The session whose poll step runs on this thread: a host answering inside
// that step needs no wake-up, the step goes on by itself.
thread_local IHTTPSessionS* t_polling = nullptr;

// Handshake work of this worker thread in its current pass.
struct HandshakeWork {
  unsigned long long pass;
  std::chrono::steady_clock::duration spent;
};
thread_local HandshakeWork t_handshakeWork{};
constexpr std::chrono::milliseconds kHandshakeShare{4};

bool IsMethod(const char* method, const char* name) {
  return method && CZBString::IsEqual(method, name);
}

// Every answer names this version, whatever the request's (1.0 clients
// read it as their own).
const char kVersion[] = "HTTP/1.1";
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

IHTTPSessionS::IHTTPSessionS(std::shared_ptr<INETHTTPServer> listener) : m_listener(std::move(listener)) {
  // The buffers are made when the first bytes come (OnRecvCommand).
}

IHTTPSessionS::~IHTTPSessionS() {
  // First: the listener may be picking this session to evict.
  LeaveWaiting();
  // An evicted session left the listener's count when it was picked.
  if (m_listener && !m_evict.load()) m_listener->SessionGone();
  // Every library path ends through Finish before the last reference goes;
  // a host that released without Close still gets its resources back (the
  // members' owners free them).
  m_socket.Reset();
  DropCommands();
}

void IHTTPSessionS::PageFileDelete::operator()(IWYFile* file) const {
  IWYFile::FileDelete(file);
}

// ---- Manager link ----

bool IHTTPSessionS::SetManager(const std::shared_ptr<INETHTTPManager>& manager) {
  CZBLockGuard lock(m_managerlock);
  if (m_manager) return false;
  m_manager = manager;
  return true;
}

std::shared_ptr<INETHTTPManager> IHTTPSessionS::TakeManager(INETHTTPManager* manager) {
  CZBLockGuard lock(m_managerlock);
  if (!m_manager || m_manager.get() != manager) return nullptr;
  return std::move(m_manager);
}

std::shared_ptr<INETHTTPManager> IHTTPSessionS::GetManager() {
  CZBLockGuard lock(m_managerlock);
  return m_manager;
}

void IHTTPSessionS::LeaveManager() {
  if (std::shared_ptr<INETHTTPManager> manager = GetManager()) manager->DetachSession(this);
  ReleaseWaitSocket(WaitEnd::kDetached);
}

void IHTTPSessionS::LeaveWaiting() {
  // Only a listed session takes the listener's lock: a kept connection's
  // later requests pass by.
  if (m_listed.load(std::memory_order_acquire) && m_listener) m_listener->RemoveWaiting(this);
}

void IHTTPSessionS::Evict() {
  m_evict.store(true);
  if (std::shared_ptr<INETHTTPManager> manager = GetManager()) manager->Wake(this);
}

void IHTTPSessionS::WakeManager() {
  if (t_polling == this) return;
  if (std::shared_ptr<INETHTTPManager> manager = GetManager()) manager->Wake(this);
}

void IHTTPSessionS::ReleaseWaitSocket(WaitEnd how) {
  if (m_waitsocket == INVALID_SOCKET) return;
  if (how != WaitEnd::kDetached) {
    if (std::shared_ptr<INETHTTPManager> manager = GetManager()) {
      // A socket that closes with the session leaves the worker's readiness
      // set by its close: no separate call for it.
      if (how == WaitEnd::kClosing && m_socket && m_socket->GetRef() == 1)
        manager->CloseWaitSocket(this);
      else
        manager->SetWaitSocket(this, INVALID_SOCKET, false, false);
    }
  }
  m_waitsocket = INVALID_SOCKET;
  m_waitread = m_waitwrite = false;
}

// ---- Reference count and ending ----

int IHTTPSessionS::Release() {
  int left;
  {
    CZBGuard guard(s_refmutex);
    left = --m_ref;
  }
  if (left > 0) return left;
  LeaveManager();
  delete this;
  return 0;
}

bool IHTTPSessionS::IsSSL() const {
  return m_socket && m_socket->IsSSL();
}

int IHTTPSessionS::Close() {
  Command command(Command::kClose);
  return Give(command);
}

void IHTTPSessionS::CloseNow() {
  LeaveWaiting();
  m_namesocket = INVALID_SOCKET;
  ReleaseWaitSocket(WaitEnd::kClosing);
  m_socket.Reset();
  m_addrL.Clear();
  m_addrP.Clear();
  ClearOutput();
  m_interim = false;
  m_input.Empty();
  m_send.Reset();
  m_recv.Reset();
  {
    CZBLockGuard guard(m_cmdlock);
    m_queue.reset();
    m_queuedbytes = 0;
    m_pushqueued = 0;
  }
  m_pushout.store(0, std::memory_order_relaxed);
  ReleasePacket();
  m_file.reset();
  m_proxy.reset();
  m_pushstopping = false;
  m_pushparts = 0;
  m_boundary.clear();
  SetState(HTTPS_CLOSED);
  // What host threads queued after the close finds the session closed.
  DropCommands();
}

int IHTTPSessionS::Abort(int result) {
  Finish(result);
  return ZB_OK;
}

void IHTTPSessionS::Finish(int result) {
  if (m_finished.exchange(true)) return;
  LogEnd(result);
  // Unregisters, unlists and releases while the session is still attached:
  // until it leaves the manager a host call only queues, so nothing but
  // this thread touches what it releases.
  CloseNow();
  LeaveManager();
  Release();
}

int IHTTPSessionS::HTTPFinish(int) {
  // A hand-over: once the worker's running call (if any) has returned, the
  // caller owns the session, and carries out what was handed to the worker
  // before (a host thread may be waiting in HTTPRecvData).
  LeaveManager();
  if (m_hascommands.load(std::memory_order_acquire)) Drain();
  return ZB_OK;
}

// ---- Accept step (manager thread) ----

int IHTTPSessionS::OnAccept() {
  if (GetState() != HTTPS_CLOSED || !m_listener) return ZB_E_STATE;
  CZBSocketAddress peer;
  ZBSOCKET handle = CZBSocket::Accept(m_listener->GetSocket(), &peer);
  if (handle == INVALID_SOCKET) return ZB_E_FAILED;
  return TakeConnection(handle, peer);
}

int IHTTPSessionS::TakeConnection(ZBSOCKET handle, const CZBSocketAddress& peer) {
  if (GetState() != HTTPS_CLOSED || !m_listener) {
    CZBSocket::Close(handle);
    return ZB_E_STATE;
  }
  // The socket comes non-blocking from the accept and inherits the
  // listening socket's buffer sizes and no-delay setting (an answer goes out
  // in several writes: without it the last small one would wait for the
  // client's delayed acknowledgement).
  // The local address costs a call: it is read when asked for.
  m_namesocket = handle;
  SetPeer(peer);

  m_recv.Reset();
  m_send.Reset();

  const bool tls = m_listener->IsSSL();
  m_socket = ZBAdopt(IZBHTTPSocket::CreateObject(tls ? "https" : "http", false));
  if (!m_socket) {
    CZBSocket::Close(handle);
    return ZB_E_FAILED;
  }
  // A TLS connection that cannot be set up closes the handle; the first
  // poll then ends the session.
  if (tls)
    static_cast<IHTTPSocketSSL*>(m_socket.Get())->AcceptStart(handle);
  else
    m_socket->Accept(handle, 100);
  if (m_listener->IsProxyProtocol()) {
    // The balancer's header comes before anything else, the TLS handshake
    // included, within a head's deadline.
    m_proxy.reset(ZBNew<ProxyRead>());
    if (!m_proxy) return ZB_E_FAILED;
    m_proxychecked = true;
    m_timer.Setup(HTTPS_SPAN_HEAD);
    SetState(HTTPS_PROXY);
    return ZB_OK;
  }
  StartConnection();
  return ZB_OK;
}

void IHTTPSessionS::SetPeer(const CZBSocketAddress& peer) {
  m_addrP = peer;
  char text[ZB_ADDRSTRLEN];
  m_addrP.ToString(text, false);
  m_localpeer = std::strcmp(text, "127.0.0.1") == 0 ? 1 : 0;
}

void IHTTPSessionS::StartConnection() {
  if (!m_socket->IsSSL()) {
    m_timer.Setup(HTTPS_SPAN_HEAD);
    SetState(HTTPS_RECV);
    return;
  }
  // The handshake runs on the worker as the socket turns ready, within its
  // budget: the manager never waits on a client.
  m_timer.Setup(HTTPS_SPAN_HANDSHAKE);
  m_hswrite = false;
  SetState(HTTPS_HANDSHAKE);
}

struct IHTTPSessionS::ProxyRead {
  CZBProxyHeader header;
  size_t length = 0;
  unsigned char bytes[ZB_PROXY_V2_HEAD + ZB_PROXY_V2_MAX_LENGTH];
};

void IHTTPSessionS::ProxyReadDelete::operator()(ProxyRead* read) const {
  delete read;
}

int IHTTPSessionS::OnProxyHeader(unsigned int& wait) {
  if (m_timer.Check()) {
    ZBPrintf("IHTTPSessionS(%d)---->PROXY header: none within the deadline\n", GetID());
    return ZB_E_TIMEOUT;
  }
  if (!m_proxy || !m_socket) return ZB_E_STATE;
  ZBSOCKET handle = m_socket->GetSocket();
  if (handle == INVALID_SOCKET) return ZB_E_STATE;
  ProxyRead& in = *m_proxy;
  // Never past the header's end: what follows it (a TLS ClientHello, the
  // first request) stays in the socket for the next state.
  int taken = 0;
  for (;;) {
    size_t limit = CZBProxyHeader::ReadLimit(in.bytes, in.length);
    if (limit == 0 || in.length + limit > sizeof(in.bytes)) {
      taken = in.header.Parse(in.bytes, in.length);
      break;
    }
    if (limit == 1 && in.length < ZB_PROXY_V1_MAX && std::memcmp(in.bytes, "PROXY ", 6) == 0) {
      // A version 1 line ends at its LF: a peek finds it, and every byte
      // before the LF is the header's, so one read takes the rest.
      size_t room = ZB_PROXY_V1_MAX - in.length;
      int seen = CZBSocket::Peek(handle, in.bytes + in.length, room);
      if (seen > 0) {
        const void* lf = std::memchr(in.bytes + in.length, '\n', static_cast<size_t>(seen));
        limit = lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - (in.bytes + in.length)) + 1
                   : static_cast<size_t>(seen);
      }
    }
    int n = CZBSocket::Recv(handle, reinterpret_cast<char*>(in.bytes + in.length), static_cast<int>(limit));
    if (n == 0) return ZB_E_READ;  // the peer closed
    if (n < 0) return CZBSocket::IsWouldBlock(CZBSocket::GetLastError()) ? 0 : ZB_E_READ;
    in.length += static_cast<size_t>(n);
    taken = in.header.Parse(in.bytes, in.length);
    if (taken != 0) break;
  }
  if (taken < 0) {
    ZBPrintf("IHTTPSessionS(%d)---->PROXY header: %s\n", GetID(), in.header.GetReason());
    return ZB_E_BAD_DATA;
  }
  if (taken == 0) return 0;
  if (in.header.HasAddress()) {
    SetPeer(in.header.GetSource());
    static_cast<IHTTPSocket*>(m_socket.Get())->SetPeer(m_addrP);
  }
  m_proxy.reset();
  StartConnection();
  // What followed the header may be in the socket already.
  wait = 0;
  return 0;
}

int IHTTPSessionS::OnHandshake(unsigned int& wait) {
  if (m_timer.Check()) {
    ZBPrintf("%s(%d)---------->timeout\n", "IHTTPSessionS::OnHandshake", __LINE__);
    return ZB_E_TIMEOUT;
  }
  if (!m_socket || !m_socket->IsSSL()) return ZB_E_STATE;
  // Handshakes take at most a few ms of each pass of the worker, so a flood
  // of them cannot hold up the plain sessions it serves: over the share, the
  // step waits for the next pass, which its still ready socket brings at
  // once; sessions ready meanwhile are served in that pass first. Without
  // other work the passes follow each other and the handshakes get the
  // whole thread. The share is of processor time, measured on the real
  // clock.
  const auto began = std::chrono::steady_clock::now();
  const unsigned long long pass = CZBThreadPool::GetPass();
  if (pass != t_handshakeWork.pass) t_handshakeWork = {pass, {}};
  if (t_handshakeWork.spent >= kHandshakeShare) return 0;
  IHTTPSocketSSL* tls = static_cast<IHTTPSocketSSL*>(m_socket.Get());
  int r = tls->HandshakeStep(m_hswrite);
  t_handshakeWork.spent += std::chrono::steady_clock::now() - began;
  if (r < 0) return r;
  if (r > 0) {
    // The client's first message is progress: the listener at its limit
    // ends the handshakes that have made none for longest first.
    if (!m_hsheard && tls->HandshakeHeard()) {
      m_hsheard = true;
      if (m_listed.load(std::memory_order_acquire)) m_listener->Progress(this);
    }
    return 0;
  }
  if (m_listed.load(std::memory_order_acquire)) m_listener->Progress(this);
  m_timer.Setup(HTTPS_SPAN_HEAD);
  SetState(HTTPS_RECV);
  // The request may have come with the handshake's last flight.
  wait = 0;
  return 0;
}

// ---- The state table ----

// What the poll does in each state, one row per state: the step that serves
// it, the readiness it waits for, whether its timer
// bounds the wait, whether it runs in the same pass as the state before it,
// and whether it has work that no readiness announces (the next pass comes
// at once). RunStep, OnPolling and UpdateWait read nothing else.
enum class Chain { kNever, kAlways, kIfBuffered };
enum class Busy { kNever, kAlways, kIfBuffered, kIfBlockDue };

struct IHTTPSessionS::StateRule {
  unsigned int state;
  const char* name;                                // for the debug line of a session's end
  int (IHTTPSessionS::*step)(unsigned int& wait);  // null: the host acts
  void (IHTTPSessionS::*interest)(Interest& in);   // null: no readiness
  bool timed;
  Chain chain;
  Busy busy;
};

const IHTTPSessionS::StateRule IHTTPSessionS::s_rules[] = {
    {HTTPS_CLOSED, "closed", &IHTTPSessionS::OnClosed, nullptr, false, Chain::kNever, Busy::kNever},
    {HTTPS_HANDSHAKE, "handshake", &IHTTPSessionS::OnHandshake, &IHTTPSessionS::HandshakeInterest, true,
     Chain::kNever, Busy::kNever},
    {HTTPS_RECV, "request", &IHTTPSessionS::OnRecvCommand, &IHTTPSessionS::ReadInterest, true,
     Chain::kIfBuffered, Busy::kIfBuffered},
    {HTTPS_SEND, "answer", &IHTTPSessionS::OnSendResponse, &IHTTPSessionS::AnswerInterest, true,
     Chain::kAlways, Busy::kNever},
    {HTTPS_CLOSING, "closing", &IHTTPSessionS::OnClosing, &IHTTPSessionS::ReadInterest, true, Chain::kNever,
     Busy::kNever},
    {HTTPS_RECV_BODY, "chunked body", &IHTTPSessionS::OnRecvBody, &IHTTPSessionS::BodyInterest, true,
     Chain::kNever, Busy::kNever},
    {HTTPS_REQUEST, "with the host", nullptr, nullptr, false, Chain::kNever, Busy::kNever},
    // A push's timer is off while it runs; HTTPPushStop moves it to the
    // sending state. A packet stream's timer counts once it is stopped.
    {HTTPS_PUSH, "push", &IHTTPSessionS::OnSendPush, &IHTTPSessionS::StreamInterest, false, Chain::kNever,
     Busy::kAlways},
    {HTTPS_PUSH_PKT, "packet stream", &IHTTPSessionS::OnSendPacketStream, &IHTTPSessionS::StreamInterest,
     true, Chain::kNever, Busy::kAlways},
    {HTTPS_PAGE, "page", &IHTTPSessionS::OnSendPage, &IHTTPSessionS::AnswerInterest, true, Chain::kAlways,
     Busy::kIfBlockDue},
    {HTTPS_PACKET, "packet", &IHTTPSessionS::OnSendPacket, &IHTTPSessionS::AnswerInterest, true,
     Chain::kAlways, Busy::kIfBlockDue},
    {HTTPS_PROXY, "PROXY header", &IHTTPSessionS::OnProxyHeader, &IHTTPSessionS::ProxyInterest, true,
     Chain::kNever, Busy::kNever},
};

const IHTTPSessionS::StateRule* IHTTPSessionS::RuleOf(unsigned int state) {
  // Indexed by state number, made once from the table: the poll looks a
  // row up several times per pass.
  static const std::array<const StateRule*, HTTPS_PROXY + 1> index = [] {
    std::array<const StateRule*, HTTPS_PROXY + 1> byState{};
    for (const StateRule& rule : s_rules) byState[rule.state] = &rule;
    return byState;
  }();
  return state < index.size() ? index[state] : nullptr;
}

namespace {
// The name of a result for the end line.
const char* ResultName(int result) {
  switch (result) {
    case ZB_OK:
      return "ZB_OK";
    case ZB_E_FAILED:
      return "ZB_E_FAILED";
    case ZB_E_TIMEOUT:
      return "ZB_E_TIMEOUT";
    case ZB_E_PENDING:
      return "ZB_E_PENDING";
    case ZB_E_INVALID_ARG:
      return "ZB_E_INVALID_ARG";
    case ZB_E_NO_BUFFER:
      return "ZB_E_NO_BUFFER";
    case ZB_E_STATE:
      return "ZB_E_STATE";
    case ZB_E_NO_ROOM:
      return "ZB_E_NO_ROOM";
    case ZB_E_UNSUPPORTED:
      return "ZB_E_UNSUPPORTED";
    case ZB_E_WRITE:
      return "ZB_E_WRITE";
    case ZB_E_READ:
      return "ZB_E_READ";
    case ZB_E_BAD_DATA:
      return "ZB_E_BAD_DATA";
    default:
      return "?";
  }
}
}  // namespace

void IHTTPSessionS::LogEnd(int result) {
  // The ordinary ends say nothing: the host's or the stream's own end, the
  // peer's close, the closing state's timer.
  unsigned int state = GetState();
  if (result == ZB_OK || result == ZB_E_READ || (result == ZB_E_TIMEOUT && state == HTTPS_CLOSING)) return;
  const StateRule* rule = RuleOf(state);
  ZBPrintf("IHTTPSessionS(%d)---->end in state %s, result %d (%s)\n", GetID(), rule ? rule->name : "?",
           result, ResultName(result));
}

int IHTTPSessionS::OnClosed(unsigned int&) {
  // Closed while still attached (a host called Close): end it.
  return ZB_E_STATE;
}

int IHTTPSessionS::OnClosing(unsigned int&) {
  if (m_timer.Check()) return ZB_E_TIMEOUT;
  if (AlertWaiting() && SendAlert() == 0) return m_endnow ? 0 : DiscardInput();
  return DiscardInput();
}

void IHTTPSessionS::HandshakeInterest(Interest& in) {
  in.read = !m_hswrite;
  in.write = m_hswrite;
}

void IHTTPSessionS::ProxyInterest(Interest& in) {
  in.read = true;
}

void IHTTPSessionS::ReadInterest(Interest& in) {
  in.read = true;
  // A 100 Continue the socket did not take at once; in state 6 a closing
  // alert that waits for room.
  in.write = m_output.GetLength() > 0 || AlertWaiting();
}

void IHTTPSessionS::BodyInterest(Interest& in) {
  // A full input buffer waits for the host to read a chunk.
  in.read = m_input.GetSize() == 0 || m_input.GetSpace() > 0;
  in.write = m_output.GetLength() > 0;
}

void IHTTPSessionS::AnswerInterest(Interest& in) {
  // Read interest stays as in state 2, so a connection that keeps being
  // answered at once is never registered again; a full input buffer is not
  // read until the next request is parsed: read interest then would only
  // spin.
  unsigned int state = GetState();
  in.write = HasOutput() || (state == HTTPS_PACKET && m_packet) || (state == HTTPS_PAGE && m_pagefull);
  in.read = m_input.GetSize() == 0 || m_input.GetSpace() > 0;
}

void IHTTPSessionS::StreamInterest(Interest& in) {
  // Read interest always: a stream with nothing to write learns that its
  // client went away from the end of the input.
  in.read = true;
  in.write = HasOutput() || m_packet;
  // A queued packet is taken by the next pass.
  if (!m_packet && HasQueued()) in.now = true;
}

// ---- Poll skeleton (worker thread) ----

int IHTTPSessionS::OnPolling(CZBMessageT*, unsigned int, unsigned int& wait) {
  // The step may end the session; this reference keeps it alive until the
  // worker registration is updated.
  AddRef();
  const CZBHeldTime held;  // one clock read for the pass's deadlines
  if (std::shared_ptr<INETHTTPManager> manager = GetManager()) manager->CountPoll();
  IHTTPSessionS* outer = t_polling;
  t_polling = this;
  unsigned int step = std::min(wait, kPollWait);
  for (int round = 0; round < kStepsPerPass; ++round) {
    if (m_abort.exchange(false) || m_evict.load()) {
      Finish(m_evict.load() ? ZB_E_NO_ROOM : ZB_OK);
      break;
    }
    unsigned int before = GetState();
    // What host threads handed over, in their order, before the step.
    if (m_hascommands.load(std::memory_order_acquire)) {
      Drain();
      if (m_endnow) Finish(ZB_OK);
      if (m_finished.load()) break;
    }
    if (DrainDue()) break;
    int r = RunStep(step);
    if (r < 0 || m_endnow) {
      Finish(r < 0 ? r : ZB_OK);
      break;
    }
    unsigned int state = GetState();
    if (state == before) break;
    const StateRule* rule = RuleOf(state);
    if (!rule || rule->chain == Chain::kNever) break;
    if (rule->chain == Chain::kIfBuffered && !m_buffered && before != HTTPS_HANDSHAKE) break;
  }
  t_polling = outer;
  unsigned int state = GetState();
  if (state == HTTPS_RECV && ParkLeft() == 0 && IsParkable() && Park()) {
    Release();
    return ZB_OK;
  }
  if (state == HTTPS_PUSH) PublishOutput();
  if (state != HTTPS_CLOSED && GetManager()) {
    // A zero wait is kept only for work that no readiness announces.
    if (step == 0 && !IsBusy(state) && !m_abort.load()) step = kPollWait;
    if (m_abort.load() || m_evict.load()) step = 0;
    wait = step;
    UpdateWait(wait);
    // The keep-alive wait: the session is called again when it may park
    // (one the host holds stays, and waits as before).
    if (state == HTTPS_RECV && wait != 0 && IsParkable()) {
      if (const uint64_t left = ParkLeft(); left > 0)
        wait = static_cast<unsigned int>(std::min<uint64_t>(wait, left));
    }
    // A drain's deadline calls the session then, whatever it waits for.
    const uint64_t drain = m_drainat.load(std::memory_order_acquire);
    if (drain != 0 && !m_drained) {
      const uint64_t now = CZBTime::GetHeldTimeMS();
      wait = static_cast<unsigned int>(std::min<uint64_t>(wait, drain > now ? drain - now : 0));
    }
  }
  // Counted once the pass is over: a reader that sees the count sees what
  // the pass did.
  m_polls.fetch_add(1, std::memory_order_release);
  Release();
  return ZB_OK;
}

void IHTTPSessionS::StartDrain(uint64_t deadline) {
  uint64_t current = m_drainat.load(std::memory_order_acquire);
  while ((current == 0 || deadline < current) &&
         !m_drainat.compare_exchange_weak(current, deadline, std::memory_order_acq_rel)) {
  }
  WakeManager();
}

bool IHTTPSessionS::DrainDue() {
  const uint64_t at = m_drainat.load(std::memory_order_acquire);
  if (at == 0 || m_drained || CZBTime::GetHeldTimeMS() < at) return false;
  m_drained = true;
  switch (GetState()) {
    case HTTPS_PUSH:
      // The closing delimiter and what was pushed go out, then the end.
      PushStop();
      return false;
    case HTTPS_PUSH_PKT: {
      // What is queued goes out, nothing more is taken.
      CZBLockGuard guard(m_cmdlock);
      m_pktstopped = true;
    }
      PacketStop();
      return false;
    default:
      Finish(ZB_OK);
      return true;
  }
}

bool IHTTPSessionS::IsBusy(unsigned int state) {
  const StateRule* rule = RuleOf(state);
  switch (rule ? rule->busy : Busy::kNever) {
    case Busy::kAlways:
      return true;
    case Busy::kIfBuffered:
      return m_buffered;
    case Busy::kIfBlockDue:
      // A page or packet whose output went out: the next block is due.
      return m_output.GetLength() == 0 && !m_pagefull;
    default:
      return false;
  }
}

int IHTTPSessionS::RunStep(unsigned int& wait) {
  const StateRule* rule = RuleOf(GetState());
  if (!rule || !rule->step) return ZB_OK;
  return (this->*rule->step)(wait);
}

bool IHTTPSessionS::HasPending() const {
  if (!m_socket || !m_socket->IsSSL()) return false;
  return static_cast<const IHTTPSocketSSL*>(m_socket.Get())->HasPending();
}

void IHTTPSessionS::UpdateWait(unsigned int& wait) {
  const StateRule* rule = RuleOf(GetState());
  Interest in;
  uint64_t span = UINT64_MAX;
  bool pending = false;
  if (rule) {
    if (rule->interest) (this->*rule->interest)(in);
    if (rule->timed) span = m_timer.Remaining();
    if (m_keptpass != 0 && GetState() == HTTPS_RECV) span = std::min<uint64_t>(span, kIdleBufferSpan);
    pending = in.read && HasPending();
  }
  if (in.now) wait = 0;
  // Readiness wakes the worker for socket work, and Wake for answers from
  // other threads; what is left to wait for is the state's timer.
  if (wait != 0) wait = static_cast<unsigned int>(std::min<uint64_t>(span, ZB_WAIT_INFINITE));
  bool read = in.read;
  bool write = in.write;
  if (pending) wait = 0;

  ZBSOCKET handle = (m_socket && (read || write)) ? m_socket->GetSocket() : INVALID_SOCKET;
  if (handle == INVALID_SOCKET) read = write = false;
  if (handle == m_waitsocket && read == m_waitread && write == m_waitwrite) return;
  if (std::shared_ptr<INETHTTPManager> manager = GetManager()) {
    manager->SetWaitSocket(this, handle, read, write);
    m_waitsocket = handle;
    m_waitread = read;
    m_waitwrite = write;
  }
}

int IHTTPSessionS::WaitSocket(CZBSocketSET& set, bool read, bool write) {
  if (!m_socket) return ZB_E_STATE;
  ZBSOCKET handle = m_socket->GetSocket();
  if (handle == INVALID_SOCKET) return ZB_E_STATE;
  set.Reset();
  set.Select(handle, read, write);
  int r = set.Wait(0);
  if (r == 0 && read && HasPending()) return 1;
  return r;
}

// ---- I/O steps ----

int IHTTPSessionS::SocketSend(const char* data, unsigned int length, CZBSocketSET* set) {
  if (!m_socket) return ZB_E_STATE;
  if (!data || length == 0) return 0;
  if (set && !set->CheckSend(m_socket->GetSocket())) return 0;
  return m_socket->Send(data, length, 0);
}

int IHTTPSessionS::SocketRecv(char* buffer, unsigned int size, CZBSocketSET* set) {
  if (!m_socket) return ZB_E_STATE;
  if (!buffer || size == 0) return 0;
  if (set && !set->CheckRecv(m_socket->GetSocket()) && !HasPending()) return 0;
  return m_socket->Recv(buffer, size, 0);
}

int IHTTPSessionS::SocketSendBuffer(CZBString& data, CZBSocketSET* set) {
  if (data.GetLength() == 0) return 0;
  unsigned int length = static_cast<unsigned int>(std::min<size_t>(data.GetLength(), 0x7fffffff));
  int r = SocketSend(data.GetData(), length, set);
  if (r > 0) data.Flush(static_cast<size_t>(r));
  return r;
}

int IHTTPSessionS::SocketRecvBuffer(CZBString& buffer, CZBSocketSET* set) {
  if (buffer.GetSpace() == 0 || !buffer.GetTail()) return ZB_E_NO_ROOM;
  unsigned int room = static_cast<unsigned int>(std::min<size_t>(buffer.GetSpace(), 0x7fffffff));
  int r = SocketRecv(buffer.GetTail(), room, set);
  if (r > 0) buffer.Add(static_cast<size_t>(r));
  return r;
}

int IHTTPSessionS::OnExchange(CZBSocketSET*) {
  // The socket is tried directly: a write or read that would block returns
  // 0, so no readiness check is needed first.
  bool output = HasOutput();
  int sent = 0;
  if (output) {
    sent = SendOutput();
    if (sent < 0) return sent;
    // All out: the next request is read in state 2, where read interest
    // announces it.
    if (!HasOutput() && !IsStreaming()) return sent;
  }
  // A stream's connection never reads another request: its input is read
  // into no buffer of its own and dropped. A write that moved bytes leaves
  // the read to a later pass (input that waits brings one at once, whose
  // write then moves nothing): a viewer seldom sends, and the read would
  // cost a call per write.
  if (IsStreaming()) {
    if (output && sent > 0) return sent;
    int r = DiscardInput();
    return r < 0 ? r : output ? sent : 0;
  }
  // An ordinary answer keeps what arrives for the next request and stops
  // reading while the buffer is full.
  int r = 0;
  if (m_input.GetSize() == 0 && !m_input.Init(kSessionBuffer)) return ZB_E_NO_ROOM;
  if (m_input.GetSpace() > 0) {
    r = SocketRecvBuffer(m_input, nullptr);
    if (r < 0) return r;
  }
  return output ? sent : r;
}

void IHTTPSessionS::ReleaseIdleBuffers() {
  if (GetState() != HTTPS_RECV || m_buffered || m_input.GetLength() > 0) return;
  if (m_output.GetLength() > 0) return;
  m_input.Clear();
  m_output.Clear();
  m_gzip.Clear();
  m_recv.GetContent().Clear();
  m_send.GetContent().Clear();
  // What the messages keep for the next one goes too.
  m_recv.ReleaseUnused();
  m_send.ReleaseUnused();
}

bool IHTTPSessionS::IsParkable() {
  if (!m_kept || m_buffered || m_headstarted || m_interim || m_expect || m_recv.GetStatus() != 0)
    return false;
  if (m_input.GetLength() > 0 || HasOutput() || !m_socket || !m_listener || m_proxy || m_packet || m_file)
    return false;
  if (m_hascommands.load(std::memory_order_acquire) || m_abort.load() || m_evict.load() ||
      m_finished.load() || m_drainat.load(std::memory_order_acquire) != 0)
    return false;
  return !HasPending();
}

uint64_t IHTTPSessionS::ParkLeft() const {
  const uint64_t span = m_timer.GetSpan();
  if (span == 0) return UINT64_MAX;
  const uint64_t waited = span - std::min(span, m_timer.Remaining());
  return waited >= HTTPS_SPAN_PARK ? 0 : HTTPS_SPAN_PARK - waited;
}

bool IHTTPSessionS::Park() {
  {
    // Only the library holds the session: its reference and this poll's.
    CZBGuard guard(s_refmutex);
    if (m_ref != 2) return false;
  }
  std::shared_ptr<INETHTTPManager> manager = GetManager();
  if (!manager) return false;
  IHTTPIdleConnection* idle =
      ZBNew<IHTTPIdleConnection>(GetID(), m_socket, m_listener, manager.get(), m_timer, GetWorker());
  if (!idle) return false;
  if (!manager->Park(this, idle)) {
    delete idle;
    return false;
  }
  // The manager took the session off its worker; the connection, its
  // listing and its place in the listener's count are the idle's now.
  m_waitsocket = INVALID_SOCKET;
  m_waitread = m_waitwrite = false;
  m_namesocket = INVALID_SOCKET;
  m_socket.Reset();
  m_listener.reset();
  m_finished.store(true);
  SetState(HTTPS_CLOSED);
  Release();
  return true;
}

void IHTTPSessionS::ResumeConnection(CZBRef<IZBHTTPSocket> socket, const CZBTimeout& timer) {
  m_socket = std::move(socket);
  if (!m_socket) return;
  m_namesocket = m_socket->GetSocket();
  CZBSocketAddress peer;
  if (m_socket->GetAddressP(peer)) SetPeer(peer);
  m_recv.Reset();
  m_send.Reset();
  // Its first request was looked at for a PROXY header already.
  m_proxychecked = true;
  m_kept = true;
  m_timer = timer;
  SetState(HTTPS_RECV);
}

int IHTTPSessionS::DiscardInput() {
  char sink[4096];
  // A bounded amount per pass: readiness brings the session back for more.
  for (int round = 0; round < 16; ++round) {
    int r = SocketRecv(sink, sizeof(sink), nullptr);
    if (r <= 0) return r;
  }
  return 0;
}

bool IHTTPSessionS::IsAnswerable(unsigned int state) {
  return state == HTTPS_REQUEST || state == HTTPS_RECV_BODY;
}

bool IHTTPSessionS::IsStreaming() {
  unsigned int state = GetState();
  return state == HTTPS_PUSH || state == HTTPS_PUSH_PKT;
}

// ---- Request intake ----

int IHTTPSessionS::OnRecvCommand(unsigned int& wait) {
  if (GetState() != HTTPS_RECV) return ZB_E_STATE;
  if (m_timer.Check()) return ZB_E_TIMEOUT;
  if (int r = SendInterim(); r < 0) return r;
  if (m_buffered) {
    // A pipelined request read during the last answer: parse it first.
    m_buffered = false;
  } else {
    if (m_input.GetSize() == 0 && !m_input.Init(kSessionBuffer)) return ZB_E_NO_ROOM;
    int r = SocketRecvBuffer(m_input, nullptr);
    if (r <= 0) {
      // Not in the pass that ended the answer: the next request is not
      // close behind.
      if (m_keptpass != RunningPass()) {
        m_keptpass = 0;  // called back once: what still holds the buffers uses them
        ReleaseIdleBuffers();
      }
      return r;
    }
    m_keptpass = 0;
    if (m_recv.GetStatus() != 0) {
      m_timer.Update();  // a body: each read is progress
    } else if (!m_headstarted) {
      // A head has its deadline from its first byte: trickling bytes do not
      // move it.
      m_headstarted = true;
      m_timer.Setup(HTTPS_SPAN_HEAD);
    }
  }

  if (m_recv.GetStatus() == 0) {
    // A listener without the PROXY option refuses a connection that starts
    // with such a header, looked at before the parser skips blank lines
    // (the version 2 signature starts with two).
    if (!m_proxychecked) {
      switch (CZBProxyHeader::Detect(m_input.GetData(), m_input.GetLength())) {
        case CZBProxyHeader::kYes:
          m_proxychecked = true;
          ZBPrintf("IHTTPSessionS(%d)---->PROXY header on a listener without the option\n", GetID());
          return RefuseRequest(400);
        case CZBProxyHeader::kMaybe:
          return m_input.GetSpace() == 0 ? ZB_E_NO_ROOM : 0;
        default:
          m_proxychecked = true;
      }
    }
    int n = m_recv.ParseRequest(m_input.GetData(), static_cast<int>(m_input.GetLength()));
    if (n < 0) return ZB_E_BAD_DATA;
    m_input.Flush(static_cast<size_t>(n));
    if (n == 0 || m_recv.GetStatus() == 0) {
      // A head that fills the whole buffer can never complete.
      return m_input.GetSpace() == 0 ? ZB_E_NO_ROOM : 0;
    }
    // A head is complete: the body's reads restart the timer from here.
    m_headstarted = false;
    m_timer.Update();
    // A version this server does not speak: no body is read.
    const char* protocol = m_recv.GetProtocol();
    if (protocol && protocol[5] != '1') return RefuseRequest(505);
    if (IsMethod(m_recv.GetMethod(), "POST") && CZBString::IsEqual(m_recv.GetContentType(), kTunnelType)) {
      ZB_TRACE("IHTTPSessionS::OnRecvCommand");
      // The tunnel's body is the host's: take what is buffered, wait for no more.
      int taken =
          m_recv.ParseContent(m_input.GetData(), static_cast<int>(m_input.GetLength()), &m_recv.GetContent());
      if (taken > 0) m_input.Flush(static_cast<size_t>(taken));
      wait = 0;
      SetState(HTTPS_REQUEST);
      return OnHTTPRequest();
    }
    // The body's bound: a longer one is refused before a byte of it is read.
    const IZBNETHTTPServer* server = GetServer();
    m_bodylimit = server ? server->GetBodyLimit() : IZBNETHTTPServer::kDefaultBodyLimit;
    m_bodytaken = 0;
    m_bodyover = false;
    if (m_bodylimit != 0 && !m_recv.IsChunked() && m_recv.GetContentLength() > m_bodylimit)
      return RefuseRequest(413);
    // A client that waits for leave to send its body gets it when the body
    // will be read (HTTP/1.0 clients do not wait: RFC 9110, 10.1.1).
    const char* expect = m_recv.GetHeadItem("Expect");
    m_expect = expect && CZBString::IsEqual(expect, "100-continue") && protocol && protocol[7] != '0' &&
               !m_recv.IsCompleted() && m_input.GetLength() == 0;
    if (m_recv.IsChunked() && !(server && server->IsCollectingChunked())) {
      // The host reads the chunks (HTTPRecvData), which also sends the
      // 100 Continue: a host that answers first sends only its answer.
      m_timer.Setup(HTTPS_SPAN_BODY);
      SetState(HTTPS_RECV_BODY);
      return OnHTTPRequest();
    }
    if (m_expect) {
      m_expect = false;
      if (int r = SendContinue(); r < 0) return r;
    }
  }
  if (!m_recv.IsCompleted()) {
    CZBString& content = m_recv.GetContent();
    int taken = m_recv.ParseContent(m_input.GetData(), static_cast<int>(m_input.GetLength()), &content);
    if (taken < 0) return ZB_E_BAD_DATA;
    if (taken == 0) return 0;
    m_input.Flush(static_cast<size_t>(taken));
    // Only a collected chunked body can pass the limit here.
    if (m_bodylimit != 0 && content.GetLength() > m_bodylimit) return RefuseRequest(413);
  }
  if (!m_recv.IsCompleted()) return 0;
  if (m_recv.IsChunked()) {
    // A collected chunked body reads as a Content-Length one.
    m_recv.SetChunked(false);
    m_recv.SetContentLength(
        static_cast<unsigned int>(std::min<size_t>(m_recv.GetContent().GetLength(), UINT_MAX)));
  }
  wait = 0;
  SetState(HTTPS_REQUEST);
  return OnHTTPRequest();
}

int IHTTPSessionS::OnHTTPRequest() {
  // A request goes to the host: the connection is no longer one a limited
  // listener may evict (a body that trickles in before this still is).
  LeaveWaiting();
  std::shared_ptr<INETHTTPManager> manager = GetManager();
  if (!manager) return 0;
  IZBNETHTTPServer* server = manager->GetOwner();
  if (!server) return 0;
  const char* method = m_recv.GetMethod();
  m_head.store(IsMethod(method, "HEAD"));
  if (!method || !m_recv.GetProtocol() || !m_recv.GetURI()) {
    // Nothing of such a request is copied: a plain answer, then the close.
    m_send.Reset();
    m_send.SetProtocol(kVersion);
    return HTTPDone(400);
  }

  m_send.Reset();
  m_send.SetProtocol(kVersion);
  m_send.SetKeepAlive(m_recv.IsKeepAlive());
  m_clientdone = !m_recv.IsKeepAlive();
  m_send.SetCookie(m_recv.GetCookie());
  m_send.SetGZip(m_recv.IsAcceptingGZip());

  bool tunnel = (IsMethod(method, "GET") && CZBString::IsEqual(m_recv.GetAccept(), kTunnelType)) ||
                (IsMethod(method, "POST") && CZBString::IsEqual(m_recv.GetContentType(), kTunnelType));
  if (tunnel) {
    ZB_TRACE("IHTTPSessionS::OnHTTPRequest");
    server->OnRTSPRequest(this, m_socket.Get());
    DropSocket();
    Finish(ZB_OK);
    return 0;
  }

  if (IsMethod(method, "GET") && m_recv.IsWEBSocket()) {
    // A refused upgrade gets an answer instead of a silent connection. A
    // WebSocket needs HTTP/1.1.
    if (CZBString::IsEqual(m_recv.GetProtocol(), "HTTP/1.0")) return HTTPDone(400);
    CZBRef<IWEBSocket> ws = ZBAdopt(ZBNew<IWEBSocket>(false));
    if (!ws) return HTTPDone(500);
    if (ws->AcceptUpgrade(m_socket.Get(), &m_recv) != 0) {
      if (IWEBSocket::GetRequestVersion(&m_recv) == 13) return HTTPDone(400);
      // A client of another version is told the one spoken here.
      m_send.SetHeadItem("Sec-WebSocket-Version: ", "13");
      return HTTPDone(426);
    }
    // What the client sent behind its request, in the same read, is the
    // WebSocket's first input; it stays the session's too while the host
    // may still keep the connection as HTTP.
    if (ws->Preload(m_input.GetData(), m_input.GetLength()) != ZB_OK) return HTTPDone(500);
    ZB_TRACE("IHTTPSessionS::OnHTTPRequest");
    int result = server->OnWEBSRequest(this, ws.Get());
    ws.Reset();  // before the session lets its socket go
    if (result == ZB_E_KEEP_HTTP) return 0;
    m_input.Empty();
    ZB_TRACE("IHTTPSessionS::OnHTTPRequest");
    DropSocket();
    Finish(ZB_OK);
    return 0;
  }

  if (server->OnHTTPRequest(this) == ZB_E_TAKEN_OVER) LeaveManager();
  return 0;
}

IZBNETHTTPServer* IHTTPSessionS::GetServer() {
  std::shared_ptr<INETHTTPManager> manager = GetManager();
  return manager ? manager->GetOwner() : nullptr;
}

int IHTTPSessionS::RefuseRequest(int status) {
  // The library's own answer, on the worker; the host never sees the
  // request. Its body (if any) stays unread: the connection ends after it.
  m_head.store(IsMethod(m_recv.GetMethod(), "HEAD"));
  m_expect = false;
  m_send.Reset();
  m_send.SetProtocol(kVersion);
  m_send.SetKeepAlive(false);
  SetState(HTTPS_REQUEST);
  return HTTPDone(status);
}

int IHTTPSessionS::SendInterim() {
  if (m_output.GetLength() == 0) return 0;
  int r = SocketSendBuffer(m_output, nullptr);
  if (r < 0) return r;
  m_interim = m_output.GetLength() > 0;
  return 0;
}

int IHTTPSessionS::SendContinue() {
  // The output is empty between answers: the line goes out alone, and what
  // the socket does not take at once is sent by the next steps.
  if (m_output.AppendSTR(kContinue) < 0) return ZB_E_NO_ROOM;
  return SendInterim();
}

void IHTTPSessionS::DropSocket() {
  if (!m_socket) return;
  GetAddressL();  // read while the socket is still this session's
  ReleaseWaitSocket(WaitEnd::kUnregister);
  m_socket.Reset();
}

// ---- Chunked request body ----

// One chunk from the input buffer: the bytes it takes, 0 while incomplete,
// -6 when it does not fit the caller's buffer (size says how much it needs),
// -15 for a malformed chunk.
int IHTTPSessionS::ParseChunk(char* buffer, int& size) {
  const char* p = m_input.GetData();
  size_t n = m_input.GetLength();
  unsigned long long s = 0;
  int line = CZBHTTPCommand::ParseChunkSize(p, static_cast<int>(std::min<size_t>(n, 0x7fffffff)), s);
  if (line < 0) return ZB_E_BAD_DATA;
  if (line == 0) return 0;
  if (s > 0x7fffff00ull) return ZB_E_BAD_DATA;
  if (m_bodylimit != 0 && s > m_bodylimit - std::min(m_bodytaken, m_bodylimit)) {
    m_bodyover = true;
    return ZB_E_NO_ROOM;
  }
  size_t total = static_cast<size_t>(line) + (s > 0 ? static_cast<size_t>(s) + 2 : 0);
  if (s > 0 && (!buffer || size < static_cast<int>(s))) {
    size = static_cast<int>(s);
    return ZB_E_NO_BUFFER;
  }
  if (n < total) {
    // A chunk larger than the buffer's room still has to fit somewhere.
    if (m_input.GetSize() < total && !m_input.AllocBuffer(total - n)) return ZB_E_NO_ROOM;
    return 0;
  }
  if (s > 0) {
    if (p[line + s] != '\r' || p[line + s + 1] != '\n') return ZB_E_BAD_DATA;
    std::memcpy(buffer, p + line, static_cast<size_t>(s));
  }
  size = static_cast<int>(s);
  return static_cast<int>(total);
}

int IHTTPSessionS::ReadChunk(char* buffer, int& size) {
  int room = size;
  for (int round = 0; round < 2; ++round) {
    if (m_input.GetLength() > 0) {
      size = room;
      int r = ParseChunk(buffer, size);
      if (r < 0) return r;
      if (r > 0) {
        m_input.Flush(static_cast<size_t>(r));
        m_bodytaken += static_cast<unsigned long long>(size);
        if (size == 0) {
          m_recv.SetChunked(false);
          m_recv.SetContentLength(0);
        }
        return 0;
      }
    }
    if (round == 1) break;
    if (m_input.GetSize() == 0 && !m_input.Init(kSessionBuffer)) return ZB_E_NO_ROOM;
    if (!m_socket || m_socket->GetSocket() == INVALID_SOCKET || m_input.GetSpace() == 0) return ZB_E_STATE;
    CZBSocketSET set;
    int w = WaitSocket(set, true, false);
    if (w < 0) return w;
    if (w > 0) {
      int r = SocketRecvBuffer(m_input, &set);
      if (r < 0) return r;
    }
  }
  size = 0;
  return 0;
}

int IHTTPSessionS::HTTPRecvData(char* buffer, int& size, unsigned int) {
  if (IsOwner()) {
    {
      CZBLockGuard guard(m_cmdlock);
      if (HostState() != HTTPS_RECV_BODY) return ZB_E_STATE;
    }
    return RecvNow(buffer, size);
  }
  // The worker reads the chunk on its next pass; this thread waits for it.
  RecvCall call{buffer, size};
  Command command(Command::kRecv);
  command.recv = &call;
  {
    CZBLockGuard guard(m_cmdlock);
    if (HostState() != HTTPS_RECV_BODY) return ZB_E_STATE;
    try {
      m_commands.push_back(std::move(command));
    } catch (const std::bad_alloc&) {
      return ZB_E_NO_ROOM;
    }
    m_hascommands.store(true, std::memory_order_release);
  }
  WakeManager();
  CZBLockGuard guard(m_cmdlock);
  guard.Wait(call.ready, [&] { return call.done; });
  size = call.size;
  return call.result;
}

int IHTTPSessionS::RecvNow(char* buffer, int& size) {
  if (GetState() != HTTPS_RECV_BODY) return ZB_E_STATE;
  if (!m_recv.IsChunked()) {
    size = 0;
    return 0;
  }
  // The host reads the body: a client that waits for leave gets it now.
  if (m_expect) {
    m_expect = false;
    if (int sent = SendContinue(); sent < 0) return sent;
  }
  int r = ReadChunk(buffer, size);
  // A chunk taken is the host's progress: the body's span starts again.
  if (r == ZB_OK && (size > 0 || !m_recv.IsChunked())) m_timer.Update();
  if (r != ZB_E_NO_ROOM || !m_bodyover) return r;
  // Past the body limit: the library answers, and the host's own answer
  // finds the request gone (ZB_E_STATE).
  size = 0;
  m_send.Reset();
  m_send.SetProtocol(kVersion);
  m_send.SetKeepAlive(false);
  StatusAnswer(413);
  WakeManager();
  return r;
}

int IHTTPSessionS::OnRecvBody(unsigned int&) {
  // Reads what the client sends while the host has not read it, so a client
  // that goes away is noticed, and the span without progress bounds a host
  // that neither reads nor answers.
  if (GetState() != HTTPS_RECV_BODY) return 0;
  if (m_timer.Check()) return ZB_E_TIMEOUT;
  if (int r = SendInterim(); r < 0) return r;
  if (m_input.GetSize() == 0 && !m_input.Init(kSessionBuffer)) return ZB_E_NO_ROOM;
  if (m_input.GetSpace() == 0) return 0;
  int r = SocketRecvBuffer(m_input, nullptr);
  if (r < 0) return r;
  if (r > 0) m_timer.Update();
  return 0;
}

// ---- Host calls: checks at once, the rest on the owner ----

void IHTTPSessionS::Text::Keep() {
  if (m_owned || !m_view) return;
  m_copy = m_view;
  m_owned = true;
  m_view = nullptr;
}

bool IHTTPSessionS::Command::Keep() {
  try {
    text.Keep();
    type.Keep();
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (view) {
    if (view->GetLength() > 0 && data.AppendDAT(view->GetData(), view->GetLength()) < 0) return false;
    view = nullptr;
  }
  return true;
}

bool IHTTPSessionS::IsOwner() {
  if (t_polling == this) return true;
  std::shared_ptr<INETHTTPManager> manager = GetManager();
  if (!manager) return true;
  // Inside the step of another session of the same worker: that worker's
  // thread is this one, and it runs one step at a time, so it is not inside
  // this session's (a hand-over would wait for itself).
  return t_polling && t_polling->GetWorker() == GetWorker() && t_polling->GetManager() == manager;
}

unsigned int IHTTPSessionS::HostState() {
  return m_promised != 0 ? m_promised : GetState();
}

int IHTTPSessionS::Check(const Command& command, bool owner, unsigned int& promise) {
  const unsigned int state = HostState();
  promise = state;
  switch (command.kind) {
    case Command::kStatus:
    case Command::kPage:
    case Command::kPacket:
      if (!IsAnswerable(state)) return ZB_E_STATE;
      promise = HTTPS_SEND;
      return ZB_OK;
    case Command::kPushStart:
      if (!IsAnswerable(state)) return ZB_E_STATE;
      promise = m_head.load() ? HTTPS_SEND : HTTPS_PUSH;
      return ZB_OK;
    case Command::kPacketStart:
      if (!IsAnswerable(state)) return ZB_E_STATE;
      if (!m_queue) {
        m_queue.reset(ZBNew<std::deque<CZBRef<IZBHTTPPacket>>>());
        if (!m_queue) return ZB_E_NO_ROOM;
      }
      promise = m_head.load() ? HTTPS_SEND : HTTPS_PUSH_PKT;
      return ZB_OK;
    case Command::kPush:
    case Command::kPushPart: {
      if (state != HTTPS_PUSH) return ZB_E_STATE;
      // The output the worker holds, exact on the owner; then what is queued.
      const size_t out = owner ? OutputLength() : m_pushout.load(std::memory_order_relaxed);
      if (out + m_pushqueued > HTTPS_PUSH_LIMIT) return ZB_E_NO_ROOM;
      return ZB_OK;
    }
    case Command::kPushStop:
      if (state != HTTPS_PUSH) return ZB_E_STATE;
      promise = HTTPS_SEND;
      return ZB_OK;
    case Command::kPacketStop:
      if (state != HTTPS_PUSH_PKT) return ZB_E_STATE;
      return ZB_OK;
    case Command::kRecv:
      return state == HTTPS_RECV_BODY ? ZB_OK : ZB_E_STATE;
    case Command::kClose:
      promise = HTTPS_CLOSED;
      return ZB_OK;
  }
  return ZB_E_STATE;
}

int IHTTPSessionS::Give(Command& command) {
  const bool owner = IsOwner();
  {
    CZBLockGuard guard(m_cmdlock);
    unsigned int promise = 0;
    if (int r = Check(command, owner, promise); r != ZB_OK) return r;
    if (command.kind == Command::kPacketStart) {
      // The queue is the host's from here: the packets of an earlier stream
      // go, the new limits count.
      m_queue->clear();
      m_queuedbytes = 0;
      m_maxpackets = command.maxPackets;
      m_maxbytes = command.maxBytes;
      m_pktstopped = false;
    } else if (command.kind == Command::kPacketStop) {
      m_pktstopped = true;
    }
    if (!owner) {
      if (!command.Keep()) return ZB_E_NO_ROOM;
      const size_t pushed =
          command.kind == Command::kPush || command.kind == Command::kPushPart ? command.PushBytes() : 0;
      try {
        m_commands.push_back(std::move(command));
      } catch (const std::bad_alloc&) {
        return ZB_E_NO_ROOM;
      }
      m_pushqueued += pushed;
      m_promised = promise;
      m_hascommands.store(true, std::memory_order_release);
    }
  }
  // The owner acts now; the worker is woken either way, unless this is its
  // own step (another session's step on its thread goes on first).
  if (owner) Apply(command);
  WakeManager();
  return ZB_OK;
}

void IHTTPSessionS::Drain() {
  std::vector<Command> batch;
  {
    CZBLockGuard guard(m_cmdlock);
    batch.swap(m_commands);
    m_hascommands.store(false, std::memory_order_relaxed);
  }
  for (Command& command : batch) {
    if (m_finished.load()) break;
    if (command.kind == Command::kPush || command.kind == Command::kPushPart) {
      CZBLockGuard guard(m_cmdlock);
      m_pushqueued -= std::min(m_pushqueued, command.PushBytes());
    }
    Apply(command);
  }
  if (GetState() == HTTPS_PUSH) PublishOutput();
  CZBLockGuard guard(m_cmdlock);
  // Every command is applied: the host's checks see the state itself again.
  if (m_commands.empty()) m_promised = 0;
  // A session that ended meanwhile fails the reads that still wait.
  // (A completed call's pointer is cleared: its caller may be gone.)
  for (Command& command : batch)
    if (command.recv) command.recv->Complete(ZB_E_STATE, command.recv->size);
}

void IHTTPSessionS::Apply(Command& command) {
  // A queued command meets the state the session has now: an answer to a
  // request that is gone (the client left, the session closed) is dropped.
  const unsigned int state = GetState();
  switch (command.kind) {
    case Command::kStatus:
      if (IsAnswerable(state)) StatusAnswer(command.status);
      break;
    case Command::kPage:
      if (IsAnswerable(state)) PageAnswer(command.text.Get(), command.type.Get());
      break;
    case Command::kPacket:
      if (IsAnswerable(state)) PacketAnswer(std::move(command.packet), command.type.Get());
      break;
    case Command::kPushStart:
      if (IsAnswerable(state)) PushStart(command.text.Get());
      break;
    case Command::kPacketStart:
      if (IsAnswerable(state)) PacketStart(command.text.Get());
      break;
    case Command::kPush:
      if (state == HTTPS_PUSH) PushData(command.Data(), command.shared.Get());
      break;
    case Command::kPushPart:
      if (state == HTTPS_PUSH)
        PushPart(command.Data(), command.shared.Get(), command.text.Get(), command.type.Get());
      break;
    case Command::kPushStop:
      if (state == HTTPS_PUSH) PushStop();
      break;
    case Command::kPacketStop:
      if (state == HTTPS_PUSH_PKT) PacketStop();
      break;
    case Command::kRecv: {
      RecvCall& call = *command.recv;
      int size = call.size;
      int r = RecvNow(call.buffer, size);
      CZBLockGuard guard(m_cmdlock);
      call.Complete(r, size);
      // Once the lock goes the caller may be gone: its call is not touched again.
      command.recv = nullptr;
      break;
    }
    case Command::kClose:
      CloseNow();
      break;
  }
}

void IHTTPSessionS::DropCommands() {
  CZBLockGuard guard(m_cmdlock);
  for (Command& command : m_commands)
    if (command.recv) command.recv->Complete(ZB_E_STATE, command.recv->size);
  m_commands.clear();
  m_hascommands.store(false, std::memory_order_relaxed);
  m_promised = 0;
  m_pushqueued = 0;
}

bool IHTTPSessionS::HasQueued() {
  CZBLockGuard guard(m_cmdlock);
  return m_queue && !m_queue->empty();
}

void IHTTPSessionS::PublishOutput() {
  m_pushout.store(OutputLength(), std::memory_order_relaxed);
}
