// StreamHub feeds the camera to every viewer of /stream.mjpg and /stream.pkt.
// Each viewer has its own live frame queue: the camera thread puts each frame
// into every queue (OnFrame), and one feeder thread of the hub drains the
// queues into the viewers' push streams, so a slow viewer loses frames
// instead of growing memory. AddViewer runs on the server's request threads
// (several at once when the server has more than one worker), OnFrame on the
// camera thread, GetStats on any thread; Start/Stop on the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CNETBitRate.h"
#include "REZevu/ZBRef.h"
#include "REZevu/ZBSharedBytes.h"
#include "REZevu/ZBString.h"

class CPacket;
class IZBNETHTTPSession;

enum class ViewerKind { MJPEG, Packets };

// The multipart boundary of /stream.mjpg.
#define DEMO_MJPEG_BOUNDARY "dedovizerframe"

struct ViewerStats {
  int id = 0;
  ViewerKind kind = ViewerKind::MJPEG;
  std::string peer;
  uint64_t startMS = 0;
  uint64_t put = 0;        // frames the queue accepted
  uint64_t refused = 0;    // frames the queue refused or dropped on arrival
  uint64_t got = 0;        // frames taken out of the queue
  int queued = 0;          // video frames waiting in the queue now
  uint64_t delivered = 0;  // frames handed to the push stream
  uint64_t dropped = 0;    // frames the stream had no room for
  uint64_t limited = 0;    // frames held back by the playback limit
  uint64_t bytes = 0;      // bytes handed to the push stream
  double fps = 0;          // frames delivered per second over the last two seconds
};

class StreamHub {
 public:
  // sendMeter counts everything the host sends; the hub adds its streams.
  StreamHub(unsigned int maxViewers, CNETBitRate& sendMeter);
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  bool Start();
  // Ends every stream and joins the feeder; later AddViewer calls fail.
  void Stop();

  // Camera thread: one new frame (the caller keeps its reference).
  void OnFrame(CPacket* frame);

  // Starts the push stream on session (a request in its answer state) and
  // takes a reference on it. 0; -8 when the hub is full; -7 after Stop or
  // when the session cannot start a stream. A HEAD request gets the stream's
  // head alone and adds no viewer.
  int AddViewer(IZBNETHTTPSession* session, ViewerKind kind);

  std::vector<ViewerStats> GetStats();
  size_t GetViewerCount();
  // Bits per second handed to the streams over the last second.
  unsigned int GetPlayRate() { return m_playMeter.GetRate(0); }

 private:
  struct Viewer;
  // A frame framed as one multipart part, shared by all MJPEG viewers: the
  // sessions hold references on the bytes until they are sent.
  struct Part {
    CPacket* frame = nullptr;  // one reference
    CZBRef<CZBSharedBytes> bytes;
  };

  // Makes a viewer and starts its stream on session; the viewer is not on
  // the list yet.
  int Open(IZBNETHTTPSession* session, ViewerKind kind, const char* type, std::shared_ptr<Viewer>& out);
  void Run();
  // Drains one viewer's queue; false once its stream has ended.
  bool Feed(Viewer& viewer);
  bool Deliver(Viewer& viewer, CPacket* frame);
  CZBSharedBytes* PartFor(CPacket* frame);
  void DropParts();
  void EndViewer(Viewer& viewer, bool stopStream);

  const unsigned int m_maxViewers;
  std::mutex m_lock;  // guards m_viewers, m_adding, m_frameSeq, m_stopped, m_nextId
  std::condition_variable m_wake;
  std::vector<std::shared_ptr<Viewer>> m_viewers;
  unsigned int m_adding = 0;  // AddViewer calls between their limit check and the list
  uint64_t m_frameSeq = 0;
  bool m_stopped = false;
  int m_nextId = 1;
  std::thread m_thread;
  Part m_parts[2];      // feeder thread only
  CZBString m_scratch;  // feeder thread only: a part being framed
  unsigned int m_nextPart = 0;
  CNETBitRate& m_sendMeter;
  CNETBitRate m_playMeter;
};
