// Fuzz target for the HTTP message parser. The first input byte picks the
// mode: request or response head with its body, a bare chunked body, or a
// bare multipart body (and with bit 2 a response to a HEAD request); the
// second byte picks a split point. A head parsed in two calls must give the
// same result as in one, no call may take more bytes than it was given, and
// a body that runs until the close is complete once the close is reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "IZBNETHTTPCommand.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

int Head(IZBNETHTTPCommand& m, bool response, const char* data, int n) {
  return response ? m.ParseResponse(data, n) : m.ParseRequest(data, n);
}

// Drains body bytes the way a session does; bounded by the input size.
void Body(IZBNETHTTPCommand& m, const char* data, int n, int mode) {
  int pos = 0;
  for (int round = 0; round <= n + 1 && pos <= n; ++round) {
    CZBString content;
    int r;
    switch (mode) {
      case 2:
        r = m.ParseChunked(data + pos, n - pos, &content);
        break;
      case 3:
        r = m.ParseBoundary(data + pos, n - pos, &content);
        break;
      default:
        r = m.ParseContent(data + pos, n - pos, &content);
        break;
    }
    Check(r <= n - pos);
    Check(static_cast<int>(content.GetLength()) <= n - pos);
    if (r <= 0) break;
    pos += r;
  }
}

void HeadAndBody(bool response, bool toHEAD, const char* data, int n, int split) {
  IZBNETHTTPCommand whole;
  whole.SetHEADResponse(toHEAD);
  int r = Head(whole, response, data, n);
  Check(r <= n);

  IZBNETHTTPCommand parts;
  parts.SetHEADResponse(toHEAD);
  int first = Head(parts, response, data, split);
  Check(first <= split);
  if (first == 0) first = Head(parts, response, data, n);
  if (r > 0 || first > 0) Check(first == r);
  if (r <= 0) return;

  Check(whole.GetStatus() != 0);
  Check(!whole.IsCloseDelimited() || (response && !toHEAD && !whole.IsKeepAlive()));
  Body(whole, data + r, n - r, 0);
  if (whole.IsCloseDelimited()) {
    Check(!whole.IsCompleted());
    Check(whole.ParseClose() == 0 && whole.IsCompleted());
  }
  CZBString head;
  whole.BuildResponse(&head, nullptr);
  whole.BuildRequest(&head, nullptr);
  whole.IsAcceptingGZip();
  whole.IsWEBSocket();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2 || size > 1 << 20) return 0;
  int mode = bytes[0] % 4;
  const char* data = reinterpret_cast<const char*>(bytes + 2);
  int n = static_cast<int>(size - 2);
  int split = n ? bytes[1] % (n + 1) : 0;
  switch (mode) {
    case 0:
    case 1:
      HeadAndBody(mode == 1, (bytes[0] & 4) != 0, data, n, split);
      break;
    case 2: {
      IZBNETHTTPCommand m;
      m.SetChunked(true);
      Body(m, data, n, 2);
      unsigned long long chunk = 0;
      Check(CZBHTTPCommand::ParseChunkSize(data, n, chunk) <= n);
      break;
    }
    default: {
      IZBNETHTTPCommand m;
      m.SetBoundary("B");
      Body(m, data, n, 3);
      break;
    }
  }
  return 0;
}
