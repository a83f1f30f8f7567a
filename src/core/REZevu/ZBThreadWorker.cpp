/*
 * Builds a worker as a CZBThreadPool whose first argument is fixed at 1.
 */
#include "REZevu/ZBThreadWorker.h"

CZBThreadWorker::CZBThreadWorker(unsigned int id, const char* name, unsigned long long param1, int param2)
    : CZBThreadPool(1, name, param1, param2, id) {}

CZBThreadWorker::~CZBThreadWorker() = default;
