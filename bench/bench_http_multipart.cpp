// Multipart parts without a length, the way a pushed stream reaches a client:
// the part arrives a piece at a time, and each read offers the parser every
// byte not yet taken. The cost per byte stays the same whatever the part's
// size (the complexity fit reports O(N)); a parser that started over on every
// read would grow with the part.
#include <benchmark/benchmark.h>

#include <string>

#include "REZevu/ZBHTTPCommand.h"
#include "REZevu/ZBString.h"

namespace {

const char kBoundary[] = "frame-7f3a9c0d";

// One part of size body bytes without a Content-Length, its body sprinkled
// with line ends and dashes, then the next delimiter.
std::string MakePart(size_t body) {
  std::string part = std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
  for (size_t i = 0; part.size() < body; ++i) part += i % 8 == 0 ? "\r\n--frame-" : "0123456789abcdef\n-";
  return part + "\r\n--" + kBoundary + "\r\n";
}

void PartInPieces(benchmark::State& state, size_t piece) {
  const std::string part = MakePart(static_cast<size_t>(state.range(0)));
  const std::string head =
      std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") + kBoundary +
      "\r\n\r\n";
  CZBHTTPCommand m;
  CZBString content;
  for (auto _ : state) {
    m.Reset();
    content.Empty();
    if (m.ParseResponse(head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size())) {
      state.SkipWithError("the head did not parse");
      break;
    }
    int taken = 0;
    for (size_t arrived = piece; taken == 0; arrived += piece) {
      size_t n = arrived < part.size() ? arrived : part.size();
      taken = m.ParseBoundary(part.data(), static_cast<int>(n), &content);
      if (taken < 0 || (taken == 0 && n == part.size())) break;
    }
    if (taken <= 0) {
      state.SkipWithError("the part was not taken");
      break;
    }
    benchmark::DoNotOptimize(content.GetData());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(part.size()));
  state.SetComplexityN(state.range(0));
}

// Pieces of one TCP segment, and a slow client's small reads.
void BM_PartInSegments(benchmark::State& state) {
  PartInPieces(state, 1460);
}

void BM_PartInSmallReads(benchmark::State& state) {
  PartInPieces(state, 256);
}

// Part sizes from 16 KiB to 1 MiB.
BENCHMARK(BM_PartInSegments)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_PartInSmallReads)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
