#include "DemoServer.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CNETBitRate.h"
#include "Camera.h"
#include "IZBHTTPSocket.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBTime.h"
#include "StreamHub.h"
#include "WebSocketHub.h"

namespace {

// Text files up to this size are answered from memory, compressed for
// clients that accept gzip; everything else is sent from the file.
const off_t kTextInMemory = 1024 * 1024;

// text marks the types that OnStatic may load into memory so that they can be compressed.
struct TypeEntry {
  const char* ext;
  const char* type;
  bool text;
};
const TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8", true},
    {".htm", "text/html; charset=utf-8", true},
    {".js", "text/javascript; charset=utf-8", true},
    {".css", "text/css; charset=utf-8", true},
    {".json", "application/json", true},
    {".svg", "image/svg+xml", true},
    {".txt", "text/plain; charset=utf-8", true},
    {".png", "image/png", false},
    {".jpg", "image/jpeg", false},
    {".jpeg", "image/jpeg", false},
    {".ico", "image/x-icon", false},
};

// A dot before the last slash belongs to a folder name: "/srv/web.d/readme" has no extension. Case
// is ignored, so ".PNG" matches; nullptr leaves the choice of type to the caller.
const TypeEntry* FindType(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  for (const TypeEntry& entry : kTypes)
    if (strcasecmp(path.c_str() + dot, entry.ext) == 0) return &entry;
  return nullptr;
}

// Appends to out, so the caller empties it first. On false, out may hold part of the file.
bool ReadFile(const std::string& path, CZBString& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char block[8192];
  // The last read comes up short and counts as failed, hence the gcount test, without which the
  // tail would be lost: 10000 bytes arrive as 8192 and then 1808. The read after that yields 0 and
  // ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0)
    if (out.AppendDAT(block, static_cast<size_t>(in.gcount())) < 0) return false;
  // Tells the normal end of the file from a read error, which stops the loop as well.
  return in.eof();
}

const char* KindName(ViewerKind kind) {
  return kind == ViewerKind::MJPEG ? "mjpeg" : "packets";
}

bool IsHead(IZBNETHTTPSession* session) {
  return std::strcmp(session->GetCommandRecv()->GetMethod(), "HEAD") == 0;
}

}  // namespace

// The entry starts out null, so a lookup that fills in nothing is reported as ZB_E_UNSUPPORTED.
// Otherwise the result is the handler's own.
int DemoRoutes::Dispatch(IZBNETHTTPSession* session, const std::string& path) {
  tag_HTTPHandler entry{nullptr, nullptr};
  FindHandler(entry, path.c_str());
  if (!entry.object || !entry.method) return ZB_E_UNSUPPORTED;
  return (entry.object->*entry.method)(session);
}

// Cuts at the first '?' or '#', so "/ws/stats?x=1" becomes "/ws/stats"; without either, strcspn
// returns the full length and the path is kept whole.
std::string DemoServer::PathOf(const char* uri) {
  if (!uri) return std::string();
  return std::string(uri, std::strcspn(uri, "?#"));
}

DemoServer::DemoServer(const DemoServerParts& parts)
    : IZBNETHTTPServer(parts.workers), m_parts(parts), m_startMS(CZBTime::GetTimeMS()) {
  m_routes.AttachHandler("/stream.mjpg", this, &DemoServer::OnStreamMJPEG);
  m_routes.AttachHandler("/stream.pkt", this, &DemoServer::OnStreamPackets);
  m_routes.AttachHandler("/api/stats", this, &DemoServer::OnStats);
  m_routes.AttachHandler("/healthz", this, &DemoServer::OnHealth);
  m_routes.AttachHandler("/ws", this, &DemoServer::OnWebSocketPlain);
  m_routes.AttachHandler("/ws/stats", this, &DemoServer::OnWebSocketPlain);
  m_routes.AttachHandler(nullptr, this, &DemoServer::OnStatic);
}

DemoServer::~DemoServer() {
  // Called here because this class's members and overrides are already gone when the base
  // destructor runs.
  Delete();
}

int DemoServer::OnHTTPRequest(IZBNETHTTPSession* session) {
  IZBNETHTTPCommand* request = session->GetCommandRecv();
  char peer[ZB_ADDRSTRLEN];
  ZBPrintf("Request: %s %s, Peer: %s\n", request->GetMethod(), request->GetURI(),
           session->GetAddressP().ToString(peer));
  // Counted before the method check, so refused requests are included; OnWEBSRequest adds to the
  // same counter.
  m_requests++;
  if (std::strcmp(request->GetMethod(), "GET") != 0 && !IsHead(session)) {
    // A head item's name is written as given, so it carries its separator.
    session->GetCommandSend()->SetHeadItem("Allow: ", "GET, HEAD");
    return Answer(session, 405, "Only GET and HEAD are served here.\n");
  }
  int r = m_routes.Dispatch(session, PathOf(request->GetURI()));
  // Any negative result, including that of a path without a handler, turns into a 500 reply, and
  // the caller gets ZB_OK either way.
  if (r < 0) Answer(session, 500, "Internal error.\n");
  return ZB_OK;
}

int DemoServer::OnWEBSRequest(IZBNETHTTPSession* session, IZBHTTPSocket* socket) {
  const char* got = session->GetCommandRecv()->GetURI();
  const char* uri = got ? got : "";
  char peer[ZB_ADDRSTRLEN];
  ZBPrintf("Request: WebSocket %s, Peer: %s\n", uri, session->GetAddressP().ToString(peer));
  m_requests++;
  const std::string path = PathOf(uri);
  if (path == "/ws")
    m_parts.sockets->Accept(socket, SocketKind::Echo);
  else if (path == "/ws/stats")
    m_parts.sockets->Accept(socket, SocketKind::Stats);
  else
    socket->Accept(404, "Content-Length: 0\r\nConnection: close\r\n", nullptr, 0);
  // The WebSocket holds the connection now; the session may close.
  return ZB_OK;
}

// A HEAD reply has no body, so counting its size would overstate the send rate.
void DemoServer::CountBody(IZBNETHTTPSession* session, size_t bytes) {
  if (!IsHead(session)) m_parts.sendMeter->Update(static_cast<unsigned int>(bytes), 0);
}

// The content is emptied first because a handler that failed halfway may have left part of its own
// body there.
int DemoServer::Answer(IZBNETHTTPSession* session, int status, const char* text) {
  IZBNETHTTPCommand* response = session->GetCommandSend();
  response->GetContent().Empty();
  response->GetContent().AppendSTR(text);
  response->SetContentType("text/plain; charset=utf-8");
  CountBody(session, std::strlen(text));
  return session->HTTPDone(status);
}

// kind is a ViewerKind passed as an int. On success no reply is finished here, since the hub now
// feeds the session; both kinds of refusal answer 503 and differ only in their text.
int DemoServer::StartStream(IZBNETHTTPSession* session, int kind) {
  int r = m_parts.hub->AddViewer(session, static_cast<ViewerKind>(kind));
  if (r == ZB_E_NO_ROOM) return Answer(session, 503, "Too many viewers; try again later.\n");
  if (r != ZB_OK) return Answer(session, 503, "The stream is not available.\n");
  return ZB_OK;
}

int DemoServer::OnStreamMJPEG(IZBNETHTTPSession* session) {
  return StartStream(session, static_cast<int>(ViewerKind::MJPEG));
}

int DemoServer::OnStreamPackets(IZBNETHTTPSession* session) {
  return StartStream(session, static_cast<int>(ViewerKind::Packets));
}

int DemoServer::OnWebSocketPlain(IZBNETHTTPSession* session) {
  return Answer(session, 400, "This route takes WebSocket upgrades only.\n");
}

int DemoServer::OnHealth(IZBNETHTTPSession* session) {
  return m_draining.load() ? Answer(session, 503, "draining\n") : Answer(session, 200, "ok\n");
}

int DemoServer::OnStats(IZBNETHTTPSession* session) {
  std::string json;
  // Building the document allocates and can throw; catching it here keeps the exception from
  // passing into the library that called the handler.
  try {
    json = GetStatsJSON();
  } catch (const std::exception&) {
    return Answer(session, 500, "Out of memory.\n");
  }
  IZBNETHTTPCommand* response = session->GetCommandSend();
  response->GetContent().Empty();
  if (response->GetContent().AppendDAT(json.data(), json.size()) < 0)
    return Answer(session, 500, "Out of memory.\n");
  response->SetContentType("application/json");
  CountBody(session, json.size());
  return session->HTTPDone(200);
}

int DemoServer::OnStatic(IZBNETHTTPSession* session) {
  std::string path;
  // Map gets the URI as it was received, not the shortened path used for routing.
  WebFolder::Result mapped = m_parts.web->Map(session->GetCommandRecv()->GetURI(), path);
  if (mapped == WebFolder::kBadRequest) return Answer(session, 400, "Bad request.\n");
  if (mapped != WebFolder::kFound) return Answer(session, 404, "Not found.\n");

  const TypeEntry* type = FindType(path);
  const char* contentType = type ? type->type : IZBNETHTTPSession::GetWEBMine(path.c_str());
  struct stat st;
  // The null check on type has to come first, as unlisted extensions have no entry. The size limit
  // is inclusive: a file of exactly 1048576 bytes is still read into memory.
  if (type && type->text && session->GetCommandRecv()->IsAcceptingGZip() && ::stat(path.c_str(), &st) == 0 &&
      st.st_size <= kTextInMemory) {
    IZBNETHTTPCommand* response = session->GetCommandSend();
    response->GetContent().Empty();
    if (!ReadFile(path, response->GetContent())) return Answer(session, 404, "Not found.\n");
    response->SetContentType(contentType);
    CountBody(session, response->GetContent().GetLength());
    return session->HTTPDone(200);
  }
  // This stat only serves the meter. If it fails, nothing is counted and HTTPDone still gets the
  // path.
  if (::stat(path.c_str(), &st) == 0) CountBody(session, static_cast<size_t>(st.st_size));
  return session->HTTPDone(path.c_str(), contentType);
}

// The sources are read one after another, so the figures may come from slightly different moments.
// The one time value taken here serves all ages and the camera rate; dividing by 1000.0 keeps
// fractions, so 1500 ms becomes 1.5.
std::string DemoServer::GetStatsJSON() {
  using nlohmann::json;
  uint64_t now = CZBTime::GetTimeMS();
  // An explicit array makes the output [] when there are no viewers; a default json value would
  // print as null.
  json viewers = json::array();
  for (const ViewerStats& v : m_parts.hub->GetStats()) {
    // A braced list of pairs that each start with a string becomes a JSON object, and so does the
    // nested list under "queue".
    viewers.push_back(
        {{"id", v.id},
         {"kind", KindName(v.kind)},
         {"peer", v.peer},
         {"seconds", static_cast<double>(now - v.startMS) / 1000.0},
         {"delivered", v.delivered},
         {"dropped", v.dropped},
         {"limited", v.limited},
         {"bytes", v.bytes},
         {"fps", v.fps},
         {"queue", {{"put", v.put}, {"refused", v.refused}, {"got", v.got}, {"queued", v.queued}}}});
  }
  Camera& camera = *m_parts.camera;
  // "viewers" appears twice: as a count under "sessions" and as the full list at the top level.
  // Both come from the same array, so they agree.
  json doc = {
      {"uptime", static_cast<double>(now - m_startMS) / 1000.0},
      {"camera",
       {{"fps", camera.GetFPS()},
        {"rate", camera.GetCurrentFPS(now)},
        {"width", camera.GetWidth()},
        {"height", camera.GetHeight()},
        {"frames", camera.GetFrameCount()},
        {"frameBytes", camera.GetLastFrameSize()}}},
      {"rates",
       {{"sendBitsPerSecond", m_parts.sendMeter->GetRate(0)},
        {"playBitsPerSecond", m_parts.hub->GetPlayRate()},
        {"limitKbits", m_parts.limitKbits}}},
      {"sessions",
       {{"requests", m_requests.load()},
        {"viewers", viewers.size()},
        {"websockets", m_parts.sockets->GetCount()},
        {"proxies", m_parts.proxies},
        {"workers", GetWorkerCount()}}},
      {"viewers", viewers},
  };
  // Without an argument, dump writes compact JSON. It throws if a string is not valid UTF-8, so
  // callers need a handler like the one in OnStats.
  return doc.dump();
}
