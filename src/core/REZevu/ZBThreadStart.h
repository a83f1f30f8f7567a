// The scheduling class a thread that the base library starts runs under.
// A thread marked by ZBSetThreadBatch would hand the batch class to every
// thread it starts (new threads inherit it); CZBThread and CZBThreadPool
// take the class the starter had before its mark instead. Internal to the
// base library (ZBThread.cpp, ZBThreadPool.cpp); StartSchedOf runs on the
// starting thread, ApplyStartSched first thing on the new one.
#pragma once

struct ZBStartSched {
  bool reset = false;  // the starter is batch work by its own mark
  int policy = 0;      // its class and priority before the mark
  int priority = 0;
};

ZBStartSched ZBStartSchedOf();
void ZBApplyStartSched(const ZBStartSched& sched);
