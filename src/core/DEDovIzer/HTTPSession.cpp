#include "IZBNETHTTPSession.h"

#include <strings.h>
#include <cstring>

#include "HTTPSessionS.h"
#include "REZevu/Packet.h"

// One static lock serves the counts of all sessions, so nothing slow should run while it is held.
CZBMutex IZBNETHTTPSession::s_refmutex;

IZBNETHTTPSession::IZBNETHTTPSession()
    : m_id(-1),
      m_addrL(ZB_AF_INET),
      m_addrP(ZB_AF_INET),
      m_namesocket(INVALID_SOCKET),
      m_ref(1),
      m_state(0) {}

// The local address is looked up lazily: the first call after m_namesocket is set asks the socket,
// then resets the handle so later calls return the stored result.
CZBSocketAddress& IZBNETHTTPSession::GetAddressL() {
  if (m_namesocket != INVALID_SOCKET) {
    m_addrL.SetSocketName(m_namesocket);
    m_namesocket = INVALID_SOCKET;
  }
  return m_addrL;
}

IZBNETHTTPSession::~IZBNETHTTPSession() = default;

int IZBNETHTTPSession::AddRef() {
  CZBGuard guard(s_refmutex);
  return ++m_ref;
}

// This only lowers the count and never deletes. An override must act on 0, as IHTTPSessionC does
// by closing and then deleting itself.
int IZBNETHTTPSession::Release() {
  CZBGuard guard(s_refmutex);
  return --m_ref;
}

int IZBNETHTTPSession::GetRef() {
  CZBGuard guard(s_refmutex);
  return m_ref;
}

unsigned int IZBNETHTTPSession::GetState() {
  return m_state.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in GetState, so a thread that sees the new state
// also sees what was written before it.
unsigned int IZBNETHTTPSession::SetState(unsigned int state) {
  m_state.store(state, std::memory_order_release);
  return state;
}

bool IZBNETHTTPSession::IsSSL() const {
  return false;
}
int IZBNETHTTPSession::OnPolling(CZBMessageT*, unsigned int, unsigned int&) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::Polling(unsigned int) {
  return ZB_E_UNSUPPORTED;
}

int IZBNETHTTPSession::HTTPPushShared(CZBSharedBytes* data, const char* contentType, const char* boundary) {
  IHTTPSessionS* server = dynamic_cast<IHTTPSessionS*>(this);
  return server ? server->PushShared(data, contentType, boundary, true) : int{ZB_E_UNSUPPORTED};
}

int IZBNETHTTPSession::HTTPPushShared(CZBSharedBytes* data) {
  IHTTPSessionS* server = dynamic_cast<IHTTPSessionS*>(this);
  return server ? server->PushShared(data, nullptr, nullptr, false) : int{ZB_E_UNSUPPORTED};
}
int IZBNETHTTPSession::HTTPDone(const char*, const char*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPDone(CPacket*, const char*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPDone(int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPushStart(const char*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPushStop() {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPush(CZBString&, const char*, const char*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPush(CZBString&) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPushPKTStart(const char*, unsigned int, unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPushPKTStop() {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPushPKT(IZBHTTPPacket*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPushPKTCancel() {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPushRead(IZBHTTPPacket*, unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPPushRead(unsigned char*, unsigned int, unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::Open(const char*, const char*, const char*) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPCommit(unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPCommit(const char*, const char*, const char*, unsigned int, const char*, bool,
                                  unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPSendHead(unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPSendData(const char*, unsigned int, unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPRecvHead(unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPRecvData(char*, int&, unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPRecvData(CZBString&, unsigned int) {
  return ZB_E_UNSUPPORTED;
}
int IZBNETHTTPSession::HTTPFinish(int) {
  return ZB_E_UNSUPPORTED;
}

IZBNETHTTPSession* IZBNETHTTPSession::Create(int, bool) {
  return nullptr;
}

const char* IZBNETHTTPSession::GetWEBMine(const char* path) {
  if (!path) return nullptr;
  // The search takes the last dot in the whole path, so "/v1.2/readme" yields ".2/readme" and
  // falls back to text/plain, while "INDEX.HTML" matches ".htm" regardless of case.
  const char* dot = std::strrchr(path, '.');
  if (!dot) return "text/plain";
  // Prefix test over each extension's own length, first match wins.
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {".htm", "text/html"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".xml", "text/xml"},
      {".js", "application/x-javascript"},
      {".css", "text/css"},
  };
  for (const auto& t : kTypes)
    if (strncasecmp(dot, t.ext, std::strlen(t.ext)) == 0) return t.type;
  return "text/plain";
}

IZBHTTPPacket::IZBHTTPPacket() : m_head{HTTPPKT_MAGIC, 0, 0, 0}, m_packet(nullptr), m_used(0) {}

IZBHTTPPacket::~IZBHTTPPacket() {
  if (m_packet) m_packet->Release();
}

// The object deletes itself at 0, so it must live on the heap and the caller must not touch it
// afterwards.
int IZBHTTPPacket::Release() {
  int left = IZBRef::Release();
  if (left > 0) return left;
  delete this;
  return 0;
}

void IZBHTTPPacket::Clear() {
  m_head = tag_HTTPPKTHDR{HTTPPKT_MAGIC, 0, 0, 0};
  if (m_packet) m_packet->Release();
  m_packet = nullptr;
  // Zero makes the next HTTPPushRead start with a new head instead of continuing a partly read
  // packet.
  m_used = 0;
}

void IZBHTTPPacket::SetPacket(CPacket* packet) {
  // The new frame is referenced before the old one is released, so passing the frame already held
  // can't free it.
  if (packet) packet->AddRef();
  if (m_packet) m_packet->Release();
  m_packet = packet;
  m_head.magic = HTTPPKT_MAGIC;
  // The length counts the head too: with a 16-byte head, a 100-byte frame gives 116 and a null
  // packet gives 16.
  m_head.length = HTTPPKT_HEAD_SIZE + (packet ? static_cast<unsigned int>(packet->FrameGetSize()) : 0u);
}
