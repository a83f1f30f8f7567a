// The C interface (DEDovIzerC.h) over the library's classes: each handle is
// one of them (a server derived from IZBNETHTTPServer, a session, a frame, a
// queue handle) or a small struct that owns one. Every entry point catches
// what the C++ side may throw and turns it into ZB_E_FAILED with a reason.
#include "DEDovIzerC.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "CZBNetWebSocket.h"
#include "DEDovIzerSSL.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPServer.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBHTTPSession.h"
#include "REZevu/ZBSharedBytes.h"
#include "VEDIRQueue.h"
#include "ZBNETServer.h"

namespace {

// Runs body, turning an exception into ZB_E_FAILED with a reason: nothing
// may unwind into a C caller.
template <class F>
int Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ZBSetErrorReason("out of memory");
  } catch (const std::exception& e) {
    ZBSetErrorReason("%s", e.what());
  } catch (...) {
    ZBSetErrorReason("unexpected failure");
  }
  return ZB_E_FAILED;
}

int OutOfMemory() {
  ZBSetErrorReason("out of memory");
  return ZB_E_FAILED;
}

IZBNETHTTPSession* Session(DZCRequest* request) {
  return reinterpret_cast<IZBNETHTTPSession*>(request);
}
DZCRequest* Request(IZBNETHTTPSession* session) {
  return reinterpret_cast<DZCRequest*>(session);
}
CZBSharedBytes* SharedBytes(DZCShared* shared) {
  return reinterpret_cast<CZBSharedBytes*>(shared);
}
CPacket* Packet(DZCFrame* frame) {
  return reinterpret_cast<CPacket*>(frame);
}
DZCFrame* Frame(CPacket* packet) {
  return reinterpret_cast<DZCFrame*>(packet);
}
void* QueueHandle(DZCQueue* queue) {
  return static_cast<void*>(queue);
}
CZBHTTPSession* DiagSession(DZCDiagRequest* request) {
  return reinterpret_cast<CZBHTTPSession*>(request);
}

const char* OrEmpty(const char* text) {
  return text ? text : "";
}

bool SameName(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

// Whether text may go into a head line: no CR, LF or other control
// character (a tab is white space); a name or a method (token) only the
// characters of a token. Else false, with a reason naming what.
bool HeadText(const char* text, bool token, const char* what) {
  if (!text) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const bool control = (*p < 0x20 && *p != '\t') || *p == 0x7f;
    const bool tchar = (*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                       (*p < 0x7f && std::strchr("!#$%&'*+-.^_`|~", *p) != nullptr);
    if (control || (token && !tchar)) {
      ZBSetErrorReason("%s holds byte 0x%02X, which a head line may not carry there", what, *p);
      return false;
    }
  }
  return true;
}

// The head fields the base message parses into fields of its own rather
// than into the item store: read and written through their accessors.
struct KnownField {
  const char* name;
  const char* (CZBHTTPCommand::*get)() const;
  bool (CZBHTTPCommand::*set)(const char*);
};
const KnownField kKnownFields[] = {
    {"Host", &CZBHTTPCommand::GetHost, &CZBHTTPCommand::SetHost},
    {"Content-Type", &CZBHTTPCommand::GetContentType, &CZBHTTPCommand::SetContentType},
    {"Accept", &CZBHTTPCommand::GetAccept, &CZBHTTPCommand::SetAccept},
    {"Accept-Encoding", &CZBHTTPCommand::GetAcceptEncoding, &CZBHTTPCommand::SetAcceptEncoding},
    {"User-Agent", &CZBHTTPCommand::GetUserAgent, &CZBHTTPCommand::SetUserAgent},
    {"Location", &CZBHTTPCommand::GetLocation, &CZBHTTPCommand::SetLocation},
    {"Authorization", &CZBHTTPCommand::GetAuthorization, &CZBHTTPCommand::SetAuthorization},
    {"Transport", &CZBHTTPCommand::GetTransport, &CZBHTTPCommand::SetTransport},
    {"Range", &CZBHTTPCommand::GetRange, &CZBHTTPCommand::SetRange},
    {"MIME-Version", &CZBHTTPCommand::GetMIMEVersion, &CZBHTTPCommand::SetMIMEVersion},
    {"Content-Description", &CZBHTTPCommand::GetContentDescription, &CZBHTTPCommand::SetContentDescription},
    {"Set-Cookie", &CZBHTTPCommand::GetSetCookie, &CZBHTTPCommand::SetSetCookie},
    {"Content-Encoding", &CZBHTTPCommand::GetContentEncoding, nullptr},
    {"Session", &CZBHTTPCommand::GetSession, nullptr},
};
// Framing is the library's to write: a host may not set these.
const char* const kFramingFields[] = {"Content-Length", "Transfer-Encoding", "Connection"};

const KnownField* FindKnown(const char* name) {
  for (const KnownField& f : kKnownFields) {
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}

// A head value of a base message: a known field, or a non-zero content
// length as text (kept in the calling thread's buffer until its next such
// call).
const char* BaseHead(const CZBHTTPCommand& message, const char* name) {
  if (!name || !*name) return nullptr;
  if (const KnownField* f = FindKnown(name)) return (message.*(f->get))();
  if (SameName(name, "WWW-Authenticate")) return message.GetWWWAuthenticate(0);
  if (SameName(name, "Content-Length")) {
    thread_local char length[24];
    if (message.GetContentLength() == 0) return nullptr;
    std::snprintf(length, sizeof length, "%u", message.GetContentLength());
    return length;
  }
  return nullptr;
}

const char* Head(const IZBNETHTTPCommand& message, const char* name) {
  if (!name || !*name) return nullptr;
  if (SameName(name, "Cookie")) return message.GetCookie();
  if (const char* value = BaseHead(message, name)) return value;
  return message.GetHeadItem(name);
}

int SetHead(IZBNETHTTPCommand& message, const char* name, const char* value) {
  if (!name || !*name || !value || !*value) return ZB_E_INVALID_ARG;
  if (!HeadText(name, true, "a head item name") || !HeadText(value, false, "a head item value"))
    return ZB_E_INVALID_ARG;
  for (const char* framing : kFramingFields) {
    if (SameName(name, framing)) {
      ZBSetErrorReason("head item %s is written by the library", name);
      return ZB_E_INVALID_ARG;
    }
  }
  if (SameName(name, "Cookie")) {
    message.SetCookie(value);
    return ZB_OK;
  }
  if (const KnownField* f = FindKnown(name)) {
    if (!f->set) return ZB_E_INVALID_ARG;
    if ((message.*(f->get))()) return ZB_E_EXISTS;
    return (message.*(f->set))(value) ? ZB_OK : OutOfMemory();
  }
  const std::string item = std::string(name) + ": ";
  if (message.GetHeadItem(item.c_str())) return ZB_E_EXISTS;
  return message.SetHeadItem(item.c_str(), value) ? ZB_OK : OutOfMemory();
}

// A request may be answered while it waits: state 16, or 11 with a chunked
// body still coming.
bool Answerable(IZBNETHTTPSession* session) {
  const unsigned int state = session->GetState();
  return state == 16 || state == 11;
}

}  // namespace

// ---- Handles that own something ----

struct DZCServer final : public IZBNETHTTPServer {
  DZCServer(unsigned int workers, DZCRequestProc onRequest, DZCUpgradeProc onUpgrade, void* user)
      : IZBNETHTTPServer(workers), m_onRequest(onRequest), m_onUpgrade(onUpgrade), m_user(user) {}

  int OnHTTPRequest(IZBNETHTTPSession* session) override;
  int OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket) override;

  DZCRequestProc m_onRequest;
  DZCUpgradeProc m_onUpgrade;
  void* m_user;
};

struct DZCUpgrade {
  IZBNETHTTPSession* session;
  IZBHTTPSocket* socket;
  bool answered;
};

struct DZCWebSocket {
  CZBNetWebSocket socket;
  CZBString message;  // the last message received
};

namespace {

// A diagnostic server handler: the object the signal calls, forwarding to
// the host's function.
class CDiagHandler : public CZBObject {
 public:
  CDiagHandler(const char* prefix, DZCDiagProc proc, void* user)
      : m_prefix(prefix), m_proc(proc), m_user(user) {}
  int OnRequest(CZBObject*, unsigned int, void* session, void*) {
    try {
      m_proc(m_user, reinterpret_cast<DZCDiagRequest*>(session));
    } catch (...) {
    }
    return ZB_OK;
  }
  const std::string& Prefix() const { return m_prefix; }

 private:
  std::string m_prefix;
  DZCDiagProc m_proc;
  void* m_user;
};

// The handlers attached, in attach order (the diagnostic server's own
// order); the lock is taken before the server's.
CZBLock g_diagLock;
std::vector<std::unique_ptr<CDiagHandler>> g_diagHandlers ZB_GUARDED_BY(g_diagLock);

}  // namespace

int DZCServer::OnHTTPRequest(IZBNETHTTPSession* session) {
  try {
    m_onRequest(m_user, Request(session));
  } catch (...) {
  }
  return ZB_OK;
}

int DZCServer::OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket) {
  DZCUpgrade upgrade{session, socket, false};
  if (m_onUpgrade) {
    try {
      m_onUpgrade(m_user, &upgrade);
    } catch (...) {
    }
  }
  if (!upgrade.answered) socket->Accept(403, nullptr, nullptr, 1000);
  // Either way the session is done with the connection: the WebSocket owns
  // it now, or the refusal ends it.
  return ZB_E_FAILED;
}

// ---- Results and TLS ----

const char* DZCErrorText(int code) {
  return ZBErrorText(code);
}

const char* DZCErrorReason(void) {
  return ZBErrorReason();
}

int DZCSetTLSFiles(const char* certFile, const char* keyFile) {
  return Guarded([&]() -> int { return DEDOVIzerSetSSLFiles(certFile, keyFile); });
}

int DZCSetTLSTrust(const char* caFile, const char* caPath) {
  return Guarded([&]() -> int { return DEDOVIzerSetSSLTrust(caFile, caPath); });
}

// ---- Server ----

int DZCServerCreate(DZCServer** server, unsigned int listeners, unsigned int workers,
                    DZCRequestProc onRequest, DZCUpgradeProc onUpgrade, void* user) {
  ZBClearErrorReason();
  if (!server) return ZB_E_INVALID_ARG;
  *server = nullptr;
  if (!onRequest) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    std::unique_ptr<DZCServer> made(new DZCServer(workers, onRequest, onUpgrade, user));
    int r = made->Create(listeners ? listeners : 8, 0, 30);
    if (r != ZB_OK) {
      if (!*ZBErrorReason()) ZBSetErrorReason("server threads: %s", ZBErrorText(r));
      return r == ZB_E_STATE ? ZB_E_FAILED : r;
    }
    *server = made.release();
    return ZB_OK;
  });
}

int DZCServerStart(DZCServer* server, unsigned short port, int family, int tls, int maxSessions) {
  ZBClearErrorReason();
  if (!server) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int {
    const int r = server->HTTPStart(port, family, tls != 0, maxSessions);
    if (r != ZB_OK && !*ZBErrorReason())
      ZBSetErrorReason("%s listener on port %u: %s", tls ? "HTTPS" : "HTTP", port, ZBErrorText(r));
    return r;
  });
}

int DZCServerStop(DZCServer* server, unsigned short port, int family) {
  ZBClearErrorReason();
  if (!server) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return server->HTTPStop(port, family); });
}

int DZCServerSetBodyLimit(DZCServer* server, unsigned long long bytes) {
  if (!server) return ZB_E_NULL_HANDLE;
  server->SetBodyLimit(bytes);
  return ZB_OK;
}

int DZCServerSetCollectChunked(DZCServer* server, int collect) {
  if (!server) return ZB_E_NULL_HANDLE;
  server->SetCollectChunked(collect != 0);
  return ZB_OK;
}

int DZCServerDelete(DZCServer* server) {
  if (!server) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int {
    server->Delete();
    delete server;
    return ZB_OK;
  });
}

// ---- A request ----

const char* DZCRequestMethod(DZCRequest* request) {
  return request ? OrEmpty(Session(request)->GetCommandRecv()->GetMethod()) : "";
}

const char* DZCRequestPath(DZCRequest* request) {
  return request ? OrEmpty(Session(request)->GetCommandRecv()->GetPath()) : "";
}

const char* DZCRequestQuery(DZCRequest* request) {
  return request ? OrEmpty(Session(request)->GetCommandRecv()->GetQuery()) : "";
}

const char* DZCRequestURI(DZCRequest* request) {
  return request ? OrEmpty(Session(request)->GetCommandRecv()->GetURI()) : "";
}

const char* DZCRequestHead(DZCRequest* request, const char* name) {
  return request ? Head(*Session(request)->GetCommandRecv(), name) : nullptr;
}

const void* DZCRequestBody64(DZCRequest* request, unsigned long long* length) {
  if (length) *length = 0;
  if (!request) return "";
  const CZBString& body = Session(request)->GetCommandRecv()->GetContent();
  if (length) *length = body.GetLength();
  return body.GetData();
}

const void* DZCRequestBody(DZCRequest* request, unsigned int* length) {
  unsigned long long whole = 0;
  const void* body = DZCRequestBody64(request, &whole);
  if (length) *length = 0;
  // A length the 32-bit form cannot carry is refused, not cut short.
  if (whole > UINT_MAX) return nullptr;
  if (length) *length = static_cast<unsigned int>(whole);
  return body;
}

int DZCRequestIsChunked(DZCRequest* request) {
  return request && Session(request)->GetCommandRecv()->IsChunked() ? 1 : 0;
}

int DZCRequestReadChunk(DZCRequest* request, void* buffer, int* size) {
  if (!request) return ZB_E_NULL_HANDLE;
  if (!buffer || !size) return ZB_E_INVALID_ARG;
  return Guarded(
      [&]() -> int { return Session(request)->HTTPRecvData(static_cast<char*>(buffer), *size, 0); });
}

int DZCRequestSetHead(DZCRequest* request, const char* name, const char* value) {
  ZBClearErrorReason();
  if (!request) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return SetHead(*Session(request)->GetCommandSend(), name, value); });
}

int DZCRequestAnswer(DZCRequest* request, int status, const char* contentType, const void* body,
                     unsigned int length) {
  ZBClearErrorReason();
  if (!request) return ZB_E_NULL_HANDLE;
  if (!body && length) return ZB_E_INVALID_ARG;
  if (!HeadText(contentType, false, "the content type")) return ZB_E_INVALID_ARG;
  IZBNETHTTPSession* session = Session(request);
  if (!Answerable(session)) return ZB_E_STATE;
  return Guarded([&]() -> int {
    IZBNETHTTPCommand* send = session->GetCommandSend();
    if (contentType && !send->SetContentType(contentType)) return OutOfMemory();
    if (length && send->GetContent().AppendDAT(body, length) < 0) return OutOfMemory();
    return session->HTTPDone(status);
  });
}

int DZCRequestAnswerFile(DZCRequest* request, const char* path, const char* contentType) {
  if (!request) return ZB_E_NULL_HANDLE;
  if (!HeadText(contentType, false, "the content type")) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int { return Session(request)->HTTPDone(path, contentType); });
}

int DZCRequestPushStart(DZCRequest* request, const char* contentType) {
  if (!request) return ZB_E_NULL_HANDLE;
  if (!contentType || !HeadText(contentType, false, "the content type")) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int { return Session(request)->HTTPPushStart(contentType); });
}

int DZCRequestPush(DZCRequest* request, const void* data, unsigned int length, const char* partType,
                   const char* boundary) {
  if (!request) return ZB_E_NULL_HANDLE;
  if (!data && length) return ZB_E_INVALID_ARG;
  if (!HeadText(partType, false, "the part type") || !HeadText(boundary, false, "the boundary"))
    return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    CZBString bytes;
    if (length && bytes.AppendDAT(data, length) < 0) return OutOfMemory();
    IZBNETHTTPSession* session = Session(request);
    return boundary ? session->HTTPPush(bytes, partType, boundary) : session->HTTPPush(bytes);
  });
}

int DZCRequestPushShared(DZCRequest* request, DZCShared* shared, const char* partType, const char* boundary) {
  if (!request) return ZB_E_NULL_HANDLE;
  if (!shared) return ZB_E_INVALID_ARG;
  if (!HeadText(partType, false, "the part type") || !HeadText(boundary, false, "the boundary"))
    return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    IZBNETHTTPSession* session = Session(request);
    return boundary ? session->HTTPPushShared(SharedBytes(shared), partType, boundary)
                    : session->HTTPPushShared(SharedBytes(shared));
  });
}

int DZCRequestPushStop(DZCRequest* request) {
  if (!request) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return Session(request)->HTTPPushStop(); });
}

int DZCRequestPushPacketStart(DZCRequest* request, const char* contentType, unsigned int maxPackets,
                              unsigned int maxBytes) {
  if (!request) return ZB_E_NULL_HANDLE;
  if (!contentType || !HeadText(contentType, false, "the content type")) return ZB_E_INVALID_ARG;
  return Guarded(
      [&]() -> int { return Session(request)->HTTPPushPKTStart(contentType, maxPackets, maxBytes); });
}

int DZCRequestPushPacket(DZCRequest* request, DZCFrame* frame, unsigned int sn, unsigned int flag) {
  if (!request) return ZB_E_NULL_HANDLE;
  if (!frame) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    // Each push gets its own wrapper: the session counts its progress in it.
    IZBHTTPPacket* packet = new IZBHTTPPacket();
    packet->SetPacket(Packet(frame));
    packet->SetSN(sn);
    packet->SetFlag(flag);
    const int r = Session(request)->HTTPPushPKT(packet);
    packet->Release();
    return r;
  });
}

int DZCRequestPushPacketStop(DZCRequest* request) {
  if (!request) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return Session(request)->HTTPPushPKTStop(); });
}

int DZCRequestHold(DZCRequest* request) {
  return request ? Session(request)->AddRef() : int{ZB_E_NULL_HANDLE};
}

int DZCRequestRelease(DZCRequest* request) {
  return request ? Session(request)->Release() : int{ZB_E_NULL_HANDLE};
}

// ---- WebSocket ----

DZCRequest* DZCUpgradeRequest(DZCUpgrade* upgrade) {
  return upgrade ? Request(upgrade->session) : nullptr;
}

int DZCUpgradeAccept(DZCUpgrade* upgrade, const char* protocol, DZCWebSocket** socket) {
  ZBClearErrorReason();
  if (!upgrade) return ZB_E_NULL_HANDLE;
  if (!socket) return ZB_E_INVALID_ARG;
  *socket = nullptr;
  if (upgrade->answered) return ZB_E_STATE;
  if (!HeadText(protocol, false, "the protocol")) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    std::unique_ptr<DZCWebSocket> made(new DZCWebSocket());
    upgrade->answered = true;
    int r = upgrade->socket->Accept(200, nullptr, protocol, 3000);
    if (r < 0) return r;
    r = made->socket.Attach(upgrade->socket);
    if (r != ZB_OK) return r;
    *socket = made.release();
    return ZB_OK;
  });
}

int DZCWebSocketConnect(DZCWebSocket** socket, const char* url, unsigned int timeout) {
  ZBClearErrorReason();
  if (!socket) return ZB_E_INVALID_ARG;
  *socket = nullptr;
  if (!url) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    std::unique_ptr<DZCWebSocket> made(new DZCWebSocket());
    IZBHTTPSocket* transport = IZBHTTPSocket::CreateObject("ws", true);
    if (!transport) return OutOfMemory();
    int r = transport->Connect(url, nullptr, nullptr, timeout);
    if (r == ZB_OK) r = made->socket.Attach(transport);
    transport->Release();
    if (r != ZB_OK) {
      if (!*ZBErrorReason()) ZBSetErrorReason("WebSocket connect to %s: %s", url, ZBErrorText(r));
      return r;
    }
    *socket = made.release();
    return ZB_OK;
  });
}

int DZCWebSocketSend(DZCWebSocket* socket, int type, const void* data, unsigned int length,
                     unsigned int timeout) {
  if (!socket) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int {
    return socket->socket.SendMessage(type, static_cast<const char*>(data), length, timeout);
  });
}

int DZCWebSocketRecv(DZCWebSocket* socket, int* type, const void** data, unsigned int timeout) {
  if (!socket) return ZB_E_NULL_HANDLE;
  if (!type || !data) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    const int r = socket->socket.RecvMessage(socket->message, *type, timeout);
    *data = socket->message.GetData();
    return r;
  });
}

int DZCWebSocketClose(DZCWebSocket* socket, int code, const char* reason, unsigned int timeout) {
  if (!socket) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return socket->socket.Close(code, reason, timeout); });
}

int DZCWebSocketDelete(DZCWebSocket* socket) {
  if (!socket) return ZB_E_NULL_HANDLE;
  delete socket;
  return ZB_OK;
}

// ---- Client ----

namespace {

// The most body a fetch reads into its response.
const size_t kFetchBodyLimit = 1u << 20;

// After a head that left its body to the caller (chunked, multipart, until
// the close): reads the body into the response's content.
int ReadBody(IZBNETHTTPSession* session, unsigned int timeout) {
  CZBString& content = session->GetCommandRecv()->GetContent();
  while (session->GetState() == 11) {
    const int r = session->HTTPRecvData(content, timeout);
    if (r < 0) return r;
    if (r == 0 && session->GetState() == 11) continue;
    if (content.GetLength() > kFetchBodyLimit) {
      ZBSetErrorReason("response body over %zu bytes", kFetchBodyLimit);
      return ZB_E_NO_ROOM;
    }
  }
  return ZB_OK;
}

}  // namespace

int DZCFetch(const char* method, const char* url, const char* const* heads, const void* body,
             unsigned int length, const char* contentType, unsigned int timeout, DZCResponse** response) {
  ZBClearErrorReason();
  if (!response) return ZB_E_INVALID_ARG;
  *response = nullptr;
  if (!url || (!body && length)) return ZB_E_INVALID_ARG;
  if ((method && (!*method || !HeadText(method, true, "the method"))) ||
      !HeadText(contentType, false, "the content type"))
    return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    IZBNETHTTPSession* session = IZBNETHTTPSession::CreateSession(0);
    if (!session) return OutOfMemory();
    int r = session->Open(url, nullptr, nullptr);
    for (const char* const* h = heads; r == ZB_OK && h && h[0]; h += 2) {
      if (!h[1]) {
        r = ZB_E_INVALID_ARG;
        break;
      }
      r = SetHead(*session->GetCommandSend(), h[0], h[1]);
    }
    IZBNETHTTPCommand* send = session->GetCommandSend();
    if (r == ZB_OK) {
      const bool set = send->SetMethod(method ? method : (length ? "POST" : "GET")) &&
                       (!contentType || send->SetContentType(contentType)) &&
                       (!length || send->GetContent().AppendDAT(body, length) >= 0);
      r = set ? session->HTTPCommit(timeout ? timeout : 30000) : OutOfMemory();
    }
    if (r == ZB_OK) r = ReadBody(session, timeout ? timeout : 30000);
    if (r != ZB_OK) {
      if (!*ZBErrorReason()) ZBSetErrorReason("fetch %s: %s", url, ZBErrorText(r));
      session->Release();
      return r;
    }
    *response = reinterpret_cast<DZCResponse*>(session);
    return ZB_OK;
  });
}

int DZCResponseStatus(DZCResponse* response) {
  return response ? reinterpret_cast<IZBNETHTTPSession*>(response)->GetCommandRecv()->GetStatus()
                  : int{ZB_E_NULL_HANDLE};
}

const char* DZCResponseHead(DZCResponse* response, const char* name) {
  return response ? Head(*reinterpret_cast<IZBNETHTTPSession*>(response)->GetCommandRecv(), name) : nullptr;
}

const void* DZCResponseBody(DZCResponse* response, unsigned int* length) {
  return DZCRequestBody(reinterpret_cast<DZCRequest*>(response), length);
}

int DZCResponseDelete(DZCResponse* response) {
  if (!response) return ZB_E_NULL_HANDLE;
  reinterpret_cast<IZBNETHTTPSession*>(response)->Release();
  return ZB_OK;
}

// ---- Frames ----

int DZCFrameCreate(DZCFrame** frame, int type, int codec, unsigned int flags, float fps,
                   unsigned long long timestamp, const void* payload, unsigned int length) {
  ZBClearErrorReason();
  if (!frame) return ZB_E_INVALID_ARG;
  *frame = nullptr;
  if (!payload && length) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    CPacket* packet = CPacket::Create(static_cast<unsigned char>(type), static_cast<unsigned char>(codec),
                                      flags, fps, timestamp, payload, length);
    if (!packet) {
      ZBSetErrorReason("frame of %u bytes: no buffer", length);
      return ZB_E_NO_BUFFER;
    }
    *frame = Frame(packet);
    return ZB_OK;
  });
}

const void* DZCFrameData(DZCFrame* frame, unsigned int* length) {
  if (length) *length = frame ? Packet(frame)->FrameGetLength() : 0;
  return frame ? Packet(frame)->FrameGetData() : static_cast<const void*>("");
}

int DZCFrameType(DZCFrame* frame) {
  return frame ? Packet(frame)->FrameGetType() : int{ZB_E_NULL_HANDLE};
}

int DZCFrameCodec(DZCFrame* frame) {
  return frame ? Packet(frame)->FrameGetCodec() : int{ZB_E_NULL_HANDLE};
}

unsigned int DZCFrameFlags(DZCFrame* frame) {
  return frame ? Packet(frame)->FrameGetFlags() : 0;
}

float DZCFrameFPS(DZCFrame* frame) {
  return frame ? Packet(frame)->FrameGetFPS() : 0.0f;
}

unsigned long long DZCFrameTime(DZCFrame* frame) {
  return frame ? Packet(frame)->FrameGetTimeStamp() : 0;
}

int DZCFrameAddRef(DZCFrame* frame) {
  return frame ? Packet(frame)->AddRef() : int{ZB_E_NULL_HANDLE};
}

int DZCFrameRelease(DZCFrame* frame) {
  return frame ? Packet(frame)->Release() : int{ZB_E_NULL_HANDLE};
}

// ---- Shared bytes ----

int DZCSharedCreate(DZCShared** shared, const void* data, unsigned int length) {
  ZBClearErrorReason();
  if (!shared) return ZB_E_INVALID_ARG;
  *shared = nullptr;
  if (!data && length) return ZB_E_INVALID_ARG;
  CZBSharedBytes* block = CZBSharedBytes::Create(data, length);
  if (!block) {
    ZBSetErrorReason("shared block of %u bytes: no buffer", length);
    return ZB_E_NO_BUFFER;
  }
  *shared = reinterpret_cast<DZCShared*>(block);
  return ZB_OK;
}

int DZCSharedRelease(DZCShared* shared) {
  return shared ? SharedBytes(shared)->Release() : int{ZB_E_NULL_HANDLE};
}

// ---- Frame queues ----

int DZCQueueCreate(DZCQueue** queue, int kind) {
  if (!queue) return ZB_E_INVALID_ARG;
  *queue = nullptr;
  if (kind < 0) return ZB_E_UNSUPPORTED;
  return Guarded([&]() -> int {
    void* handle = nullptr;
    const int r = VEDIRQueCreate(&handle, static_cast<unsigned int>(kind));
    *queue = static_cast<DZCQueue*>(handle);
    return r;
  });
}

int DZCQueueDelete(DZCQueue* queue) {
  if (!queue) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return VEDIRQueDelete(QueueHandle(queue)); });
}

int DZCQueuePut(DZCQueue* queue, DZCFrame* frame) {
  if (!queue) return ZB_E_NULL_HANDLE;
  if (!frame) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int { return VEDIRQuePut(QueueHandle(queue), Packet(frame)); });
}

int DZCQueueGet(DZCQueue* queue, DZCFrame** frame) {
  if (!queue) return ZB_E_NULL_HANDLE;
  if (!frame) return ZB_E_INVALID_ARG;
  *frame = nullptr;
  return Guarded([&]() -> int {
    CPacket* packet = nullptr;
    const int r = VEDIRQueGet(QueueHandle(queue), &packet);
    if (r == ZB_OK) *frame = Frame(packet);
    return r;
  });
}

int DZCQueueCount(DZCQueue* queue, int videoOnly) {
  if (!queue) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return VEDIRQueGetNum(QueueHandle(queue), videoOnly != 0); });
}

int DZCQueueClear(DZCQueue* queue) {
  if (!queue) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return VEDIRQueClear(QueueHandle(queue)); });
}

int DZCQueueSetDelay(DZCQueue* queue, unsigned int delay) {
  if (!queue) return ZB_E_NULL_HANDLE;
  return Guarded([&]() -> int { return VEDIRQueSetDelay(QueueHandle(queue), delay); });
}

// ---- Diagnostic server ----

int DZCDiagStart(const char* url) {
  ZBClearErrorReason();
  return Guarded([&]() -> int { return ZBNETSStart(url); });
}

int DZCDiagStop(void) {
  return Guarded([&]() -> int {
    CZBLockGuard lock(g_diagLock);
    ZBNETSStop();
    g_diagHandlers.clear();
    return ZB_OK;
  });
}

int DZCDiagAttach(const char* prefix, DZCDiagProc proc, void* user) {
  ZBClearErrorReason();
  if (!prefix || !*prefix || !proc) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    CZBLockGuard lock(g_diagLock);
    std::unique_ptr<CDiagHandler> handler(new CDiagHandler(prefix, proc, user));
    g_diagHandlers.reserve(g_diagHandlers.size() + 1);
    const int r = ZBNETSAttach(prefix, handler.get(), static_cast<ZBSignalProc>(&CDiagHandler::OnRequest));
    if (r == ZB_OK) g_diagHandlers.push_back(std::move(handler));
    return r;
  });
}

int DZCDiagDetach(const char* uri) {
  ZBClearErrorReason();
  if (!uri) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    CZBLockGuard lock(g_diagLock);
    const int r = ZBNETSDetach(uri);
    if (r != ZB_OK) return r;
    // The server removed the first handler, in attach order, whose prefix
    // starts uri: the same one goes here, now that it cannot run.
    for (auto it = g_diagHandlers.begin(); it != g_diagHandlers.end(); ++it) {
      if (std::strncmp(uri, (*it)->Prefix().c_str(), (*it)->Prefix().size()) == 0) {
        g_diagHandlers.erase(it);
        break;
      }
    }
    return ZB_OK;
  });
}

const char* DZCDiagMethod(DZCDiagRequest* request) {
  return request ? OrEmpty(DiagSession(request)->GetRequ().GetMethod()) : "";
}

const char* DZCDiagURI(DZCDiagRequest* request) {
  return request ? OrEmpty(DiagSession(request)->GetRequ().GetURI()) : "";
}

const char* DZCDiagHead(DZCDiagRequest* request, const char* name) {
  return request ? BaseHead(DiagSession(request)->GetRequ(), name) : nullptr;
}

int DZCDiagAnswer(DZCDiagRequest* request, int status, const char* contentType, const void* body,
                  unsigned int length) {
  if (!request) return ZB_E_NULL_HANDLE;
  if (!body && length) return ZB_E_INVALID_ARG;
  if (!HeadText(contentType, false, "the content type")) return ZB_E_INVALID_ARG;
  return Guarded([&]() -> int {
    CZBHTTPCommand& resp = DiagSession(request)->GetResp();
    resp.SetStatus(status);
    if (contentType && !resp.SetContentType(contentType)) return OutOfMemory();
    CZBString& content = resp.GetContent();
    content.Clear();
    if (length && content.AppendDAT(body, length) < 0) return OutOfMemory();
    return ZB_OK;
  });
}
