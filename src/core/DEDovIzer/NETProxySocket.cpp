#include "NETProxy.h"

#include <algorithm>

#include "DEDovIzerContext.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"
#include "REZevu/ZBSocket.h"
#include "REZevu/ZBSocketSET.h"

namespace {

constexpr unsigned kWatchRead = 1;
constexpr unsigned kWatchWrite = 2;
// Pass interval while sends wait for the rate limit, or while the sockets
// cannot wake the pool.
constexpr unsigned int kPollWait = 5;
// Backstop pass interval while data is stuck (buffer full, or a close is
// waiting for its data to drain), so the stall timer is looked at.
constexpr unsigned int kStallWait = 100;
// How long data may stay unable to move before the connection is ended.
constexpr uint64_t kStallSpan = 5000;

}  // namespace

INETProxySocket::INETProxySocket(INETProxyLane* lane, bool copy) : m_lane(lane), m_copy(copy) {}

INETProxySocket::~INETProxySocket() {
  CloseSockets();
}

void INETProxySocket::CloseSockets() {
  // A socket leaves the watch before it closes: its number may be reused at
  // once. Sockets never given to the watch (a connection that ended before
  // it reached its lane) are not in it.
  if (m_client != INVALID_SOCKET) {
    if (m_inWatch) m_lane->Watch(m_client, false, false, nullptr);
    CZBSocket::Close(m_client);
    m_client = INVALID_SOCKET;
  }
  if (m_target != INVALID_SOCKET) {
    if (m_inWatch) m_lane->Watch(m_target, false, false, nullptr);
    CZBSocket::Close(m_target);
    m_target = INVALID_SOCKET;
  }
  m_clientWatch = m_targetWatch = 0;
}

int INETProxySocket::Create(ZBSOCKET listen, const CZBSocketAddress& target) {
  m_client = CZBSocket::Accept(listen, nullptr);
  if (m_client == INVALID_SOCKET)
    return CZBSocket::IsOutOfResources(CZBSocket::GetLastError()) ? ZB_E_NO_ROOM : ZB_E_FAILED;
  CZBSocket::EnableBlock(m_client, false);
  CZBSocketAddress any(target.GetFamily());
  m_target = CZBSocket::TCPOpen(any);
  if (m_target == INVALID_SOCKET) {
    CloseSockets();
    return ZB_E_FAILED;
  }
  // A forwarder passes on what it has at once; Nagle would only add delay.
  CZBSocket::SetNoDelay(m_client, true);
  CZBSocket::SetNoDelay(m_target, true);

  CZBSocketAddress peer, local;
  peer.SetSocketPeer(m_client);
  local.SetSocketName(m_client);
  m_desc.AppendSTR("NETProxy: [");
  peer.ToString(m_desc);
  m_desc.AppendSTR("====>");
  local.ToString(m_desc);
  m_desc.AppendSTR("====>");
  target.ToString(m_desc);
  m_desc.AppendSTR("]");

  if (CZBSocket::Connect(m_target, target) != 0) {
    int err = CZBSocket::GetLastError();
    if (!CZBSocket::IsWouldBlock(err)) {
      ZBPrintf("INETProxySocket::%s------>%s Fail( error = %d)\n", "INETProxySocket::Create",
               m_desc.GetData(), err);
      CloseSockets();  // Process ends the connection in this pass
      return ZB_OK;
    }
    m_connecting = true;
  }
  if (!MakeBuffers(m_copy)) {
    CloseSockets();
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

bool INETProxySocket::MakeBuffers(bool copy) {
  if (!copy && m_toClient.pipe.Open(kBufferSize) == ZB_OK && m_toTarget.pipe.Open(kBufferSize) == ZB_OK)
    return true;
  // No splice here, or no pipe to be had (descriptors, the user's pipe
  // budget): both directions copy.
  m_toClient.pipe.Close();
  m_toTarget.pipe.Close();
  return m_toClient.bytes.Init(kBufferSize) && m_toTarget.bytes.Init(kBufferSize);
}

int INETProxySocket::Stalled() {
  if (!m_stalling) {
    m_stall.Setup(kStallSpan);
    m_stall.Update(0);
    m_stalling = true;
  }
  return m_stall.Check(0, false) ? ZB_E_NO_ROOM : ZB_OK;
}

int INETProxySocket::RecvData(ZBSOCKET socket, Buffer& buffer, bool& closed) {
  size_t space = kBufferSize - std::min(kBufferSize, buffer.GetLength());
  if (!buffer.pipe.IsOpen()) space = std::min(space, buffer.bytes.GetSpace());
  if (space > 1 && !buffer.pipeFull) {
    m_stalling = false;
    int n;
    if (buffer.pipe.IsOpen()) {
      n = buffer.pipe.Fill(socket, space);
      // The system will not splice this socket (or not past an urgent
      // byte, which a read steps over): once the pipe is empty, this
      // direction copies from now on; until then it counts as full.
      if (n == ZB_E_UNSUPPORTED) {
        if (buffer.piped > 0) {
          buffer.pipeFull = true;
          return 0;
        }
        buffer.pipe.Close();
        buffer.pipeFull = false;
        if (!buffer.bytes.Init(kBufferSize)) return ZB_E_READ;
        return RecvData(socket, buffer, closed);
      }
    } else {
      n = CZBSocket::Recv(socket, buffer.bytes.GetTail(), space);
    }
    if (n > 0) {
      if (buffer.pipe.IsOpen())
        buffer.piped += static_cast<size_t>(n);
      else
        buffer.bytes.Add(static_cast<size_t>(n));
      return n;
    }
    if (n == 0) {
      closed = true;  // orderly close: deliver what is buffered, then pass it on
      return 0;
    }
    if (!CZBSocket::IsWouldBlock(CZBSocket::GetLastError())) return ZB_E_READ;
    // The socket was reported readable, yet the pipe took none of it: the
    // pipe ran out of slots before its byte count (many small segments). It
    // counts as full until some of it has gone on.
    if (buffer.pipe.IsOpen() && buffer.piped > 0) buffer.pipeFull = true;
    return 0;
  }
  // Buffer full. A reset peer also shows as readable: end at once rather
  // than spin on the ready socket until the stall timer runs out.
  if (CZBSocket::GetSocketError(socket) != 0) return ZB_E_READ;
  return Stalled();
}

int INETProxySocket::SendData(ZBSOCKET socket, Buffer& buffer, CDEDovIzer* context, uint32_t now) {
  int n = buffer.pipe.IsOpen() ? buffer.pipe.Drain(socket, buffer.piped)
                               : CZBSocket::Send(socket, buffer.bytes.GetData(), buffer.bytes.GetLength());
  if (n < 0) return CZBSocket::IsWouldBlock(CZBSocket::GetLastError()) ? 0 : ZB_E_FAILED;
  if (n > 0) {
    if (buffer.pipe.IsOpen()) {
      buffer.piped -= std::min(buffer.piped, static_cast<size_t>(n));
      buffer.pipeFull = false;
    } else {
      buffer.bytes.Flush(static_cast<size_t>(n));
    }
    if (context) context->SendUpdate(static_cast<unsigned int>(n), now);
    m_stalling = false;  // data moved: no longer stalled
  }
  return n;
}

bool INETProxySocket::UpdateWatch(bool limited) {
  unsigned c = (!m_clientEof && !m_toTarget.IsFull() ? kWatchRead : 0) |
               (m_toClient.GetLength() > 0 && !limited ? kWatchWrite : 0);
  unsigned t = (!m_targetEof && !m_toClient.IsFull() ? kWatchRead : 0) |
               (m_connecting || (m_toTarget.GetLength() > 0 && !limited) ? kWatchWrite : 0);
  bool ok = true;
  m_inWatch = true;
  if (c != m_clientWatch) {
    if (m_lane->Watch(m_client, c & kWatchRead, c & kWatchWrite, &m_clientSide))
      m_clientWatch = c;
    else
      ok = false;
  }
  if (t != m_targetWatch) {
    if (m_lane->Watch(m_target, t & kWatchRead, t & kWatchWrite, &m_targetSide))
      m_targetWatch = t;
    else
      ok = false;
  }
  return ok;
}

int INETProxySocket::Look(unsigned& ready) {
  CZBSocketSET set;
  set.Select(m_client, !m_clientEof, m_toClient.GetLength() > 0);
  set.Select(m_target, !m_targetEof, m_connecting || m_toTarget.GetLength() > 0);
  int r = set.Wait(0);
  if (r < 0) return r;
  ready = 0;
  if (r == 0) return 0;
  if (!m_clientEof && set.CheckRecv(m_client)) ready |= kClientRead;
  if (m_toClient.GetLength() > 0 && set.CheckSend(m_client)) ready |= kClientWrite;
  if (!m_targetEof && set.CheckRecv(m_target)) ready |= kTargetRead;
  if ((m_connecting || m_toTarget.GetLength() > 0) && set.CheckSend(m_target)) ready |= kTargetWrite;
  return r;
}

int INETProxySocket::Process(unsigned ready, CDEDovIzer* context, uint64_t now) {
  if (m_client == INVALID_SOCKET || m_target == INVALID_SOCKET) return ZB_E_STATE;
  if (ready & kReadyUnknown) {
    int r = Look(ready);
    if (r < 0) return r;
  }
  const uint32_t tick = static_cast<uint32_t>(CZBTime::GetTimeMS());
  auto allowed = [&] { return !context || context->SendCheck(tick); };
  bool moved = false;

  if (m_connecting && (ready & (kTargetRead | kTargetWrite))) {
    int err = CZBSocket::GetSocketError(m_target);
    if (err != 0) {
      ZBPrintf("INETProxySocket::%s------>%s Fail( error = %d)\n", "INETProxySocket::Create",
               m_desc.GetData(), err);
      return ZB_E_STATE;
    }
    m_connecting = false;
    ready |= kTargetWrite;
  }

  // The target's socket is neither read nor written while its connect runs.
  Flow toClient{m_target,    m_client,     m_toClient,   m_targetEof, m_clientShut,
                kTargetRead, kClientWrite, m_connecting, false};
  Flow toTarget{m_client,    m_target,     m_toTarget, m_clientEof, m_targetShut,
                kClientRead, kTargetWrite, false,      m_connecting};

  // Sends first, so that the receives below find room.
  for (Flow* flow : {&toClient, &toTarget}) {
    if (!flow->sinkWaits && flow->buffer.GetLength() > 0 && (ready & flow->sinkWrite) && allowed()) {
      int n = SendData(flow->sink, flow->buffer, context, tick);
      if (n < 0) return n;
      if (n > 0) moved = flow->sent = true;
    }
  }
  // What arrives goes on in the same pass when the other socket can take
  // it: it was writable, or nothing was waiting for it to become so.
  for (Flow* flow : {&toTarget, &toClient}) {
    if (!flow->sourceWaits && !flow->sourceEof && (ready & flow->sourceRead)) {
      size_t queued = flow->buffer.GetLength();
      int n = RecvData(flow->source, flow->buffer, flow->sourceEof);
      if (n < 0) return n;
      if (n > 0 || flow->sourceEof) moved = true;
      if (n > 0 && !flow->sinkWaits && (queued == 0 || (ready & flow->sinkWrite)) && allowed()) {
        int k = SendData(flow->sink, flow->buffer, context, tick);
        if (k < 0) return k;
        if (k > 0) flow->sent = true;
      }
    }
  }

  // A peer's close goes on to the other peer once its data is delivered;
  // the connection ends when both directions are closed.
  for (Flow* flow : {&toTarget, &toClient}) {
    if (flow->sourceEof && !flow->sinkShut && !flow->sinkWaits && flow->buffer.GetLength() == 0) {
      CZBSocket::Shutdown(flow->sink, 1);
      flow->sinkShut = true;
    }
  }
  if (m_clientShut && m_targetShut) return ZB_E_READ;

  // A closed peer's last data that cannot be delivered runs the stall timer.
  bool draining = toClient.Draining() || toTarget.Draining();
  if (draining && Stalled() < 0) return ZB_E_NO_ROOM;

  bool pending = m_toClient.GetLength() > 0 || m_toTarget.GetLength() > 0;
  bool limited = pending && context && !context->SendCheck(tick);
  bool watched = UpdateWatch(limited) && m_lane->IsWatching();

  // Readiness brings the next pass, except for what no socket signals: a
  // send limit to look at again, the stall timer, a socket the watch did not
  // take (or no watch at all).
  m_due = 0;
  if (!watched)
    m_due = now + (moved ? 0 : kPollWait);
  else if (limited)
    m_due = now + kPollWait;
  bool full = m_toClient.IsFull() || m_toTarget.IsFull();
  if (full || draining || m_stalling) {
    uint64_t left = m_stalling ? m_stall.Remaining(0) : kStallWait;
    uint64_t due = now + std::clamp<uint64_t>(left, 1, kStallWait);
    if (m_due == 0 || due < m_due) m_due = due;
  }
  return ZB_OK;
}
