// The request parser on the heads a server sees most: a load tool's minimal
// GET, a browser's GET with a dozen head lines, a POST with a small body, and
// a head that arrives in two reads. Each iteration resets the message first,
// as the session does before every request. The response head builder is
// measured alongside, since every answer runs it once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "IZBNETHTTPCommand.h"
#include "REZevu/ZBHTTPCommand.h"
#include "REZevu/ZBString.h"

namespace {

const char kMinimal[] = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

const char kBrowser[] =
    "GET /stream/channel1/view.html?quality=high&fps=25 HTTP/1.1\r\n"
    "Host: camera.example.test:8080\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Cookie: session=7f3a9c2e51d04b8e; theme=dark; lang=en\r\n"
    "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
    "DNT: 1\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "\r\n";

const char kPost[] =
    "POST /api/config HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 46\r\n"
    "\r\n"
    "{\"channel\":1,\"bitrate\":4096,\"fps\":25,\"gop\":50}";

template <class Message>
void ParseWhole(benchmark::State& state, const char* text) {
  Message m;
  const int length = static_cast<int>(std::strlen(text));
  for (auto _ : state) {
    m.Reset();
    int n = m.ParseRequest(text, length);
    if (n != length) {
      state.SkipWithError("the head did not parse whole");
      break;
    }
    benchmark::DoNotOptimize(m.GetURI());
  }
  state.SetBytesProcessed(state.iterations() * length);
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseMinimal(benchmark::State& state) {
  ParseWhole<IZBNETHTTPCommand>(state, kMinimal);
}
BENCHMARK(BM_ParseMinimal);

void BM_ParseBrowser(benchmark::State& state) {
  ParseWhole<IZBNETHTTPCommand>(state, kBrowser);
}
BENCHMARK(BM_ParseBrowser);

// The base message without the library's store of unknown head lines: the
// difference is what that store costs.
void BM_ParseBrowserBase(benchmark::State& state) {
  ParseWhole<CZBHTTPCommand>(state, kBrowser);
}
BENCHMARK(BM_ParseBrowserBase);

// Head and body through RecvRequest, as a POST reaches the session.
void BM_ParsePostWithBody(benchmark::State& state) {
  IZBNETHTTPCommand m;
  const int length = static_cast<int>(std::strlen(kPost));
  for (auto _ : state) {
    m.Reset();
    m.GetContent().Empty();
    int n = m.RecvRequest(kPost, length, nullptr);
    if (n <= 0 || !m.IsCompleted()) {
      state.SkipWithError("the request did not complete");
      break;
    }
    benchmark::DoNotOptimize(m.GetContent().GetData());
  }
  state.SetBytesProcessed(state.iterations() * length);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePostWithBody);

// The head split in two reads: the first call sees half and returns 0, the
// second sees all of it and resumes where the first stopped.
void BM_ParseBrowserSplit(benchmark::State& state) {
  IZBNETHTTPCommand m;
  const int length = static_cast<int>(std::strlen(kBrowser));
  const int half = length / 2;
  for (auto _ : state) {
    m.Reset();
    if (m.ParseRequest(kBrowser, half) != 0 || m.ParseRequest(kBrowser, length) != length) {
      state.SkipWithError("the split head did not parse");
      break;
    }
    benchmark::DoNotOptimize(m.GetURI());
  }
  state.SetBytesProcessed(state.iterations() * length);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseBrowserSplit);

// The answer head of a small status answer, as HTTPDone(200) builds it.
void BM_BuildResponse(benchmark::State& state) {
  IZBNETHTTPCommand m;
  CZBString head;
  CZBString body;
  body.AppendSTR("hello world");
  for (auto _ : state) {
    m.Reset();
    m.SetProtocol("HTTP/1.1");
    m.SetKeepAlive(true);
    m.SetStatus(200);
    m.SetContentType("text/plain");
    head.Empty();
    if (m.BuildResponse(&head, &body) != 0) {
      state.SkipWithError("the head was not built");
      break;
    }
    benchmark::DoNotOptimize(head.GetData());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildResponse);

}  // namespace

BENCHMARK_MAIN();
