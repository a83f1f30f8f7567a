// Put + Get through each queue kind, one GOP of 25 frames per iteration,
// and the frame pool's Acquire/Release round trip.
#include <benchmark/benchmark.h>

#include <vector>

#include "REZevu/Packet.h"
#include "VEDIRQueue.h"

namespace {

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

void BM_QueuePutGet(benchmark::State& state) {
  void* q = nullptr;
  if (VEDIRQueCreate(&q, static_cast<unsigned int>(state.range(0))) != 0) {
    state.SkipWithError("create failed");
    return;
  }
  std::vector<CPacket*> gop = MakeGop(25);
  int64_t frames = 0;
  for (auto _ : state) {
    for (CPacket* f : gop) VEDIRQuePut(q, f);
    CPacket* out = nullptr;
    while (VEDIRQueGet(q, &out) == 0) {
      out->Release();
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
  VEDIRQueDelete(q);
  for (CPacket* f : gop) f->Release();
}
BENCHMARK(BM_QueuePutGet)->DenseRange(0, 4)->ArgName("type");

void BM_PacketAcquireRelease(benchmark::State& state) {
  unsigned int size = static_cast<unsigned int>(state.range(0));
  for (auto _ : state) {
    CPacket* p = CPacket::Acquire(size);
    benchmark::DoNotOptimize(p);
    p->Release();
  }
}
BENCHMARK(BM_PacketAcquireRelease)->Arg(1500)->Arg(200000);

}  // namespace

BENCHMARK_MAIN();
