// Python with the websockets package, for tests that talk to a real
// WebSocket peer: the interpreter's path, a probe run once per process, and
// a skip with the reason when the package is missing.
#pragma once

#include <gtest/gtest.h>

// The system interpreter, not a user install.
extern const char kPython[];

bool HavePythonWebsockets();

#define SKIP_WITHOUT_PYTHON_WEBSOCKETS()                                                                   \
  do {                                                                                                     \
    if (!HavePythonWebsockets())                                                                           \
      GTEST_SKIP() << kPython << " cannot import websockets; scripts/deps.sh installs python3-websockets"; \
  } while (0)
