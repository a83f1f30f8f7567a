// Test fixture: one child program (openssl, curl, python3) started with
// fork/exec (CreateProcess on Windows), its stdin a pipe, its stdout and
// stderr joined into another. The destructor kills a child still running and
// always reaps it. One thread.
//
// Windows (the tests under Wine): a program given by a Unix path or that
// Windows cannot find runs on the Linux side through the runner the Windows
// stage starts (tests/support/unix_runner.py, DEDOVIZER_UNIX_RUNNER), with
// arguments that name Windows paths turned into the Linux paths of the same
// files; input, output, exit status and kill work as for a local child.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
// True when Linux programs can be run (the Windows stage's runner is set).
bool LinuxProgramsAvailable();
#endif

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (looked up in PATH) with the arguments; false when it could
  // not be started.
  bool Start(const std::vector<std::string>& argv);
  bool Write(const std::string& data);
  void CloseInput();
  // Reads output until it contains needle; false when timeout_ms passed or
  // the output ended first.
  bool WaitOutput(const std::string& needle, int timeout_ms);
  // Waits for a whole output line containing needle; returns the rest of
  // that line after needle, or "" when timeout_ms passed first.
  std::string WaitLine(const std::string& needle, int timeout_ms);
  // Waits for the child to exit, reading its output meanwhile. Returns the
  // exit status, 128 + signal for a killed child, or -1 after timeout_ms (the
  // child is then killed and reaped).
  int Wait(int timeout_ms);
  void Kill();
  const std::string& Output() const { return m_output; }
  bool IsRunning() const { return m_pid > 0; }

 private:
  // One poll round over the output and the exit of the child; false when
  // the deadline passed.
  bool Pump(int timeout_ms);
#ifdef _WIN32
  bool StartOnLinux(const std::vector<std::string>& argv);
  // The state of a child just started (pid: a process id, or 1 for the
  // runner's program).
  void Started(pid_t pid);
#endif
  void Reap(bool block);

#ifdef _WIN32
  // The process handle, the pipe ends and the thread that reads the output.
  struct Win;
  std::unique_ptr<Win> m_win;
#endif
  pid_t m_pid = -1;
  int m_pidfd = -1;
  int m_in = -1;
  int m_out = -1;
  int m_status = -1;
  std::string m_output;
};
