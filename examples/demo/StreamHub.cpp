#include "StreamHub.h"

#include <chrono>
#include <cstring>
#include <new>

#include "IZBNETHTTPSession.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBThread.h"
#include "REZevu/ZBTime.h"
#include "RateWindow.h"
#include "VEDIRBandwidth.h"
#include "VEDIRQueue.h"

namespace {
// Room of a packet stream: packets and bytes queued in the session.
const unsigned int kPacketQueue = 16;
const unsigned int kPacketBytes = 2u * 1024 * 1024;
// A viewer whose stream took nothing for this long is ended.
const uint64_t kStallMS = 30000;
const char* const kPacketType = "application/octet-stream";
}  // namespace

// Shared by the list and the feeder's copy of it, so the object outlives its removal from the
// list. The queue and the session reference are given back by EndViewer, not by a destructor.
struct StreamHub::Viewer {
  int id = 0;
  ViewerKind kind = ViewerKind::MJPEG;
  IZBNETHTTPSession* session = nullptr;  // one reference
  void* queue = nullptr;
  std::string peer;
  uint64_t startMS = 0;
  uint64_t progressMS = 0;  // feeder only: last frame the stream took
  uint32_t sn = 0;          // feeder only: next packet number
  // The camera thread raises put and refused, the feeder the others. They are atomic because
  // GetStats reads them while the feeder counts without m_lock.
  std::atomic<uint64_t> put{0}, refused{0}, got{0}, delivered{0}, dropped{0}, limited{0}, bytes{0};
  RateWindow rate;  // delivered frames
};

StreamHub::StreamHub(unsigned int maxViewers, CNETBitRate& sendMeter)
    : m_maxViewers(maxViewers), m_sendMeter(sendMeter) {}

StreamHub::~StreamHub() {
  Stop();
}

bool StreamHub::Start() {
  std::lock_guard<std::mutex> guard(m_lock);
  // A second Start fails, and so does one after Stop: a stopped hub cannot be started again.
  if (m_thread.joinable() || m_stopped) return false;
  try {
    m_thread = std::thread(&StreamHub::Run, this);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void StreamHub::Stop() {
  std::vector<std::shared_ptr<Viewer>> ending;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopped = true;
    // Taking the whole list under the lock cuts the camera and GetStats off from these viewers
    // before their queues are deleted.
    ending.swap(m_viewers);
  }
  m_wake.notify_all();
  // The feeder must be gone before the streams end and the parts are dropped, since it uses both
  // without a lock.
  if (m_thread.joinable()) m_thread.join();
  for (auto& viewer : ending) EndViewer(*viewer, true);
  DropParts();
}

void StreamHub::OnFrame(CPacket* frame) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return;
    for (auto& viewer : m_viewers) {
      if (VEDIRQuePut(viewer->queue, frame) == ZB_OK)
        viewer->put++;
      else
        viewer->refused++;
    }
    // Several frames may arrive before the feeder wakes. One pass is enough for them, because Feed
    // empties the queue.
    ++m_frameSeq;
  }
  m_wake.notify_one();
}

int StreamHub::AddViewer(IZBNETHTTPSession* session, ViewerKind kind) {
  const char* type =
      kind == ViewerKind::MJPEG ? "multipart/x-mixed-replace;boundary=" DEMO_MJPEG_BOUNDARY : kPacketType;
  if (std::strcmp(session->GetCommandRecv()->GetMethod(), "HEAD") == 0) {
    // The library sends the head alone and ends the answer after it.
    int r = kind == ViewerKind::MJPEG ? session->HTTPPushStart(type)
                                      : session->HTTPPushPKTStart(type, kPacketQueue, kPacketBytes);
    return r == ZB_OK ? ZB_OK : ZB_E_STATE;
  }
  {
    // The place is held from here on, so that calls on several request
    // threads at once cannot pass the limit together.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return ZB_E_STATE;
    // With a limit of 4, three listed viewers and one still opening make 4, so the next call is
    // refused.
    if (m_viewers.size() + m_adding >= m_maxViewers) return ZB_E_NO_ROOM;
    ++m_adding;
  }
  std::shared_ptr<Viewer> viewer;
  // Opening runs without m_lock, so a slow stream start does not block the camera in OnFrame.
  int r = Open(session, kind, type, viewer);
  bool stopped = r != ZB_OK;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    --m_adding;
    if (!stopped) {
      // Stop may have run during Open. Its list did not hold this viewer, so this call has to end
      // it.
      stopped = m_stopped;
      if (!stopped) {
        viewer->id = m_nextId++;
        try {
          m_viewers.push_back(viewer);
        } catch (const std::bad_alloc&) {
          stopped = true;
        }
      }
    }
  }
  if (r != ZB_OK) return r;
  if (stopped) {
    EndViewer(*viewer, true);
    return ZB_E_STATE;
  }
  // The local shared_ptr keeps id and peer readable even if the feeder has already ended this
  // viewer.
  ZBPrintf("Viewer %d (%s) started: %s\n", viewer->id, kind == ViewerKind::MJPEG ? "mjpeg" : "packets",
           viewer->peer.c_str());
  return ZB_OK;
}

int StreamHub::Open(IZBNETHTTPSession* session, ViewerKind kind, const char* type,
                    std::shared_ptr<Viewer>& out) {
  std::shared_ptr<Viewer> viewer;
  try {
    viewer = std::make_shared<Viewer>();
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  // The queue comes first, so its failure leaves no started stream to undo.
  if (VEDIRQueCreate(&viewer->queue, VEDIR_QUE_LIVE) != ZB_OK) return ZB_E_FAILED;

  int r;
  if (kind == ViewerKind::MJPEG) {
    r = session->HTTPPushStart(type);
    // Each part ends with the next part's boundary line, so a browser knows
    // a picture is complete as soon as its bytes are in.
    CZBString first("--" DEMO_MJPEG_BOUNDARY "\r\n");
    if (r == ZB_OK && (r = session->HTTPPush(first)) != ZB_OK) session->HTTPPushStop();
  } else {
    r = session->HTTPPushPKTStart(type, kPacketQueue, kPacketBytes);
  }
  if (r != ZB_OK) {
    VEDIRQueDelete(viewer->queue);
    return ZB_E_STATE;
  }
  // The reference is taken once the stream runs, so the failure paths above have none to release.
  session->AddRef();
  viewer->session = session;
  viewer->kind = kind;
  char peer[ZB_ADDRSTRLEN];
  viewer->peer = session->GetAddressP().ToString(peer);
  // Progress starts at the start time, giving a new viewer the full 30 seconds to take its first
  // frame.
  viewer->startMS = viewer->progressMS = CZBTime::GetTimeMS();
  out = std::move(viewer);
  return ZB_OK;
}

// Precondition: the viewer is off the list or was never on it. The stream is stopped before the
// session reference goes, as that may be the last one.
void StreamHub::EndViewer(Viewer& viewer, bool stopStream) {
  if (stopStream) {
    if (viewer.kind == ViewerKind::MJPEG)
      viewer.session->HTTPPushStop();
    else
      viewer.session->HTTPPushPKTStop();
  }
  ZBPrintf("Viewer %d ended after %llu frames\n", viewer.id,
           static_cast<unsigned long long>(viewer.delivered.load()));
  VEDIRQueDelete(viewer.queue);
  viewer.queue = nullptr;
  viewer.session->Release();
  viewer.session = nullptr;
}

void StreamHub::Run() {
  ZBSetThreadName("DemoStreamer");
  uint64_t seen = 0;
  std::vector<std::shared_ptr<Viewer>> list;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      // The time limit only bounds how late an ended stream is noticed
      // while the camera is quiet.
      m_wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return m_stopped || m_frameSeq != seen; });
      if (m_stopped) break;
      seen = m_frameSeq;
      // Copying the pointers lets the feeder push without m_lock while the camera and new viewers
      // go on.
      list = m_viewers;
    }
    for (auto& viewer : list) {
      if (Feed(*viewer)) continue;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_viewers.begin(); it != m_viewers.end(); ++it)
          if (*it == viewer) {
            m_viewers.erase(it);
            break;
          }
      }
      // Out of the list, so the camera no longer touches its queue.
      EndViewer(*viewer, true);
    }
    // Without this, ended viewers would stay in memory through the next wait.
    list.clear();
  }
}

bool StreamHub::Feed(Viewer& viewer) {
  for (;;) {
    CPacket* frame = nullptr;
    if (VEDIRQueGet(viewer.queue, &frame) != ZB_OK || !frame) break;
    viewer.got++;
    bool alive = Deliver(viewer, frame);
    // Gives back the queue's reference. A frame kept in a multipart slot has its own from PartFor.
    frame->Release();
    if (!alive) return false;
  }
  // Time runs from the last delivered frame; dropped and limited frames do not reset it. At 29,999
  // ms the viewer stays, at 30,000 it ends.
  return CZBTime::GetTimeMS() - viewer.progressMS < kStallMS;
}

bool StreamHub::Deliver(Viewer& viewer, CPacket* frame) {
  if (!VEDIRPlayCheck(0)) {
    viewer.limited++;
    return true;
  }
  int r;
  unsigned int length = 0;
  if (viewer.kind == ViewerKind::MJPEG) {
    CZBSharedBytes* part = PartFor(frame);
    if (!part) return true;  // out of memory: this frame is lost
    length = static_cast<unsigned int>(part->GetLength());
    r = viewer.session->HTTPPushShared(part);
  } else {
    IZBHTTPPacket* packet = new (std::nothrow) IZBHTTPPacket();
    if (!packet) return true;
    packet->SetPacket(frame);
    packet->SetSN(viewer.sn);
    packet->SetFlag(frame->FrameGetFlags());
    length = packet->GetLength();
    r = viewer.session->HTTPPushPKT(packet);
    packet->Release();
    if (r > 0) r = ZB_OK;
    if (r == ZB_OK) viewer.sn++;
  }
  if (r == ZB_E_NO_ROOM) {
    viewer.dropped++;
    return true;
  }
  if (r != ZB_OK) return false;
  viewer.delivered++;
  viewer.bytes += length;
  viewer.progressMS = CZBTime::GetTimeMS();
  viewer.rate.Add(viewer.progressMS);
  VEDIRPlayUpdate(length, 0);
  VEDIRSendUpdate(length, 0);
  m_playMeter.Update(length, 0);
  m_sendMeter.Update(length, 0);
  return true;
}

CZBSharedBytes* StreamHub::PartFor(CPacket* frame) {
  for (Part& part : m_parts)
    if (part.frame == frame) return part.bytes.Get();
  Part& part = m_parts[m_nextPart];
  m_nextPart = (m_nextPart + 1) % 2;
  if (part.frame) part.frame->Release();
  part.frame = nullptr;
  part.bytes.Reset();
  unsigned int length = frame->FrameGetLength();
  m_scratch.Empty();
  if (m_scratch.Append("Content-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n", length) < 0 ||
      m_scratch.AppendDAT(frame->FrameGetData(), length) < 0 ||
      m_scratch.AppendSTR("\r\n--" DEMO_MJPEG_BOUNDARY "\r\n") < 0)
    return nullptr;
  part.bytes = ZBAdopt(CZBSharedBytes::Create(m_scratch));
  if (!part.bytes) return nullptr;
  frame->AddRef();
  part.frame = frame;
  return part.bytes.Get();
}

void StreamHub::DropParts() {
  for (Part& part : m_parts) {
    if (part.frame) part.frame->Release();
    part.frame = nullptr;
    part.bytes.Reset();
  }
  m_scratch.Clear();
}

std::vector<ViewerStats> StreamHub::GetStats() {
  std::vector<ViewerStats> out;
  const uint64_t now = CZBTime::GetTimeMS();
  // Held for the whole loop so that no listed queue is deleted while its length is read. The
  // feeder keeps counting meanwhile, so the counters of one entry may be a frame apart.
  std::lock_guard<std::mutex> guard(m_lock);
  out.reserve(m_viewers.size());
  for (auto& viewer : m_viewers) {
    ViewerStats s;
    s.id = viewer->id;
    s.kind = viewer->kind;
    s.peer = viewer->peer;
    s.startMS = viewer->startMS;
    s.put = viewer->put;
    s.refused = viewer->refused;
    s.got = viewer->got;
    s.queued = VEDIRQueGetNum(viewer->queue, true);
    s.delivered = viewer->delivered;
    s.dropped = viewer->dropped;
    s.limited = viewer->limited;
    s.bytes = viewer->bytes;
    s.fps = viewer->rate.PerSecond(now, viewer->startMS);
    out.push_back(std::move(s));
  }
  return out;
}

// Viewers still being opened are not counted, though they do take up places in AddViewer's limit.
size_t StreamHub::GetViewerCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_viewers.size();
}
