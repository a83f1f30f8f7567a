// Factory of client sessions and the process-wide client id counter
// (0, 1, 2, ...).
#include <atomic>

#include "HTTPSessionC.h"
#include "HTTPSessionIDs.h"
#include "IZBNETHTTPSession.h"

int HTTPNextClientSessionID() {
  static std::atomic<int> s_next{0};
  return s_next.fetch_add(1, std::memory_order_relaxed);
}

IZBNETHTTPSession* IZBNETHTTPSession::CreateSession(int) {
  return IHTTPSessionC::Create();
}
