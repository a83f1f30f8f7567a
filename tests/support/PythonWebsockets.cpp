/*
 * Finds out whether the system Python can import websockets by running it once and keeping the
 * answer.
 */
#include "PythonWebsockets.h"

#include "ChildProcess.h"

const char kPython[] = "/usr/bin/python3";

bool HavePythonWebsockets() {
#ifdef _WIN32
  return false;
#else
  static const bool have = [] {
    ChildProcess probe;
    return probe.Start({kPython, "-c", "import websockets"}) && probe.Wait(30000) == 0;
  }();
  return have;
#endif
}
