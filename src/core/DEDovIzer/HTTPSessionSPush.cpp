// Server session answers: status answers, pages, single packets, multipart
// push and packet streams, with the end-of-answer rule and its timers.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>

#include "HTTPManager.h"
#include "HTTPSessionS.h"
#include "HTTPSocket.h"
#include "HTTPSocketSSL.h"
#include "REZevu/Packet.h"
#include "REZevu/WYFile.h"
#include "REZevu/ZBCodec.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBMemory.h"
#include "REZevu/ZBSocket.h"

namespace {
const size_t kPageBlock = 4096;
// Page bytes one pass may send before the worker turns to other sessions.
const size_t kPagePass = 1048576;

// A closing answer's connection waits this long for the client's close.
const uint64_t kCloseSpan = 50;
// The same after a single packet answer.
const uint64_t kPacketCloseSpan = 100;
// The answer timer of the statuses below, for any peer but a local one.
const uint64_t kKeepStatusSpan = 3000;
// A shared block smaller than this is copied into the own bytes: a
// reference would cost more than the copy, and the queue's segments stay
// few (at most the push limit over this size).
const size_t kShareMin = 1024;

// Statuses whose answer gets the long answer timer (3 s, or the local
// peer's span) while it goes out. The set that keeps the keep-alive flag in
// HTTPDone differs on purpose (301 instead of 302): 301 keeps the connection
// but gets no new timer, 302 gets the timer but loses keep-alive.
bool IsKeepStatus(int status) {
  return status == 200 || status == 401 || status == 302;
}

// A push part of compressed media: gzip would not shrink it, and browsers
// decode no encoding inside a multipart stream (an MJPEG picture would
// break), so it goes as it is.
bool IsCompressedMedia(const char* contentType) {
  if (!contentType) return false;
  // The media type up to its parameters, compared without case.
  const size_t length = std::strcspn(contentType, "; \t");
  auto is = [&](const char* name, bool prefix) {
    const size_t n = std::strlen(name);
    if (length < n || (!prefix && length != n)) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(contentType[i])) != name[i]) return false;
    return true;
  };
  return is("image/", true) || is("video/", true) || is("audio/", true) ||
         is("application/octet-stream", false);
}
}  // namespace

void IHTTPSessionS::ReleasePacket() {
  m_packet.Reset();
}

void IHTTPSessionS::FinishAnswer(bool packet) {
  if (m_send.IsKeepAlive() && !m_closeafter) {
    NextRequest(HTTPS_SPAN_HEAD);
    return;
  }
  // The close lingers only while the client may still send. One that asked
  // for the close and left nothing unread sends nothing more (its request
  // said close and so does the answer, whatever its status): the connection
  // ends after the last byte, with nothing unread to turn the close into a
  // reset; over TLS the closing alert goes first.
  if (m_clientdone && !m_bodyunread && m_input.GetLength() == 0) {
    SetState(HTTPS_CLOSING);
    if (m_socket && m_socket->IsSSL()) EndSending();
    // An alert the socket had no room for goes first (state 6 sends it).
    if (AlertWaiting())
      WaitForAlert(0);
    else
      m_endnow = true;
    return;
  }
  // Otherwise the client is told at once (the sending side shuts down) and
  // its input is read and dropped for a short span, so a request it sent
  // behind this one does not reset the connection before the answer is
  // read; a body left unread is drained a little longer. A single packet's
  // answer has its own span.
  uint64_t span = packet ? kPacketCloseSpan : kCloseSpan;
  if (m_bodyunread) span = HTTPS_SPAN_LINGER;
  CloseAfter(span);
}

void IHTTPSessionS::CloseAfter(uint64_t span) {
  m_timer.Setup(span);
  m_input.Empty();
  SetState(HTTPS_CLOSING);
  EndSending();
  if (AlertWaiting()) WaitForAlert(span);
}

bool IHTTPSessionS::AlertWaiting() {
  return m_socket && m_socket->IsSSL() && static_cast<IHTTPSocketSSL*>(m_socket.Get())->AlertWaiting();
}

void IHTTPSessionS::WaitForAlert(uint64_t span) {
  // The client has the answer's last bytes still to read: the drain span
  // bounds the wait for room, and the close's own span runs once the alert
  // is out (none: the session ends then).
  m_alertspan = span;
  m_timer.Setup(HTTPS_SPAN_DRAIN);
}

int IHTTPSessionS::SendAlert() {
  EndSending();
  if (AlertWaiting()) return 0;
  if (m_alertspan == 0) {
    m_endnow = true;
    return 0;
  }
  m_timer.Setup(m_alertspan);
  return 1;
}

void IHTTPSessionS::EndSending() {
  if (!m_socket) return;
  if (m_socket->IsSSL()) {
    static_cast<IHTTPSocketSSL*>(m_socket.Get())->ShutdownSend();
    return;
  }
  ZBSOCKET handle = m_socket->GetSocket();
  if (handle != INVALID_SOCKET) CZBSocket::Shutdown(handle, 1);
}

void IHTTPSessionS::NextRequest(uint64_t span) {
  m_timer.Setup(span);
  m_head.store(false);
  m_closeafter = false;
  m_bodyunread = false;
  m_clientdone = false;
  m_kept = true;
  m_buffered = m_input.GetLength() > 0;
  // Bytes of the next head are here already: its deadline runs.
  m_headstarted = m_buffered;
  if (m_buffered) m_timer.Setup(HTTPS_SPAN_HEAD);
  SetState(HTTPS_RECV);
  // A kept connection of a limited listener may make room at the limit
  // until its next request reaches the host.
  if (m_listener && m_listener->IsLimited() && !m_evict.load() && GetManager())
    m_listener->AddWaiting(this, true);
  if (m_buffered) return;
  // The input buffer, the large one, goes at once: many connections idle
  // together hold none. The output and the messages' texts stay for a next
  // request that comes soon (given back and taken again on every request,
  // they make the workers meet in the allocator); a later pass that finds
  // nothing to read gives them back.
  if (m_input.GetLength() == 0) m_input.Clear();
  m_keptpass = RunningPass();
}

void IHTTPSessionS::StartAnswer() {
  m_closeafter = !m_recv.IsCompleted();
  m_bodyunread = m_closeafter;
  if (!m_closeafter) return;
  m_input.Empty();
  m_send.SetKeepAlive(false);
}

void IHTTPSessionS::HeadOnly(bool stream) {
  m_file.reset();
  ReleasePacket();
  if (stream) {
    // The host goes on feeding a stream that has no body here: its next
    // push is refused and the connection ends after the head.
    m_closeafter = true;
    m_send.SetKeepAlive(false);
    m_timer.Setup(LongSpan(kKeepStatusSpan));
  }
  SetState(HTTPS_SEND);
}

void IHTTPSessionS::BuildAnswerHead(CZBString* body) {
  // A draining server ends each connection after its answer.
  if (m_drainat.load(std::memory_order_relaxed) != 0) m_send.SetKeepAlive(false);
  // Written straight after what the output holds (a kept connection keeps
  // its room); a head that cannot be built leaves nothing behind.
  const size_t start = m_output.GetLength();
  if (m_send.BuildResponse(&m_output, body) != ZB_OK) {
    m_output.Cut(start);
    return;
  }
  int status = m_send.GetStatus();
  // Every answer but 1xx, 204 and 304 says where its body ends, an empty
  // one too: without a length the client would read until the close.
  bool mark = !m_send.IsChunked() && m_send.GetContentLength() == 0 && status >= 200 && status != 204 &&
              status != 304;
  if (!mark) return;
  // The line goes before the empty line that ends the head.
  m_output.Cut(m_output.GetLength() - 2);
  m_output.AppendSTR("Content-Length: 0\r\n\r\n");
}

void IHTTPSessionS::StartOutput() {
  // The rest of a 100 Continue that was begun goes first: once the socket
  // (or a TLS record) has part of it, it cannot be taken back.
  bool interim = m_interim;
  m_interim = false;
  if (!interim) ClearOutput();
}

bool IHTTPSessionS::Stalled() {
  return m_timer.Check();
}

// ---- Status answer ----

void IHTTPSessionS::StatusAnswer(int status) {
  // The input may already hold the next request: it stays.
  StartOutput();
  StartAnswer();
  if (status != 200 && status != 301 && status != 401) m_send.SetKeepAlive(false);
  m_send.SetStatus(status);
  if (!m_send.GetProtocol()) m_send.SetProtocol("HTTP/1.1");

  CZBString* body = &m_send.GetContent();
  if (body->GetLength() > 0 && m_send.IsGZip()) {
    m_gzip.Empty();
    if (ZBZIPDataCompress(body->GetData(), body->GetLength(), &m_gzip) > 0)
      body = &m_gzip;
    else
      m_send.SetGZip(false);  // sent as it is rather than mislabelled
  }
  BuildAnswerHead(body);
  // A HEAD answer says the length the body would have had.
  if (!m_head) m_output.AppendDAT(body->GetData(), body->GetLength());

  if (IsKeepStatus(status))
    m_timer.Setup(LongSpan(kKeepStatusSpan));
  else
    m_timer.Update();
  SetState(HTTPS_SEND);
}

int IHTTPSessionS::HTTPDone(int status) {
  Command command(Command::kStatus);
  command.status = status;
  return Give(command);
}

int IHTTPSessionS::OnSendResponse(unsigned int& wait) {
  if (!HasOutput()) {
    // A stopped push whose last bytes were out already.
    if (GetState() == HTTPS_SEND) {
      m_recv.Reset();
      wait = 0;
      FinishAnswer();
    }
    return 0;
  }
  if (m_timer.Check()) return ZB_E_TIMEOUT;
  int r = OnExchange(nullptr);
  if (r <= 0) return r;
  m_timer.Update();
  if (HasOutput()) return 0;
  m_recv.Reset();
  wait = 0;
  if (GetState() == HTTPS_SEND) FinishAnswer();
  return 0;
}

int IHTTPSessionS::OnSendPush(unsigned int& wait) {
  if (!HasOutput()) {
    // Nothing to write: a client that left shows as the end of its input.
    int r = DiscardInput();
    return r < 0 ? r : 0;
  }
  return OnSendResponse(wait);
}

// ---- Page answer ----

int IHTTPSessionS::HTTPDone(const char* page, const char* contentType) {
  Command command(Command::kPage);
  command.text = Text(page);
  command.type = Text(contentType);
  return Give(command);
}

void IHTTPSessionS::PageAnswer(const char* page, const char* contentType) {
  m_file.reset();
  if (!page) return StatusAnswer(404);
  IWYFile* file = nullptr;
  if (IWYFile::FileCreate(file, 1) != 0 || !file) {
    ZB_TRACE("IHTTPSessionS::HTTPDone");
    return StatusAnswer(404);
  }
  m_file.reset(file);
  if (m_file->Open(page, "r") != 0) {
    ZBPrintf("Open page error: %s\n", page);
    m_file.reset();
    return StatusAnswer(404);
  }
  long long length = m_file->GetLength();
  if (length <= 0) {
    ZB_TRACE("IHTTPSessionS::HTTPDone");
    m_file.reset();
    return StatusAnswer(404);
  }
  if (!contentType) contentType = GetWEBMine(page);

  StartAnswer();
  m_send.SetStatus(200);
  m_send.SetGZip(false);
  m_send.SetContentType(contentType);
  if (!m_send.GetProtocol()) m_send.SetProtocol("HTTP/1.1");
  // A page too large for the length field goes out chunked.
  if (length > static_cast<long long>(UINT_MAX)) m_send.SetChunked(true);
  if (!m_send.IsChunked()) m_send.SetContentLength(static_cast<unsigned int>(length));

  m_file->Seek(0, SEEK_SET);
  m_pageleft = static_cast<unsigned long long>(length);
  m_pagepos = 0;
  m_pagefull = false;
  m_recv.Reset();
  StartOutput();
  BuildAnswerHead(nullptr);
  m_timer.Setup(LongSpan(HTTPS_SPAN_PAGE));
  if (m_head.load())
    HeadOnly(false);
  else
    SetState(HTTPS_PAGE);
}

int IHTTPSessionS::OnSendPage(unsigned int& wait) {
  // As much of the page as the socket takes in one pass, up to a limit that
  // leaves the worker to the other sessions.
  size_t moved = 0;
  m_pagefull = false;
  for (;;) {
    int r = OnExchange(nullptr);
    if (r < 0) return r;
    if (r > 0) {
      m_timer.Update();
      moved += static_cast<size_t>(r);
    }
    if (m_output.GetLength() > 0) break;
    wait = 0;
    if (!m_file) {
      FinishAnswer();
      return 0;
    }
    if (moved >= kPagePass) return 0;
    if (!m_send.IsChunked() && m_socket && !m_socket->IsSSL()) {
      r = SendPageFile(kPagePass - moved);
      if (r < 0) return r;
      if (r > 0) {
        m_timer.Update();
        moved += static_cast<size_t>(r);
      }
      if (m_pageleft == 0) {
        m_file.reset();
        FinishAnswer();
        return 0;
      }
      if (r == 0) {
        m_pagefull = true;
        break;
      }
      continue;
    }
    r = ReadPageBlock();
    if (r < 0) return r;
  }
  // A client that stopped reading is not kept forever.
  if (moved == 0 && Stalled()) return ZB_E_TIMEOUT;
  // The socket is full: its write readiness calls the session again, the
  // stall timer otherwise.
  wait = 1;
  return 0;
}

int IHTTPSessionS::ReadPageBlock() {
  // The end of the page is known from its length, so the last block closes
  // the file without a further empty read.
  bool chunked = m_send.IsChunked();
  CZBString& block = chunked ? m_send.GetContent() : m_output;
  block.Flush(block.GetLength());
  if (block.GetSpace() < kPageBlock && !block.AllocBuffer(kPageBlock)) return ZB_E_NO_ROOM;
  size_t want = static_cast<size_t>(std::min<unsigned long long>(kPageBlock, m_pageleft));
  int n = m_file->Read(block.GetTail(), want);
  // A failed read or a file that shrank: a page cut short must not look
  // complete.
  if (n < 0) return n;
  if (static_cast<size_t>(n) < want) return ZB_E_FAILED;
  block.Add(static_cast<size_t>(n));
  m_pageleft -= static_cast<unsigned long long>(n);
  m_pagepos += static_cast<unsigned long long>(n);
  if (m_pageleft == 0) m_file.reset();
  if (chunked) {
    m_send.BuildContent(m_output, block.GetData(), block.GetLength());
    if (!m_file) m_send.BuildChunked(m_output, nullptr, 0);
    block.Flush(block.GetLength());
  }
  return 0;
}

int IHTTPSessionS::SendPageFile(size_t limit) {
  size_t want = static_cast<size_t>(std::min<unsigned long long>(m_pageleft, limit));
  if (want == 0) return 0;
  int n = CZBSocket::SendFile(m_socket->GetSocket(), m_file->GetHandle(), m_pagepos, want);
  // 0: the socket is full. ZB_E_FAILED: the file shrank, and a page cut
  // short must not look complete.
  if (n <= 0) return n == ZB_E_INVALID_ARG ? ZB_E_STATE : n;
  m_pagepos += static_cast<unsigned long long>(n);
  m_pageleft -= static_cast<unsigned long long>(n);
  return n;
}

// ---- Single packet answer ----

int IHTTPSessionS::HTTPDone(CPacket* packet, const char* contentType) {
  // The wrapper holds its own reference: the caller may release the packet
  // once this returns.
  Command command(Command::kPacket);
  if (packet && packet->FrameGetLength() > 0) {
    command.packet = ZBAdopt(ZBNew<IZBHTTPPacket>());
    if (command.packet) command.packet->SetPacket(packet);
  }
  command.type = Text(contentType);
  return Give(command);
}

void IHTTPSessionS::PacketAnswer(CZBRef<IZBHTTPPacket> wrapper, const char* contentType) {
  CPacket* packet = wrapper ? wrapper->GetPacket() : nullptr;
  if (!packet) {
    m_send.SetContentType(nullptr);
    m_send.SetContentLength(0);
    return StatusAnswer(500);
  }
  StartAnswer();
  ReleasePacket();
  wrapper->GetUsed() = 0;
  m_packet = std::move(wrapper);

  m_send.SetGZip(false);
  m_send.SetStatus(200);
  if (contentType) m_send.SetContentType(contentType);
  m_send.SetContentLength(packet->FrameGetLength());
  if (!m_send.GetProtocol()) m_send.SetProtocol("HTTP/1.1");
  StartOutput();
  BuildAnswerHead(nullptr);
  m_timer.Setup(LongSpan(kKeepStatusSpan));
  if (m_head.load())
    HeadOnly(false);
  else
    SetState(HTTPS_PACKET);
}

int IHTTPSessionS::OnSendPacket(unsigned int& wait) {
  int r = OnExchange(nullptr);
  if (r > 0) m_timer.Update();
  if (r < 0) return r;
  if (r == 0 && Stalled()) return ZB_E_TIMEOUT;
  if (m_output.GetLength() > 0 || !m_packet) return 0;

  CPacket* packet = m_packet->GetPacket();
  unsigned int length = packet ? packet->FrameGetLength() : 0;
  unsigned int& used = m_packet->GetUsed();
  if (used >= length) return ZB_E_FAILED;
  r = SocketSend(reinterpret_cast<const char*>(packet->FrameGetData()) + used, length - used, nullptr);
  if (r < 1) return r;
  used += static_cast<unsigned int>(r);
  if (used < length) {
    m_timer.Update();
    return 0;
  }
  m_recv.Reset();
  ReleasePacket();
  wait = 0;
  FinishAnswer(true);
  return 0;
}

// The head of a push or packet stream: a kept 200 answer whose body runs
// until the connection ends, so it carries no length. The request's input is
// dropped: a stream never returns to reading requests. A packet stream says what it is (HTTPPKT_STREAM_ITEM),
// so a client reads it as it comes instead of waiting for its close.
void IHTTPSessionS::BuildStreamHead(const char* contentType, bool packets) {
  m_pushgzip = m_recv.IsAcceptingGZip();
  m_recv.Reset();
  m_recv.GetContent().Empty();
  m_send.GetContent().Empty();
  m_send.SetStatus(200);
  m_send.SetContentType(contentType);
  m_send.SetContentLength(0);
  // Kept while it runs; a HEAD answer's connection ends after the head.
  m_send.SetKeepAlive(!m_head.load());
  if (!m_send.GetProtocol()) m_send.SetProtocol("HTTP/1.1");
  if (packets) m_send.SetHeadItem(HTTPPKT_STREAM_ITEM ": ", HTTPPKT_STREAM_VALUE);
  m_send.BuildResponse(&m_output, nullptr);
  m_send.Reset();
  // A stream reads no further request: its input buffer goes.
  m_input.Clear();
  m_pushparts = 0;
  m_pushstopping = false;
}

// ---- Multipart push ----

int IHTTPSessionS::HTTPPushStart(const char* contentType) {
  Command command(Command::kPushStart);
  command.text = Text(contentType);
  return Give(command);
}

void IHTTPSessionS::PushStart(const char* contentType) {
  StartAnswer();
  BuildStreamHead(contentType, false);
  if (m_head.load()) {
    HeadOnly(true);
  } else {
    m_timer.Setup(0);
    SetState(HTTPS_PUSH);
    PublishOutput();
  }
}

int IHTTPSessionS::HTTPPush(CZBString& data, const char* contentType, const char* boundary) {
  Command command(Command::kPushPart);
  command.view = &data;
  command.text = Text(contentType);
  command.type = Text(boundary);
  return Give(command);
}

int IHTTPSessionS::PushShared(CZBSharedBytes* data, const char* contentType, const char* boundary,
                              bool part) {
  if (!data) return ZB_E_INVALID_ARG;
  Command command(part ? Command::kPushPart : Command::kPush);
  command.shared = ZBAddRef(data);
  if (part) {
    command.text = Text(contentType);
    command.type = Text(boundary);
  }
  return Give(command);
}

void IHTTPSessionS::PushPart(const CZBString& data, CZBSharedBytes* shared, const char* contentType,
                             const char* boundary) {
  const char* bytes = shared ? reinterpret_cast<const char*>(shared->GetData()) : data.GetData();
  size_t length = shared ? shared->GetLength() : data.GetLength();
  bool gzip = false;
  if (m_pushgzip && !IsCompressedMedia(contentType)) {
    // A compressed part is this client's own: it goes as a private copy.
    m_gzip.Empty();
    gzip = ZBZIPDataCompress(bytes, length, &m_gzip) > 0;
    if (gzip) {
      bytes = m_gzip.GetData();
      length = m_gzip.GetLength();
      shared = nullptr;
    }
  }
  // Every boundary after the first part starts on a line of its own.
  if (m_pushparts > 0) m_output.AppendSTR("\r\n");
  m_output.Append("--%s\r\n", boundary ? boundary : "");
  if (contentType) m_output.Append("Content-Type: %s\r\n", contentType);
  if (gzip) m_output.AppendSTR("Content-Encoding: gzip\r\n");
  m_output.Append("Content-Length: %d\r\n\r\n", static_cast<int>(length));
  if (shared)
    AppendShared(shared);
  else
    m_output.AppendDAT(bytes, length);
  ++m_pushparts;
  try {
    m_boundary = boundary ? boundary : "";
  } catch (const std::bad_alloc&) {
    m_boundary.clear();
  }
}

int IHTTPSessionS::HTTPPush(CZBString& data) {
  Command command(Command::kPush);
  command.view = &data;
  return Give(command);
}

void IHTTPSessionS::PushData(const CZBString& data, CZBSharedBytes* shared) {
  if (shared)
    AppendShared(shared);
  else
    m_output.AppendDAT(data.GetData(), data.GetLength());
}

// ---- The output queue ----

void IHTTPSessionS::AppendShared(CZBSharedBytes* block) {
  const size_t length = block->GetLength();
  if (length == 0) return;
  const size_t tail = m_output.GetLength() - m_owncovered;
  if (length >= kShareMin) {
    try {
      m_segments.reserve(m_segments.size() + 2);
      if (tail > 0) {
        m_segments.push_back(Segment{nullptr, 0, tail});
        m_owncovered += tail;
      }
      m_segments.push_back(Segment{ZBAddRef(block), 0, length});
      m_sharedleft += length;
      return;
    } catch (const std::bad_alloc&) {
      // The reserve failed before anything was queued: the copy goes instead.
    }
  }
  m_output.AppendDAT(reinterpret_cast<const char*>(block->GetData()), length);
}

void IHTTPSessionS::ClearOutput() {
  m_output.Empty();
  m_segments.clear();
  m_owncovered = 0;
  m_sharedleft = 0;
}

int IHTTPSessionS::SendOutput() {
  if (m_segments.empty()) return SocketSendBuffer(m_output, nullptr);
  if (!m_socket) return ZB_E_STATE;
  // The slices in output order: own segments are consecutive bytes from
  // the front of m_output, and what they do not cover comes last.
  CZBSendSlice slices[CZBSocket::kMaxSendSlices];
  int count = 0;
  size_t own = 0;
  const char* ownbytes = m_output.GetData();
  for (const Segment& segment : m_segments) {
    if (count == CZBSocket::kMaxSendSlices) break;
    if (segment.shared) {
      slices[count++] = {segment.shared->GetData() + segment.offset, segment.length - segment.offset};
    } else {
      slices[count++] = {ownbytes + own, segment.length};
      own += segment.length;
    }
  }
  const size_t tail = m_output.GetLength() - m_owncovered;
  if (count < CZBSocket::kMaxSendSlices && count == static_cast<int>(m_segments.size()) && tail > 0)
    slices[count++] = {ownbytes + m_owncovered, tail};
  int r = static_cast<IHTTPSocket*>(m_socket.Get())->SendGather(slices, count);
  if (r <= 0) return r;
  // What went out leaves the queue: whole segments, then part of the next,
  // then the uncovered own bytes.
  size_t left = static_cast<size_t>(r);
  size_t ownsent = 0;
  size_t done = 0;
  for (; done < m_segments.size() && left > 0; ++done) {
    Segment& segment = m_segments[done];
    const size_t rest = segment.length - segment.offset;
    const size_t take = std::min(rest, left);
    left -= take;
    if (segment.shared) {
      segment.offset += take;
      m_sharedleft -= take;
    } else {
      segment.length -= take;
      m_owncovered -= take;
      ownsent += take;
    }
    if (take < rest) break;
  }
  m_segments.erase(m_segments.begin(), m_segments.begin() + static_cast<std::ptrdiff_t>(done));
  ownsent += left;  // the uncovered bytes that went out
  if (ownsent > 0) m_output.Flush(ownsent);
  return r;
}

int IHTTPSessionS::HTTPPushStop() {
  Command command(Command::kPushStop);
  return Give(command);
}

void IHTTPSessionS::PushStop() {
  // What was pushed goes out, then the closing delimiter of a multipart
  // stream, then the connection ends; a client that stops reading is not
  // waited for longer than the drain span without progress.
  if (m_pushparts > 0) {
    m_output.AppendSTR("\r\n--");
    m_output.AppendDAT(m_boundary.data(), m_boundary.size());
    m_output.AppendSTR("--\r\n");
  }
  m_send.SetKeepAlive(false);
  m_closeafter = true;
  m_timer.Setup(HTTPS_SPAN_DRAIN);
  SetState(HTTPS_SEND);
}

// ---- Packet stream ----

int IHTTPSessionS::HTTPPushPKTStart(const char* contentType, unsigned int maxPackets, unsigned int maxBytes) {
  Command command(Command::kPacketStart);
  command.text = Text(contentType);
  command.maxPackets = maxPackets;
  command.maxBytes = maxBytes;
  return Give(command);
}

void IHTTPSessionS::PacketStart(const char* contentType) {
  StartAnswer();
  BuildStreamHead(contentType, true);
  ReleasePacket();
  if (m_head.load()) {
    HeadOnly(true);
  } else {
    m_timer.Setup(0);
    SetState(HTTPS_PUSH_PKT);
  }
}

int IHTTPSessionS::HTTPPushPKT(IZBHTTPPacket* packet) {
  int queued;
  {
    CZBLockGuard guard(m_cmdlock);
    if (HostState() != HTTPS_PUSH_PKT || !m_queue || m_pktstopped) return ZB_E_STATE;
    if (!packet) return static_cast<int>(m_queuedbytes);
    if (m_maxpackets != 0 && m_queue->size() >= m_maxpackets) return ZB_E_NO_ROOM;
    if (m_maxbytes != 0 && m_queuedbytes > m_maxbytes) return ZB_E_NO_ROOM;
    try {
      m_queue->push_back(ZBAddRef(packet));
    } catch (const std::bad_alloc&) {
      return ZB_E_NO_ROOM;
    }
    m_queuedbytes += packet->GetLength();
    queued = static_cast<int>(m_queuedbytes);
  }
  WakeManager();
  return queued;
}

int IHTTPSessionS::HTTPPushPKTCancel() {
  // The queue is the hand-over itself: the worker takes nothing more of it.
  CZBLockGuard guard(m_cmdlock);
  if (m_queue) m_queue->clear();
  m_queuedbytes = 0;
  return ZB_OK;
}

int IHTTPSessionS::HTTPPushPKTStop() {
  {
    CZBLockGuard guard(m_cmdlock);
    if (!m_queue) return ZB_OK;
  }
  if (!GetManager()) {
    // Nobody polls the session: its holder ends it here.
    Abort(ZB_OK);
    return ZB_OK;
  }
  // A running stream sends what is queued and then ends itself; anything
  // else ends at its next poll.
  Command command(Command::kPacketStop);
  if (Give(command) != ZB_OK) {
    m_abort.store(true);
    WakeManager();
  }
  return ZB_OK;
}

void IHTTPSessionS::PacketStop() {
  m_pushstopping = true;
  m_timer.Setup(HTTPS_SPAN_DRAIN);
}

int IHTTPSessionS::OnSendPacketStream(unsigned int& wait) {
  if (!m_packet) {
    CZBLockGuard guard(m_cmdlock);
    if (m_queue && !m_queue->empty()) {
      m_packet = std::move(m_queue->front());
      m_queue->pop_front();
      m_queuedbytes -= m_packet->GetLength();
    }
  }
  const bool stopping = m_pushstopping;
  if (stopping && !m_packet && m_output.GetLength() == 0) {
    // Stopped, and everything queued before the stop is out.
    m_pushstopping = false;
    m_closeafter = true;
    wait = 0;
    FinishAnswer();
    return 0;
  }
  if (stopping && m_timer.Check()) return ZB_E_TIMEOUT;
  int r = 0;
  if (m_output.GetLength() > 0 || m_packet) {
    r = OnExchange(nullptr);
    m_input.Empty();
    if (r >= 0 && m_output.GetLength() == 0) r = SendPacket(wait, nullptr);
    if (r > 0 && stopping) m_timer.Update();
    if (r >= 0) r = 0;
  } else {
    // Nothing to write: a client that left shows as the end of its input.
    r = DiscardInput();
    if (r > 0) r = 0;
  }
  return r;
}

int IHTTPSessionS::SendPacket(unsigned int& wait, CZBSocketSET* set) {
  if (!m_packet) return 0;
  unsigned int length = m_packet->GetLength();
  if (length < HTTPPKT_HEAD_SIZE || m_packet->IsCompleted()) {
    // Never given a packet, or sent already (a wrapper queued twice): a
    // finished current packet must not stall the stream.
    ReleasePacket();
    wait = 0;
    return 0;
  }
  unsigned int& used = m_packet->GetUsed();
  int written = 0;
  if (used < HTTPPKT_HEAD_SIZE) {
    unsigned char head[HTTPPKT_HEAD_SIZE];
    m_packet->GetHead().Encode(head);
    int r = SocketSend(reinterpret_cast<const char*>(head) + used, HTTPPKT_HEAD_SIZE - used, set);
    if (r < 1) return r;
    used += static_cast<unsigned int>(r);
    written += r;
  }
  if (used < length) {
    CPacket* packet = m_packet->GetPacket();
    if (!packet) return ZB_E_FAILED;
    int r = SocketSend(reinterpret_cast<const char*>(packet->FrameGetBuffer()) + (used - HTTPPKT_HEAD_SIZE),
                       length - used, set);
    if (r < 0) return r;
    used += static_cast<unsigned int>(r);
    written += r;
  }
  if (used == length) {
    ReleasePacket();
    wait = 0;
  }
  return written;
}
