/*
 * Runs a small HTTP server on one thread, which polls an IPv4 and an IPv6 listener and the
 * accepted sessions without blocking and sleeps in its message queue between passes. A completed
 * request is checked for credentials, then either starts a log watcher for GET /getlog or goes to
 * the first attached worker whose prefix matches the path. The flat functions at the end manage a
 * single server instance under g_serverMutex. The worker list has its own lock, m_lock, while the
 * session and log lists have none: the server thread works on them, and Stop clears them after
 * ThreadStop.
 */
#include "VEDirServer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "NETLog.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"
#include "REZevu/ZBUrl.h"
#include "ZBNETServer.h"

namespace {

// The server mutex and the singleton it guards, from load to unload. A
// plain pointer, so nothing is torn down by static destruction.
CZBLock g_serverMutex;
CZBNetServer* g_server ZB_GUARDED_BY(g_serverMutex) = nullptr;

constexpr unsigned int kMaxWait = 1000;
// Sockets are polled with a zero timeout, so this wait in milliseconds bounds how long a new
// connection or new data can go unnoticed while the thread sleeps.
constexpr unsigned int kListenPoll = 10;
constexpr uint64_t kFirstListen = 10;
constexpr uint64_t kListenRetry = 30000;
constexpr uint64_t kSelectRetry = 1000;
constexpr uint64_t kSessionIdle = 5000;

// Equal texts, in a time that does not depend on where they differ: the
// digests are compared, never the texts.
bool SameSecret(const char* a, const char* b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  // Digests have one length whatever the texts' lengths, so the comparison below covers the same
  // number of bytes for a short guess as for a long one. A failed digest counts as a mismatch.
  if (EVP_Digest(a, std::strlen(a), da, &na, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b, std::strlen(b), db, &nb, EVP_sha256(), nullptr) != 1 || na != nb)
    return false;
  return CRYPTO_memcmp(da, db, na) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text; false for a bad escape or a decoded control byte.
bool Unescape(const char* text, std::string& out) {
  out.clear();
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%') {
      // A terminator yields -1, so the second digit is read only when the first is valid and the
      // scan cannot run past the end: "%" and "%4" both fail here. For "%41", hi is 4 and lo is 1,
      // giving 65, the letter A.
      int hi = HexValue(p[1]);
      int lo = hi < 0 ? -1 : HexValue(p[2]);
      if (lo < 0) return false;
      c = static_cast<unsigned char>(hi * 16 + lo);
      p += 2;
    }
    // Tested after decoding, so "%0A" is refused just like a raw line feed. It also keeps out
    // "%00", which would cut the text short once it is passed on through c_str().
    if (c < 0x20 || c == 0x7f) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

}  // namespace

// Returns true with auth left cleared when the URL has neither user nor password, and IsAuthorized
// then lets every request in. False means the credentials were given but cannot be used, so
// Configure refuses the URL instead of starting without protection.
bool ZBNetUrlCredentials(const CZBUrl& url, CZBHTTPAuthen& auth) {
  auth.Clear();
  if (CZBString::IsEmpty(url.GetUser()) && CZBString::IsEmpty(url.GetPassword())) return true;
  try {
    std::string user, password;
    if (!Unescape(url.GetUser(), user) || !Unescape(url.GetPassword(), password)) return false;
    // Basic authentication splits user and password at the first colon, so a user name containing
    // one, for instance from a decoded "%3A", could never be matched. A password without a user is
    // refused too, while an empty password is accepted.
    if (user.empty() || user.find(':') != std::string::npos) return false;
    return auth.SetUser(user.c_str(), password.c_str());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Cuts the user and password out of a URL before it is printed. Null input or lack of memory gives
// an empty string.
std::string ZBNetUrlForLog(const char* url) {
  if (!url) return std::string();
  try {
    std::string text(url);
    const size_t scheme = text.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(text.find_first_of("/?#", from), text.size());
    const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= from && at < end) text.erase(from, at + 1 - from);
    return text;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

// ---- CZBNetWorker ----

CZBNetWorker::CZBNetWorker(CZBNetServer* server, const char* prefix)
    : m_server(server), m_prefix(prefix), m_signal(1) {}

CZBNetWorker::~CZBNetWorker() = default;

int CZBNetWorker::Attach(CZBObject* object, ZBSignalProc method) {
  return m_signal.Attach(m_prefix.GetData(), object, method);
}

// A plain prefix test with no regard for path segments: "/api" matches "/api/x" and also "/apix".
// An empty prefix matches nothing.
bool CZBNetWorker::Matches(const char* text) const {
  const size_t n = m_prefix.GetLength();
  return n > 0 && text && std::strncmp(m_prefix.GetData(), text, n) == 0;
}

int CZBNetWorker::Dispatch(const char* path, CZBHTTPSession* session, int* result) {
  return m_signal.Commit(path, m_server, 1, session, result);
}

// ---- CZBNetServer ----

CZBNetServer::CZBNetServer() : CZBThread("IZBNetServer", 0, 30) {
  m_v4.address.Init(ZB_AF_INET);
  m_v4.address.SetPort(ZB_NETS_DEFAULT_PORT);
  m_v4.listen.RetryAfter(kFirstListen);
  m_v6.address.Init(ZB_AF_INET6);
  m_v6.address.SetPort(ZB_NETS_DEFAULT_PORT);
  m_v6.listen.RetryAfter(kFirstListen);
}

// Stop also runs here after ZBNETSStop has already called it, and for a server whose Start failed,
// so its steps must cope with nothing being left or started.
CZBNetServer::~CZBNetServer() {
  Stop();
}

// Works on local addresses and stores them at the end, so a bad host leaves both listener
// addresses as they were. The credentials in m_auth are replaced before that point.
int CZBNetServer::Configure(const char* uri) {
  const bool given = !CZBString::IsEmpty(uri);
  CZBUrl url;
  if (given && !url.Parse(uri)) return ZB_E_INVALID_ARG;
  if (!ZBNetUrlCredentials(url, m_auth)) return ZB_E_INVALID_ARG;
  unsigned short port = given && url.HasPort() ? url.GetPort() : ZB_NETS_DEFAULT_PORT;
  // Port 0 disables a listener; 65535 has no next port.
  unsigned short port6 = 0;
  // IPv6 is opt-in and takes the port after the IPv4 one: 8080 gives 8081. For 65535 the sum 65536
  // is cut to 0, which leaves IPv6 disabled.
  if (given && std::strstr(url.GetPath(), "ipv6=true") && port != 0)
    port6 = static_cast<unsigned short>(port + 1);

  CZBSocketAddress v4(ZB_AF_INET);
  CZBSocketAddress v6(ZB_AF_INET6);
  const char* host = given ? url.GetHost() : "";
  if (!CZBString::IsEmpty(host)) {
    // The debug output of the whole process can be read here: a host that
    // names an address gets that address only.
    CZBSocketAddress named;
    if (!named.Parse(host)) return ZB_E_BAD_ADDRESS;
    // A loopback host of either family keeps both listeners on loopback, so enabling the second
    // one does not expose the server to the network.
    if (named.IsLoopback()) {
      if (named.GetFamily() == ZB_AF_INET) {
        v4 = named;
        v6.Parse("::1");
      } else {
        v4.Parse("127.0.0.1");
        v6 = named;
      }
    } else if (!named.IsAny()) {
      if (named.GetFamily() == ZB_AF_INET) {
        v4 = named;
        port6 = 0;
      } else {
        // An IPv6 host takes over the main port itself, not the next one, and does not need
        // "ipv6=true". The IPv4 listener is switched off through port 0.
        v6 = named;
        port6 = port;
        port = 0;
      }
    }
  }
  // The ports come last because the assignments above replace whole addresses, port included.
  v4.SetPort(port);
  v6.SetPort(port6);
  m_v4.address = v4;
  m_v6.address = v6;
  return ZB_OK;
}

int CZBNetServer::Start(const char* uri) {
  int r = Configure(uri);
  if (r != ZB_OK) return r;
  // Opened here, so a port that cannot be had is the caller's answer.
  for (Listener* listener : {&m_v4, &m_v6}) {
    if (listener->address.GetPort() != 0 && OpenListener(*listener) != ZB_OK) {
      CloseListener(m_v4);
      CloseListener(m_v6);
      return ZB_E_FAILED;
    }
  }
  try {
    m_pool = std::make_unique<CZBThreadPool>(4, "VEDirLOG", 0, 30);
  } catch (const std::bad_alloc&) {
    r = ZB_E_FAILED;
  }
  // The thread starts last, so OnThread finds the addresses, listeners and pool already set up and
  // no other thread is touching them.
  if (r == ZB_OK && ThreadStart() != 0) r = ZB_E_FAILED;
  if (r != ZB_OK) {
    CloseListener(m_v4);
    CloseListener(m_v6);
    m_pool.reset();
    return r;
  }
  ZB_TRACE("CZBNetServer::Start");
  ZBPrintf("uri = %s, port = %d\n", ZBNetUrlForLog(uri).c_str(), static_cast<int>(m_v4.address.GetPort()));
  return ZB_OK;
}

// The thread is stopped first because the session and log lists are changed below without a lock.
// Each remaining session then gives up the reference that the list took over in OnListen.
void CZBNetServer::Stop() {
  ThreadStop();
  CloseListener(m_v4);
  CloseListener(m_v6);
  while (!m_logs.empty()) RemoveLog(m_logs.front().get());
  for (CZBHTTPSession* session : m_sessions) {
    SessionLine(session, "Destroy.");
    session->Release();
  }
  m_sessions.clear();
  m_sessionCount.store(0);
  m_pool.reset();
}

void CZBNetServer::CloseListener(Listener& listener) {
  listener.listen.Close();
}

const CZBSocketAddress& CZBNetServer::GetAddress(int family) const {
  return CZBSocketAddress::NormalizeFamily(family) == ZB_AF_INET6 ? m_v6.address : m_v4.address;
}

// Refuses a prefix that an attached one already covers: after "/a", "/ab" would never be reached.
// The reverse order is allowed, and since the first match wins, "/ab" then gets its own paths and
// "/a" the rest.
int CZBNetServer::Attach(const char* uri, CZBObject* object, ZBSignalProc method) {
  if (CZBString::IsEmpty(uri) || !object || !method) return ZB_E_INVALID_ARG;
  CZBGuard guard(m_lock);
  for (const auto& app : m_apps)
    if (app->Matches(uri)) return ZB_E_STATE;
  try {
    auto app = std::make_unique<CZBNetWorker>(this, uri);
    int r = app->Attach(object, method);
    if (r != ZB_OK) return r == ZB_E_INVALID_ARG ? r : ZB_E_FAILED;
    m_apps.push_back(std::move(app));
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

// With the exact prefix of an attached worker this finds that very worker, since Attach refuses a
// prefix that an earlier entry matches. The lock also keeps a worker from being erased while its
// handler runs in OnSessionPost.
int CZBNetServer::Detach(const char* uri) {
  if (!uri) return ZB_E_INVALID_ARG;
  CZBGuard guard(m_lock);
  for (auto it = m_apps.begin(); it != m_apps.end(); ++it) {
    if (!(*it)->Matches(uri)) continue;
    m_apps.erase(it);
    return ZB_OK;
  }
  return ZB_E_NOT_FOUND;
}

void CZBNetServer::SessionLine(CZBHTTPSession* session, const char* message) {
  CZBString line;
  line.AppendSTR("VEDIRSession( IP = ");
  session->GetPeer().ToString(line);
  // The message is passed as an argument and not as the format, so percent signs in a requested
  // URI are printed as they are.
  line.Append("): %s\n", message ? message : "");
  ZBDBGOutput(line.GetData(), static_cast<int>(line.GetLength()), 1);
}

// Reads an atomic counter rather than m_sessions, which the server thread changes without a lock.
// The mutex keeps the server from being deleted during the read.
int CZBNetServer::GetSessionCount() {
  CZBLockGuard guard(g_serverMutex);
  return g_server ? g_server->m_sessionCount.load() : ZB_E_STATE;
}

int CZBNetServer::GetLogCount() {
  CZBLockGuard guard(g_serverMutex);
  return g_server ? g_server->m_logCount.load() : ZB_E_STATE;
}

int CZBNetServer::OnThread() {
  unsigned int wait = 0;
  while (IsRunning()) {
    CZBMessageT message;
    if (GetMessageW(message, wait) == 0) {
      if (message.id == ZB_MSG_QUIT) break;
      // Watchers are removed by message so that m_logs is changed on this thread.
      if (message.id == ZB_NETS_MSG_REMOVELOG) RemoveLog(static_cast<CZBNetLOG*>(message.pData));
    }
    try {
      unsigned int a = OnListen(m_v4);
      unsigned int b = OnListen(m_v6);
      unsigned int s = kMaxWait;
      if (!m_sessions.empty()) {
        s = kListenPoll;
        // A pass may remove the session it works on, never another one.
        std::vector<CZBHTTPSession*> pass(m_sessions);
        for (CZBHTTPSession* session : pass)
          if (OnSession(session) != 0) s = 0;
      }
      // The shortest request wins. An idle IPv4 listener asks for 10, a disabled IPv6 one for 1000
      // and no sessions for 1000, so the thread sleeps 10; a session that made progress asks for 0
      // and gets another pass at once.
      wait = std::min({kMaxWait, a, b, s});
    } catch (const std::bad_alloc&) {
      wait = kListenPoll;  // out of memory: try again shortly
    }
  }
  CloseListener(m_v4);
  CloseListener(m_v6);
  return 0;
}

int CZBNetServer::OpenListener(Listener& listener) {
  char label[64];
  std::snprintf(label, sizeof(label), "VEDIRServer(%s:%u)---->",
                listener.address.GetFamily() == ZB_AF_INET6 ? "IPv6" : "IPv4",
                static_cast<unsigned int>(listener.address.GetPort()));
  return listener.listen.Open(listener.address, label, 0, false, kListenRetry);
}

// Accepts at most one connection and returns how long the thread may sleep before the next call.
// While a closed listener waits for its retry, that is the remaining time capped at kMaxWait: 250
// left gives 250, 30000 left gives 1000.
unsigned int CZBNetServer::OnListen(Listener& listener) {
  if (!listener.listen.IsOpen()) {
    if (listener.address.GetPort() == 0) return kMaxWait;
    // Wake for the next try in time rather than up to a second late.
    if (!listener.listen.IsDue())
      return static_cast<unsigned int>(std::min<uint64_t>(listener.listen.Remaining(), kMaxWait));
    if (OpenListener(listener) != ZB_OK) return kMaxWait;
  }
  const ZBSOCKET socket = listener.listen.Get();
  CZBSocketSET set(socket, true, false);
  int r = set.Wait(0);
  if (r < 0) {
    listener.listen.Fail(kSelectRetry);
    return kMaxWait;
  }
  if (r == 0 || !set.CheckRecv(socket)) return kListenPoll;

  CZBRef<CZBHTTPSession> accepted = ZBAdopt(CZBHTTPSession::Acquire());
  if (!accepted) {
    ZB_TRACE("CZBNetServer::OnListen");
    return kListenPoll;
  }
  // A failed accept (out of descriptors) leaves the listener readable:
  // pace the next try instead of spinning.
  if (accepted->Accept(socket) != ZB_OK) return kListenPoll;
  try {
    // Added before the reference is detached: if push_back throws, accepted still owns the session
    // and releases it on return.
    m_sessions.push_back(accepted.Get());
  } catch (const std::bad_alloc&) {
    return kListenPoll;
  }
  // The list holds the reference from here on.
  CZBHTTPSession* session = accepted.Detach();
  m_sessionCount.fetch_add(1);
  SessionLine(session, "Start.");
  session->GetIdleTimer().Setup(kSessionIdle);
  // Zero brings the loop straight back, so further waiting connections are accepted without a
  // pause.
  return 0;
}

// Moves one session as far as its received data allows: header, body, then answer. Progress is
// kept in the request object, so an incomplete request returns 1 and continues on a later pass.
// Zero means there is nothing more to do now; any other value makes the loop run again at once.
// RemoveSession may free the session, so each branch that calls it returns without touching the
// session again.
int CZBNetServer::OnSession(CZBHTTPSession* session) {
  if (session->GetIdleTimer().Check()) {
    RemoveSession(session, "Timeout");
    return 0;
  }
  int r = session->Polling(0);
  if (r < 0) {
    RemoveSession(session, "Peer closed");
    return 0;
  }
  if (r == 0) return 0;
  // Reached only when the poll reports activity, so a silent connection runs into the idle timeout
  // checked above.
  session->GetIdleTimer().Update();

  CZBHTTPCommand& requ = session->GetRequ();
  if (requ.GetStatus() == 0) {
    r = session->RecvRequ();
    if (r < 0) {
      RemoveSession(session, "Invalid request");
      return r;
    }
    if (r == 0 || requ.GetStatus() == 0) return 1;
  }
  if (requ.IsChunked()) {
    RemoveSession(session, "Chunked is not supported");
    return ZB_E_FAILED;
  }
  if (!requ.IsCompleted()) {
    // The body is held in memory whole: refuse one that could exhaust it.
    if (requ.GetContentLength() > ZB_NETS_BODY_LIMIT) {
      RemoveSession(session, "Invalid content");
      return ZB_E_FAILED;
    }
    r = session->RecvRequContent(&requ.GetContent());
    if (r < 0) {
      RemoveSession(session, "Invalid content");
      return ZB_E_FAILED;
    }
    if (r == 0 || !requ.IsCompleted()) return 1;
  }
  if (CZBString::IsEmpty(requ.GetURI()) || CZBString::IsEmpty(requ.GetMethod())) {
    RemoveSession(session, "Invalid request");
    return ZB_E_FAILED;
  }

  CZBString message;
  message.Append("Request: %s, Method: %s\n", requ.GetURI(), requ.GetMethod());
  SessionLine(session, message.GetData());
  CZBHTTPCommand& resp = session->GetResp();
  // The response object is reused for later requests on this connection, so what the last answer
  // left in it has to go first.
  resp.Reset();
  resp.SetProtocol(requ.GetProtocol());
  resp.SetKeepAlive(false);

  if (!IsAuthorized(requ)) {
    // Nothing of the route runs; the connection may try again.
    SessionLine(session, "Unauthorized.");
    resp.SetStatus(401);
    resp.SetWWWAuthenticate(0, "Basic realm=\"" ZB_NETS_REALM "\"");
    return SendAnswer(session);
  }
  // The whole URI must be equal, so "/getlog?x=1" is passed to the workers instead.
  if (std::strcmp(requ.GetMethod(), "GET") == 0 && std::strcmp(requ.GetURI(), "/getlog") == 0) {
    // Every watcher holds its own buffers: their number bounds the memory.
    if (m_logs.size() >= ZB_NETS_LOG_WATCHERS) {
      SessionLine(session, "Too many log watchers.");
      resp.SetStatus(503);
      return SendAnswer(session);
    }
    return CZBNetLOG::StartLog(this, session);
  }
  return OnSessionPost(session);
}

bool CZBNetServer::IsAuthorized(const CZBHTTPCommand& requ) const {
  if (!m_auth.IsSet()) return true;
  CZBHTTPAuthen given;
  if (!given.ParseBasic(requ.GetAuthorization())) return false;
  // Both parts are compared in full, so the time taken tells nothing.
  const bool user = SameSecret(given.GetUser(), m_auth.GetUser());
  const bool password = SameSecret(given.GetPassword(), m_auth.GetPassword());
  return user && password;
}

int CZBNetServer::OnSessionPost(CZBHTTPSession* session) {
  if (!session) {
    ZB_TRACE("CZBNetServer::OnSessionPost");
    return 0;
  }
  CZBHTTPCommand& requ = session->GetRequ();
  CZBHTTPCommand& resp = session->GetResp();
  // This is the answer when no prefix matches or the handler sets no status of its own.
  resp.SetStatus(400);
  int result = 0;
  {
    // Held while the handler runs, so a slow handler delays Attach and Detach as well as all other
    // sessions, which share this thread.
    CZBGuard guard(m_lock);
    if (!m_apps.empty()) {
      const char* uri = requ.GetURI();
      // Matching leaves out the query: "/app/x?id=1" is looked up as "/app/x". The handler can
      // still read the full URI from the request.
      const std::string path(uri, std::strcspn(uri, "?"));
      for (const auto& app : m_apps) {
        if (!app->Matches(path.c_str())) continue;
        app->Dispatch(path.c_str(), session, &result);
        break;
      }
    }
  }
  // The handler has taken the connection over, so no answer is sent and the server drops its
  // reference. A handler that goes on using the session needs a reference of its own.
  if (result == ZB_E_TAKEN_OVER) {
    RemoveSession(session, "Application take over.");
    return 0;
  }
  return SendAnswer(session);
}

int CZBNetServer::SendAnswer(CZBHTTPSession* session) {
  CZBHTTPCommand& requ = session->GetRequ();
  CZBHTTPCommand& resp = session->GetResp();
  resp.SetChunked(false);
  CZBString& body = resp.GetContent();
  if (body.GetLength()) resp.SetContentLength(static_cast<unsigned int>(body.GetLength()));
  session->SendResp();
  if (body.GetLength()) session->SendRespContent(body.GetData(), static_cast<int>(body.GetLength()));
  // Clears the request so that the next pass starts reading a new one. The session stays on the
  // list until the peer closes or the idle timer expires.
  requ.Reset();
  return 1;
}

// The line is written first because it reads the peer address from the session, which Release may
// destroy. A session not on the list is not released, so the list's reference is given up just
// once.
void CZBNetServer::RemoveSession(CZBHTTPSession* session, const char* reason) {
  CZBString message;
  message.Append("Removed. Reason = %s", reason ? reason : "");
  SessionLine(session, message.GetData());
  auto it = std::find(m_sessions.begin(), m_sessions.end(), session);
  if (it == m_sessions.end()) return;
  m_sessions.erase(it);
  m_sessionCount.fetch_sub(1);
  session->Release();
}

void CZBNetServer::AddLog(std::unique_ptr<CZBNetLOG> log) {
  try {
    m_logs.push_back(std::move(log));
  } catch (const std::bad_alloc&) {
    // Not on the list, nothing could remove it later: end it now (push_back
    // leaves its argument in place when it throws).
    log->StopLog();
    return;
  }
  m_logCount.fetch_add(1);
}

// Compares addresses before using the pointer, so a removal message for a watcher that is already
// gone does nothing. The watcher leaves the list before StopLog runs and is destroyed on return;
// the loop in Stop relies on the entry being erased to come to an end.
void CZBNetServer::RemoveLog(CZBNetLOG* log) {
  auto it = std::find_if(m_logs.begin(), m_logs.end(),
                         [log](const std::unique_ptr<CZBNetLOG>& l) { return l.get() == log; });
  if (it == m_logs.end()) return;
  std::unique_ptr<CZBNetLOG> owned = std::move(*it);
  m_logs.erase(it);
  m_logCount.fetch_sub(1);
  owned->StopLog();
}

// ---- Flat functions ----

int ZBNETSStart(const char* uri) {
  CZBLockGuard guard(g_serverMutex);
  if (g_server) return ZB_E_STATE;
  std::unique_ptr<CZBNetServer> server(ZBNew<CZBNetServer>());
  int r = server ? server->Start(uri) : ZB_E_FAILED;
  if (r != ZB_OK) return r;
  g_server = server.release();
  return ZB_OK;
}

// Stopping without a server counts as success. The mutex is held until the pointer is cleared, so
// other flat calls wait and then find no server.
int ZBNETSStop(void) {
  CZBLockGuard guard(g_serverMutex);
  if (!g_server) return ZB_OK;
  g_server->Stop();
  delete g_server;
  g_server = nullptr;
  return ZB_OK;
}

// Locks are taken in the order g_serverMutex, then m_lock inside the server's Attach; ZBNETSDetach
// follows the same order.
int ZBNETSAttach(const char* uri, CZBObject* object, ZBSignalProc method) {
  CZBLockGuard guard(g_serverMutex);
  if (!g_server) return ZB_E_STATE;
  return g_server->Attach(uri, object, method);
}

int ZBNETSDetach(const char* uri) {
  CZBLockGuard guard(g_serverMutex);
  if (!g_server) return ZB_E_STATE;
  return g_server->Detach(uri);
}
