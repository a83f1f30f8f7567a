// Synthetic camera of the demo host: a producer thread that renders a moving
// test pattern with a frame counter and the time, encodes it as JPEG and hands
// each frame to a sink. Start/Stop from the host's main thread; the sink runs
// on the camera thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "RateWindow.h"

class CPacket;

class Camera {
 public:
  // The sink receives each new frame with one reference it must not keep
  // without its own AddRef.
  using Sink = std::function<void(CPacket* frame)>;

  Camera(int width, int height, int fps);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  bool Start(Sink sink);
  void Stop();

  int GetFPS() const { return m_fps; }
  int GetWidth() const { return m_width; }
  int GetHeight() const { return m_height; }
  // Frames made per second over the last two seconds (any thread).
  double GetCurrentFPS(uint64_t nowMS) { return m_rate.PerSecond(nowMS, m_startMS.load()); }
  uint64_t GetFrameCount() const { return m_frames.load(); }
  uint64_t GetLastFrameSize() const { return m_lastSize.load(); }

  // Renders frame n (RGB, width*height*3) at wall-clock time ms; public so a
  // test can check that consecutive frames differ.
  void Render(uint64_t n, int64_t ms, std::vector<unsigned char>& rgb) const;

 private:
  void Run();

  const int m_width, m_height, m_fps;
  Sink m_sink;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
  std::atomic<uint64_t> m_frames{0};
  std::atomic<uint64_t> m_lastSize{0};
  std::atomic<uint64_t> m_startMS{0};
  RateWindow m_rate;
};
