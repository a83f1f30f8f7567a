/*
 * Makes a synthetic video on a thread of its own. Start launches Run, which has Render draw a
 * picture, compresses it to JPEG, wraps it in a CPacket, calls the sink and sleeps until the next
 * frame is due. Render keeps nothing between calls: the scrolling and the bouncing come from the
 * frame number alone. m_running both refuses a second Start and ends the loop, so Stop has to
 * clear it before it joins.
 */
#include "Camera.h"

#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "REZevu/Packet.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBThread.h"
#include "REZevu/ZBTime.h"

namespace {

// 5x7 glyphs for the overlay text, one row per byte, high bit left.
struct Glyph {
  char c;
  unsigned char rows[7];
};
const Glyph kGlyphs[] = {
    {'0', {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70}}, {'1', {0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70}},
    {'2', {0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8}}, {'3', {0xF8, 0x10, 0x20, 0x10, 0x08, 0x88, 0x70}},
    {'4', {0x10, 0x30, 0x50, 0x90, 0xF8, 0x10, 0x10}}, {'5', {0xF8, 0x80, 0xF0, 0x08, 0x08, 0x88, 0x70}},
    {'6', {0x30, 0x40, 0x80, 0xF0, 0x88, 0x88, 0x70}}, {'7', {0xF8, 0x08, 0x10, 0x20, 0x40, 0x40, 0x40}},
    {'8', {0x70, 0x88, 0x88, 0x70, 0x88, 0x88, 0x70}}, {'9', {0x70, 0x88, 0x88, 0x78, 0x08, 0x10, 0x60}},
    {':', {0x00, 0x60, 0x60, 0x00, 0x60, 0x60, 0x00}}, {'-', {0x00, 0x00, 0x00, 0xF8, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x60}}, {'#', {0x50, 0x50, 0xF8, 0x50, 0xF8, 0x50, 0x50}},
};

// A character without a glyph, such as the space in the overlay, draws nothing but still takes up
// a cell, because positions come from the index i. Pixels outside the picture are skipped, so text
// may cross an edge; rgb must already hold width * height * 3 bytes.
void DrawText(std::vector<unsigned char>& rgb, int width, int height, int x0, int y0, int scale,
              const char* text) {
  for (int i = 0; text[i]; ++i) {
    const Glyph* g = nullptr;
    for (const Glyph& k : kGlyphs)
      if (k.c == text[i]) g = &k;
    if (g) {
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col) {
          // Bit 0x80 is the leftmost column: row 0x70 lights columns 1 to 3.
          if (!(g->rows[row] & (0x80 >> col))) continue;
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) {
              // A cell is 6 columns wide, 5 of glyph and 1 of gap: at scale 3, character 2 starts
              // 36 pixels right of x0.
              int x = x0 + (i * 6 + col) * scale + dx, y = y0 + row * scale + dy;
              if (x < 0 || y < 0 || x >= width || y >= height) continue;
              unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
              p[0] = p[1] = p[2] = 255;
            }
        }
    }
  }
}

}  // namespace

// The fallback to 25 also keeps Run from dividing by zero when it works out the frame interval.
Camera::Camera(int width, int height, int fps)
    : m_width(width), m_height(height), m_fps(fps > 0 ? fps : 25) {}

Camera::~Camera() {
  Stop();
}

bool Camera::Start(Sink sink) {
  // The exchange tests and sets the flag in one step, so of two calls at once only one goes on to
  // create a thread.
  if (m_running.exchange(true)) return false;
  // The sink and the start time are stored before the thread exists, so Run sees them without a
  // lock.
  m_sink = std::move(sink);
  m_startMS = CZBTime::GetTimeMS();
  try {
    m_thread = std::thread(&Camera::Run, this);
  } catch (const std::exception&) {
    // Thread creation can throw; clearing the flag lets a later Start try again.
    m_running = false;
    return false;
  }
  return true;
}

void Camera::Stop() {
  // Run tests the flag once per frame, so the join can last for one render, sink call and sleep.
  // The sink must not call this, as the thread would then join itself.
  m_running = false;
  if (m_thread.joinable()) m_thread.join();
}

void Camera::Render(uint64_t n, int64_t ms, std::vector<unsigned char>& rgb) const {
  rgb.resize(static_cast<size_t>(m_width) * m_height * 3);
  // Colour bars that scroll sideways, a box that bounces, and a dark band
  // under the overlay text.
  static const unsigned char bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                           {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  int shift = static_cast<int>((n * 4) % static_cast<uint64_t>(m_width));
  int box = m_height / 4;
  int span = m_width - box;
  // Position along a back-and-forth path of 2 * span pixels. At 640x360 the box is 90 wide and
  // span is 550: frame 100 gives pos 600, so bx is 1100 - 600 = 500, on the way back.
  int pos = static_cast<int>((n * 6) % static_cast<uint64_t>(2 * span));
  int bx = pos < span ? pos : 2 * span - pos;
  int by = m_height / 2 - box / 2;
  for (int y = 0; y < m_height; ++y)
    for (int x = 0; x < m_width; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * m_width + x) * 3];
      // Scales the scrolled column to a bar index 0..7. At width 640 a bar is 80 pixels: x 600
      // with shift 80 wraps to 40, which is bar 0.
      const unsigned char* c = bars[((x + shift) % m_width) * 8 / m_width];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      if (x >= bx && x < bx + box && y >= by && y < by + box) {
        p[0] = 255;
        p[1] = 128;
        p[2] = 0;
      }
      // Painted after the box so that the band wins where they overlap; the text covers rows 8 to
      // 28 of its 40.
      if (y < 40) p[0] = p[1] = p[2] = 24;
    }
  char text[64];
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  std::snprintf(text, sizeof text, "#%06llu %04d-%02d-%02d %02d:%02d:%02d.%03d",
                static_cast<unsigned long long>(n), tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(ms % 1000));
  DrawText(rgb, m_width, m_height, 10, 8, 3, text);
}

void Camera::Run() {
  ZBSetThreadName("DemoCamera");
  tjhandle jpeg = tjInitCompress();
  if (!jpeg) {
    ZBPrintf("Camera: cannot start the JPEG encoder\n");
    return;
  }
  std::vector<unsigned char> rgb;
  const auto interval = std::chrono::microseconds(1000000 / m_fps);
  auto next = std::chrono::steady_clock::now();
  for (uint64_t n = 0; m_running; ++n) {
    // Wall-clock time goes into the picture and the packet, while the pacing uses the steady
    // clock, which clock adjustments do not disturb.
    int64_t now = CZBTime::Now().GetMS();
    Render(n, now, rgb);
    // With a null pointer and size 0, tjCompress2 allocates the buffer itself; tjFree below
    // releases it in every round, whether or not the encoding worked.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(jpeg, rgb.data(), m_width, 0, m_height, TJPF_RGB, &out, &size, TJSAMP_420, 80,
                    TJFLAG_FASTDCT) == 0) {
      CPacket* frame = CPacket::Create(ZB_FRAME_TYPE_I, ZB_CODEC_MJPEG,
                                       ZB_FRAME_FLAG_KEY | ZB_FRAME_FLAG_VIDEO, static_cast<float>(m_fps),
                                       static_cast<uint64_t>(now), out, static_cast<unsigned int>(size));
      if (frame) {
        m_frames++;
        m_lastSize = size;
        m_rate.Add(CZBTime::GetTimeMS());
        m_sink(frame);
        frame->Release();
      }
    }
    tjFree(out);
    // Counting from the previous deadline rather than from now keeps rendering time out of the
    // frame rate. At 25 fps a delay of up to 200 ms is caught up by shorter sleeps; beyond that
    // the schedule restarts at the current time.
    next += interval;
    auto t = std::chrono::steady_clock::now();
    if (next < t - interval * 5) next = t;  // fell far behind: do not burst
    std::this_thread::sleep_until(next);
  }
  tjDestroy(jpeg);
}
