// CZBThreadWorker is one named thread that runs attached (object, method)
// polling callbacks: a CZBThreadPool of one thread whose callbacks get the
// worker's id. Any thread may call it, its own callbacks included.
#pragma once

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBThreadPool.h"

class REZEVU_API CZBThreadWorker : public CZBThreadPool {
 public:
  // id is handed to every callback as its id. The two thread parameters are
  // accepted as for CZBThreadPool and not used on this platform.
  explicit CZBThreadWorker(unsigned int id = 0, const char* name = nullptr, unsigned long long param1 = 0,
                           int param2 = 30);
  ~CZBThreadWorker() override;
};
