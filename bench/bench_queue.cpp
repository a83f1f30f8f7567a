// Put + Get through each queue kind at steady state: one frame in, one frame
// out per iteration (the figure the live queue is held to), and a whole GOP
// in then drained per iteration. Every case reports heap allocations per
// frame, counted by the test fixture that replaces the global operator new.
// Also the frame pool's Acquire/Release round trip and the clock read that
// every paced Get makes, the floor under the paced queues' Put+Get.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "../tests/support/AllocCounter.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBTime.h"
#include "VEDIRQueue.h"

namespace {

constexpr int kGop = 25;

// Frames with one shared time stamp and no rate, so no queue waits for a
// due time and the numbers measure the queue work alone.
std::vector<CPacket*> MakeGop(int count) {
  std::vector<CPacket*> gop;
  unsigned char payload[256] = {};
  for (int i = 0; i < count; ++i) {
    bool key = i == 0;
    gop.push_back(CPacket::Create(key ? ZB_FRAME_TYPE_I : ZB_FRAME_TYPE_P, ZB_CODEC_H264,
                                  ZB_FRAME_FLAG_VIDEO | (key ? ZB_FRAME_FLAG_KEY : 0), 0.0f, 1000, payload,
                                  sizeof(payload)));
  }
  return gop;
}

// A queue of the benchmark's type with a GOP of frames; frees both.
class Fixture {
 public:
  explicit Fixture(benchmark::State& state) : m_gop(MakeGop(kGop)) {
    if (VEDIRQueCreate(&m_q, static_cast<unsigned int>(state.range(0))) != 0) m_q = nullptr;
    VEDIRQueSetDelay(m_q, 5);  // delay queue: a short chunk, so it warms up fast
  }
  ~Fixture() {
    VEDIRQueDelete(m_q);
    for (CPacket* f : m_gop) f->Release();
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // One Put and one Get; the frame handed out, if any, is released.
  bool PutGet(CPacket* frame) {
    VEDIRQuePut(m_q, frame);
    CPacket* out = nullptr;
    if (VEDIRQueGet(m_q, &out) != 0) return false;
    out->Release();
    return true;
  }
  // Puts a whole GOP, then takes everything due; returns the frames taken.
  int64_t Burst() {
    for (CPacket* f : m_gop) VEDIRQuePut(m_q, f);
    int64_t taken = 0;
    CPacket* out = nullptr;
    while (VEDIRQueGet(m_q, &out) == 0) {
      out->Release();
      ++taken;
    }
    return taken;
  }

  void* m_q = nullptr;
  std::vector<CPacket*> m_gop;
};

void ReportAllocs(benchmark::State& state, uint64_t allocs, int64_t frames) {
  state.counters["allocs_per_frame"] =
      benchmark::Counter(frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0);
  state.SetItemsProcessed(frames);
}

// One frame in, one out: the time per iteration is the time per Put+Get pair.
void BM_QueuePutGetPair(benchmark::State& state) {
  Fixture f(state);
  if (!f.m_q) {
    state.SkipWithError("create failed");
    return;
  }
  // Warm up: a few GOPs through the queue, so every list has its storage.
  for (int i = 0; i < 8 * kGop; ++i) f.PutGet(f.m_gop[i % kGop]);
  size_t i = 0;
  int64_t frames = 0;
  alloc_counter::Arm();
  for (auto _ : state) {
    frames += f.PutGet(f.m_gop[i]);
    if (++i == f.m_gop.size()) i = 0;
  }
  ReportAllocs(state, alloc_counter::Disarm(), frames);
}
BENCHMARK(BM_QueuePutGetPair)->DenseRange(0, 4)->ArgName("type");

// A GOP of 25 frames in, then drained: the queue holds a backlog.
void BM_QueueGopBurst(benchmark::State& state) {
  Fixture f(state);
  if (!f.m_q) {
    state.SkipWithError("create failed");
    return;
  }
  for (int i = 0; i < 8; ++i) f.Burst();
  int64_t frames = 0;
  alloc_counter::Arm();
  for (auto _ : state) frames += f.Burst();
  ReportAllocs(state, alloc_counter::Disarm(), frames);
}
BENCHMARK(BM_QueueGopBurst)->DenseRange(0, 4)->ArgName("type");

void BM_PacketAcquireRelease(benchmark::State& state) {
  unsigned int size = static_cast<unsigned int>(state.range(0));
  for (auto _ : state) {
    CPacket* p = CPacket::Acquire(size);
    benchmark::DoNotOptimize(p);
    p->Release();
  }
}
BENCHMARK(BM_PacketAcquireRelease)->Arg(1500)->Arg(200000);

void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CZBTime::GetTimeMS());
}
BENCHMARK(BM_ClockRead);

}  // namespace

BENCHMARK_MAIN();
