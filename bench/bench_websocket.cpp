// WebSocket messages without sockets: a statistics-like document framed by
// the server side and read back by the client side's frame reader, plain
// and with permessage-deflate (context takeover, as agreed by default).
// Counters: messages per second and the bytes each message takes on the
// wire.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "WEBSocketDeflate.h"
#include "WEBSocketFrame.h"

namespace {

// About 3 KiB of JSON whose numbers change from one document to the next.
std::string Document(int seq) {
  std::string s = "{\"viewers\":[";
  char item[160];
  for (int i = 0; i < 40; ++i) {
    std::snprintf(item, sizeof item,
                  "%s{\"id\":%d,\"fps\":%d.%d,\"queue\":{\"dropped\":%d,\"kept\":%d},\"name\":\"viewer-%d\"}",
                  i ? "," : "", i, 24 + (seq + i) % 2, (seq * 7 + i) % 10, seq % 5, i * 7 + seq, i);
    s += item;
  }
  return s + "],\"seq\":" + std::to_string(seq) + "}";
}

void Run(benchmark::State& state, bool deflate) {
  INETWSDeflateParams agreed;
  INETWSDeflate server, client;
  server.Start(agreed, true);
  client.Start(agreed, false);
  INETWSFrameReader reader(false);
  reader.SetCompression(deflate);
  std::string docs[16];
  for (int i = 0; i < 16; ++i) docs[i] = Document(i);
  CZBString wire, packed, message;
  size_t bytes = 0, count = 0;
  for (auto _ : state) {
    const std::string& doc = docs[count & 15];
    wire.Empty();
    if (deflate) {
      int n = server.Compress(doc.data(), doc.size(), true, packed);
      INETWSFrame::Append(wire, INETWSFrame::kText, true, packed.GetData(), static_cast<size_t>(n), nullptr,
                          true);
    } else {
      INETWSFrame::Append(wire, INETWSFrame::kText, true, doc.data(), doc.size(), nullptr);
    }
    bytes += wire.GetLength();
    if (reader.Read(wire.GetData(), wire.GetLength()) <= 0 ||
        reader.GetEvent() != INETWSFrameReader::kMessage) {
      state.SkipWithError("frame not read back");
      break;
    }
    if (deflate) {
      CZBString& got = reader.GetMessage();
      client.Decompress(got.GetData(), got.GetLength(), 1 << 20, message);
    } else {
      message.Swap(reader.GetMessage());
    }
    benchmark::DoNotOptimize(message.GetData());
    ++count;
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
  state.counters["wire_bytes"] = count ? static_cast<double>(bytes) / static_cast<double>(count) : 0;
}

void BM_MessagePlain(benchmark::State& state) {
  Run(state, false);
}
void BM_MessageDeflate(benchmark::State& state) {
  Run(state, true);
}

}  // namespace

BENCHMARK(BM_MessagePlain);
BENCHMARK(BM_MessageDeflate);
BENCHMARK_MAIN();
