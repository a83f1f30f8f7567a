#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ChildProcess::~ChildProcess() {
  Kill();
  CloseFd(m_in);
  CloseFd(m_out);
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  if (m_pid > 0 || argv.empty()) return false;
  // A child that exits early must not kill the test through its stdin pipe.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  m_pid = pid;
  m_in = in[1];
  m_out = out[0];
  m_status = -1;
  m_output.clear();
  m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::fcntl(m_out, F_SETFL, ::fcntl(m_out, F_GETFL) | O_NONBLOCK);
  return true;
}

bool ChildProcess::Write(const std::string& data) {
  size_t done = 0;
  while (m_in >= 0 && done < data.size()) {
    ssize_t n = ::write(m_in, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == data.size();
}

void ChildProcess::CloseInput() {
  CloseFd(m_in);
}

bool ChildProcess::Pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (m_out >= 0) fds[n++] = {m_out, POLLIN, 0};
  if (m_pidfd >= 0 && m_pid > 0) fds[n++] = {m_pidfd, POLLIN, 0};
  if (n == 0) return false;
  int r = ::poll(fds, n, timeout_ms);
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == m_out) {
      char buf[4096];
      ssize_t got = ::read(m_out, buf, sizeof buf);
      if (got > 0)
        m_output.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        CloseFd(m_out);
    } else {
      Reap(true);
    }
  }
  return true;
}

bool ChildProcess::WaitOutput(const std::string& needle, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m_output.find(needle) == std::string::npos) {
    if (m_out < 0 || RemainingMs(deadline) == 0) return false;
    Pump(RemainingMs(deadline));
  }
  return true;
}

std::string ChildProcess::WaitLine(const std::string& needle, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t at = m_output.find(needle);
    size_t end = at == std::string::npos ? at : m_output.find('\n', at);
    if (end != std::string::npos) return m_output.substr(at + needle.size(), end - at - needle.size());
    if (m_out < 0 || RemainingMs(deadline) == 0) return std::string();
    Pump(RemainingMs(deadline));
  }
}

int ChildProcess::Wait(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m_pid > 0) {
    int left = RemainingMs(deadline);
    if (left == 0) {
      Kill();
      return -1;
    }
    if (m_pidfd < 0 && m_out < 0) {
      // Without a pidfd the end of the output is the best exit signal.
      Reap(true);
      break;
    }
    Pump(left);
  }
  while (m_out >= 0 && Pump(0)) {
  }
  return m_status;
}

void ChildProcess::Kill() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    Reap(true);
  }
  CloseFd(m_pidfd);
}

void ChildProcess::Reap(bool block) {
  if (m_pid <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;
  if (r == m_pid) m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m_pid = -1;
  CloseFd(m_pidfd);
}
