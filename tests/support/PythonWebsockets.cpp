/*
 * Runs a child interpreter once and caches whether it exited 0 within 30 seconds.
 */
#include "PythonWebsockets.h"

#include "ChildProcess.h"

const char kPython[] = "/usr/bin/python3";

bool HavePythonWebsockets() {
  static const bool have = [] {
    ChildProcess probe;
    return probe.Start({kPython, "-c", "import websockets"}) && probe.Wait(30000) == 0;
  }();
  return have;
}
