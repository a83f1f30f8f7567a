#include "NETLog.h"

#include <algorithm>
#include <climits>
#include <new>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"
#include "VEDirServer.h"
#include "ZBNETLOG.h"

namespace {

// Most output a stream lets the session queue beyond what the socket took.
constexpr size_t kSessionSendLimit = 65536;
// A drained sending buffer larger than this gives its memory back, so an
// idle stream does not keep a burst's worth of memory.
constexpr size_t kKeepBuffer = 65536;
// Longest pause between two polls of a stream: new text and socket
// readiness call it at once, this is only the safety net.
constexpr unsigned int kIdleWait = 1000;
constexpr uint64_t kLogSessionIdle = 60000;

constexpr uint64_t kRetryWait = 30000;
constexpr uint64_t kHeadWait = 10000;
constexpr unsigned int kStreamPoll = 5;

const ZBPollProc kPollLog = static_cast<ZBPollProc>(&CZBNetLOG::PollLog);

}  // namespace

// ---- CZBNetLOG: the serving side ----

CZBNetLOG::CZBNetLOG(CZBNetServer* server)
    : m_server(server), m_pool(server ? server->GetLogPool() : nullptr) {}

CZBNetLOG::~CZBNetLOG() = default;

int CZBNetLOG::StartLog(CZBNetServer* server, CZBHTTPSession* session) {
  CZBHTTPCommand& requ = session->GetRequ();
  CZBHTTPCommand& resp = session->GetResp();
  std::unique_ptr<CZBNetLOG> log(ZBNew<CZBNetLOG>(server));
  bool attached = false;
  if (log && log->m_pool) {
    {
      CZBLockGuard guard(log->m_lock);
      log->m_pending.Clear();
      log->m_sending.Clear();
    }
    // The pool callback does nothing until the stream is streaming, so it
    // can be attached first and a failure still be answered with 500.
    if (log->m_pool->Attach(log.get(), kPollLog) == ZB_OK) {
      if (ZBDBGAttachStream(log.get(), &CZBNetLOG::StreamOutput) == ZB_OK)
        attached = true;
      else
        log->m_pool->Detach(log.get(), kPollLog);
    }
  }
  if (!attached) {
    resp.Reset();
    resp.SetStatus(500);
    resp.SetProtocol(requ.GetProtocol());
    session->SendResp();
    requ.Reset();
    log.reset();
    CZBNetServer::SessionLine(session, "Error, cannot create VEDirLog session.");
    return 1;
  }

  resp.Reset();
  resp.SetStatus(200);
  resp.SetProtocol(requ.GetProtocol());
  resp.SetContentType(ZB_NETLOG_MIME);
  resp.SetKeepAlive(true);
  resp.SetChunked(true);
  session->SendResp();
  session->SetSendLimit(kSessionSendLimit);
  session->EnableKeepAlive();  // a watcher that vanished is noticed in time
  session->GetIdleTimer().Setup(kLogSessionIdle);

  log->m_session = ZBAddRef(session);
  log->m_stall.Setup(ZB_NETLOG_STALL_MS);
  log->m_state.store(kStreaming, std::memory_order_release);
  // From here on the pool thread owns the session; this thread only reads
  // its peer address and drops the server's reference.
  log->m_pool->SetWaitSocket(log.get(), kPollLog, session->GetSocket(), true, false);
  log->LogLine("Started");
  server->RemoveSession(session, "Move to LOG session");
  server->AddLog(std::move(log));
  return 1;
}

void CZBNetLOG::StopLog() {
  if (GetState() == kIdle) return;
  m_state.store(kIdle, std::memory_order_release);
  LogLine("Stopped");
  // Neither callback runs once these return; no lock of ours is held, as
  // both wait for calls that may take it.
  m_pool->Detach(this, kPollLog);
  ZBDBGDetachStream(this, &CZBNetLOG::StreamOutput);
  m_session.Reset();
  CZBLockGuard guard(m_lock);
  m_pending.Clear();
  m_sending.Clear();
  m_sendOff = 0;
}

void CZBNetLOG::LogLine(const char* message) {
  if (!m_server || !m_session) return;
  CZBString line;
  line.AppendSTR("VEDIRLog( IP = ");
  m_session->GetPeer().ToString(line);
  line.Append("): %s\n", message);
  ZBDBGOutput(line.GetData(), static_cast<int>(line.GetLength()), 1);
}

int CZBNetLOG::StreamOutput(void* context, void* reserved, int type, const char* text, int* length) {
  (void)reserved;
  auto* log = static_cast<CZBNetLOG*>(context);
  if (type != ZB_DBG_TYPE_TEXT || !text || !log) return 0;
  const int n = length ? *length : 0;
  if (n <= 0) return 0;
  CZBLockGuard guard(log->m_lock);
  if (log->GetState() != kStreaming) return 0;
  // Whole texts or nothing: a watcher that falls behind loses lines, never
  // half of one.
  if (log->m_pending.GetLength() >= ZB_NETLOG_PENDING_LIMIT) return 0;
  if (log->m_pending.AppendDAT(text, static_cast<size_t>(n)) < 0) return 0;
  if (!log->m_wakeAsked) {
    log->m_wakeAsked = true;
    log->m_pool->Wake(log, kPollLog);
  }
  return 0;
}

int CZBNetLOG::PollLog(CZBMessageT* message, unsigned int id, unsigned int& wait) {
  (void)message;
  (void)id;
  if (GetState() != kStreaming || !m_session) return 0;
  if (m_session->Polling(0) < 0) return Fail();
  CZBString& in = m_session->GetRecvBuffer();
  if (in.GetLength()) {
    // What the watcher sends only proves it is there.
    m_session->GetIdleTimer().Update();
    in.Empty();
  }

  if (m_sendOff >= m_sending.GetLength()) {
    m_sending.Empty();
    m_sendOff = 0;
    if (m_sending.GetSize() > kKeepBuffer) m_sending.Clear();
    CZBLockGuard guard(m_lock);
    m_sending.Swap(m_pending);
    m_wakeAsked = false;
  }
  if (m_sendOff < m_sending.GetLength()) {
    const size_t left = m_sending.GetLength() - m_sendOff;
    int n = m_session->SendRespContent(m_sending.GetData() + m_sendOff,
                                       static_cast<int>(std::min<size_t>(left, INT_MAX)));
    if (n < 0) return Fail();
    m_sendOff += static_cast<size_t>(n);
  }

  // A stall is output waiting while not one byte reaches the socket; a quiet
  // log has no output and is not one.
  const bool blocked = m_session->GetSendPending() > 0;
  const bool backlog = blocked || m_sendOff < m_sending.GetLength();
  const uint64_t total = m_session->GetSendTotal();
  if (!backlog || total != m_sentMark) {
    m_sentMark = total;
    m_stall.Update();
  } else if (m_stall.Check()) {
    return Fail();
  }
  if (blocked != m_watchWrite) {
    m_pool->SetWaitSocket(this, kPollLog, m_session->GetSocket(), true, blocked);
    m_watchWrite = blocked;
  }
  if (!backlog)
    wait = kIdleWait;
  else if (!blocked)
    wait = 0;
  else
    wait = static_cast<unsigned int>(std::min<uint64_t>(m_stall.Remaining(), kIdleWait));
  return 0;
}

int CZBNetLOG::Fail() {
  m_state.store(kFailed, std::memory_order_release);
  // A hung-up socket stays ready: stop being called for it until removal.
  m_pool->SetWaitSocket(this, kPollLog, INVALID_SOCKET, false, false);
  m_server->ZBPostMessage(ZB_NETS_MSG_REMOVELOG, 0, 0, this);
  return 0;
}

// ---- CZBNetLOGClient: the watching side ----

CZBNetLOGClient::CZBNetLOGClient() : CZBThread("ZBNETLOGClient", 0, 30) {}

CZBNetLOGClient::~CZBNetLOGClient() {
  ThreadStop();
  Drop();
}

bool CZBNetLOGClient::Init(const char* url) {
  if (!url || !m_url.Parse(url)) return false;
  CZBHTTPAuthen auth;
  if (!ZBNetUrlCredentials(m_url, auth)) return false;
  m_authorization.Empty();
  if (auth.IsSet() && !auth.BuildBasic(m_authorization)) return false;
  m_state.store(kCreated);
  return true;
}

int CZBNetLOGClient::Start() {
  CZBLockGuard lock(m_control);
  if (GetState() != kCreated) return ZB_E_STATE;
  if (ThreadStart() != 0) return ZB_E_FAILED;
  m_state.store(kStarted);
  return ZB_OK;
}

int CZBNetLOGClient::Stop() {
  CZBLockGuard lock(m_control);
  if (GetState() == kStarted) {
    m_state.store(kStopped);
    ThreadStop();
  }
  return ZB_OK;
}

void CZBNetLOGClient::Drop() {
  m_session.Reset();
}

bool CZBNetLOGClient::Connect() {
  m_session = ZBAdopt(CZBHTTPSession::Acquire());
  if (!m_session) return false;
  if (m_session->Open(m_url.GetHost(), m_url.GetPort()) != ZB_OK) {
    Drop();
    return false;
  }
  // After the response head the stream may be silent for hours; keep-alive
  // probes tell a quiet server from one that is gone.
  m_session->EnableKeepAlive();
  CZBHTTPCommand& requ = m_session->GetRequ();
  requ.Reset();
  requ.SetMethod("GET");
  requ.SetProtocol("HTTP/1.1");
  requ.SetKeepAlive(true);
  requ.SetURI(m_url.GetPath());
  requ.SetHost(m_url.GetHostPort());
  requ.SetAccept(ZB_NETLOG_MIME);
  if (m_authorization.GetLength()) requ.SetAuthorization(m_authorization.GetData());
  if (m_session->SendRequ() != ZB_OK) {
    Drop();
    return false;
  }
  m_headWait.Setup(kHeadWait);
  return true;
}

int CZBNetLOGClient::Receive() {
  if (!m_session) return ZB_E_STATE;
  CZBHTTPCommand& resp = m_session->GetResp();
  const bool head = resp.GetStatus() != 0;
  if (!head && m_headWait.Check()) return ZB_E_TIMEOUT;
  int r = m_session->Polling(0);
  if (r <= 0) return r;
  if (!head) {
    r = m_session->RecvResp();
    if (r < 0) return r;
    if (r == 0) return 1;
    if (resp.GetStatus() != 200 || !resp.IsChunked() || !resp.IsKeepAlive()) {
      // Said once per attempt, so a watcher with wrong credentials learns why
      // nothing comes.
      CZBString line;
      line.Append("ZBNETLOGClient(%s)---->Refused, status %d.\n", ZBNetUrlForLog(m_url.GetUrl()).c_str(),
                  resp.GetStatus());
      ZBDBGOutput(line.GetData(), static_cast<int>(line.GetLength()), 1);
      return ZB_E_FAILED;
    }
  }
  CZBString text;
  r = m_session->RecvRespContent(&text);
  if (r < 0) return r;
  if (text.GetLength()) ZBDBGOutput(text.GetData(), static_cast<int>(text.GetLength()), 0);
  // The last chunk: the server ended the stream.
  if (resp.IsCompleted()) return ZB_E_FAILED;
  return 1;
}

int CZBNetLOGClient::OnThread() {
  unsigned int wait = 0;
  m_retrying = false;
  // Waits are cut to a second so a test clock moved meanwhile is seen.
  auto retryWait = [this] {
    return static_cast<unsigned int>(std::min<uint64_t>(m_retry.Remaining(), 1000));
  };
  auto retry = [this] {
    m_retry.Setup(kRetryWait);
    m_retrying = true;
  };
  while (IsRunning()) {
    CZBMessageT message;
    if (GetMessageW(message, wait) == 0 && message.id == ZB_MSG_QUIT) break;
    if (!m_session) {
      if (m_retrying && !m_retry.Check()) {
        wait = retryWait();
        continue;
      }
      m_retrying = false;
      if (!Connect()) {
        retry();
        wait = retryWait();
        continue;
      }
    }
    int r = Receive();
    if (r < 0) {
      Drop();
      retry();
      wait = retryWait();
    } else {
      wait = r > 0 ? 0 : kStreamPoll;
    }
  }
  Drop();
  return 0;
}

// ---- Flat functions ----

int ZBNETLOGCreate(void** handle, const char* url) {
  if (!handle) return ZB_E_INVALID_ARG;
  *handle = nullptr;
  CZBNetLOGClient* client = ZBNew<CZBNetLOGClient>();
  if (!client) return ZB_E_FAILED;
  if (!client->Init(url)) {
    delete client;
    return ZB_E_INVALID_ARG;
  }
  *handle = client;
  return ZB_OK;
}

int ZBNETLOGDelete(void* handle) {
  if (!handle) return ZB_E_NULL_HANDLE;
  auto* client = static_cast<CZBNetLOGClient*>(handle);
  if (client->GetState() != CZBNetLOGClient::kNone) client->Stop();
  delete client;
  return ZB_OK;
}

int ZBNETLOGStart(void* handle) {
  if (!handle) return ZB_E_NULL_HANDLE;
  return static_cast<CZBNetLOGClient*>(handle)->Start();
}

int ZBNETLOGStop(void* handle) {
  if (!handle) return ZB_E_NULL_HANDLE;
  return static_cast<CZBNetLOGClient*>(handle)->Stop();
}

int ZBUmspUtilSetUmspType(int type) {
  (void)type;
  return 0;
}
