// The programs some tests run as the other end: the system Python with the
// websockets package (a real WebSocket peer; the interpreter's path, a
// probe run once per process, a skip with the reason when the package is
// missing) and curl. The Windows build runs its tests under Wine, which has
// none of these programs: there they run on the Linux side through the
// Windows stage's runner (see ChildProcess.h), and the tests skip, saying
// why, only when no runner was handed over. Any thread.
#pragma once

#include <gtest/gtest.h>

#include "ChildProcess.h"

// The system interpreter, not a user install.
extern const char kPython[];

bool HavePythonWebsockets();

#ifdef _WIN32
// program: "curl", "Python"; the Linux stages always have them.
#define SKIP_WITHOUT_PROGRAM(program)                                                        \
  do {                                                                                       \
    if (!LinuxProgramsAvailable())                                                           \
      GTEST_SKIP() << "needs " program                                                       \
                      ", which runs on the Linux side through the runner that "              \
                      "scripts/test.sh --windows starts (DEDOVIZER_UNIX_RUNNER is not set)"; \
  } while (0)
#else
#define SKIP_WITHOUT_PROGRAM(program) \
  do {                                \
  } while (0)
#endif
#define SKIP_WITHOUT_PYTHON_WEBSOCKETS()                                                                   \
  do {                                                                                                     \
    SKIP_WITHOUT_PROGRAM("Python");                                                                        \
    if (!HavePythonWebsockets())                                                                           \
      GTEST_SKIP() << kPython << " cannot import websockets; scripts/deps.sh installs python3-websockets"; \
  } while (0)
