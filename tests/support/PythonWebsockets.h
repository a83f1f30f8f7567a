// The programs some tests run as the other end: the system Python with the
// websockets package (a real WebSocket peer; the interpreter's path, a
// probe run once per process, a skip with the reason when the package is
// missing) and curl. The Windows build runs its tests under Wine, which has
// none of these programs: there such tests skip and say why. Any thread.
#pragma once

#include <gtest/gtest.h>

// The system interpreter, not a user install.
extern const char kPython[];

// False on Windows without probing.
bool HavePythonWebsockets();

#ifdef _WIN32
#define SKIP_WITHOUT_PYTHON_WEBSOCKETS() \
  GTEST_SKIP() << "needs Python with websockets, which the Windows test run under Wine does not have"
// program: "curl", "Python"; the Linux stages always have them.
#define SKIP_WITHOUT_PROGRAM(program) \
  GTEST_SKIP() << "needs " program ", which the Windows test run under Wine does not have"
#else
#define SKIP_WITHOUT_PYTHON_WEBSOCKETS()                                                                   \
  do {                                                                                                     \
    if (!HavePythonWebsockets())                                                                           \
      GTEST_SKIP() << kPython << " cannot import websockets; scripts/deps.sh installs python3-websockets"; \
  } while (0)
#define SKIP_WITHOUT_PROGRAM(program) \
  do {                                \
  } while (0)
#endif
