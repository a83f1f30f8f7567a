// Factory of client sessions. The client session class is built elsewhere;
// until it lands CreateSession makes none, while the id counter already
// hands out the process-wide client ids (0, 1, 2, ...).
#include <atomic>

#include "HTTPSessionIDs.h"
#include "IZBNETHTTPSession.h"

int HTTPNextClientSessionID() {
  static std::atomic<int> s_next{0};
  return s_next.fetch_add(1, std::memory_order_relaxed);
}

IZBNETHTTPSession* IZBNETHTTPSession::CreateSession(int) {
  return nullptr;
}
