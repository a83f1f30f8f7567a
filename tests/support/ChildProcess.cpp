#include "ChildProcess.h"

#include <cerrno>
#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Never negative, since poll would take a negative timeout as no limit. Less than a whole
// millisecond counts as 0, which callers treat as expired.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Searches everything received since Start, so text that came earlier matches at once, even with a
// timeout of 0. Once the output has ended, it fails without waiting for the deadline.
bool ChildProcess::WaitOutput(const std::string& needle, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m_output.find(needle) == std::string::npos) {
    if (m_out < 0 || RemainingMs(deadline) == 0) return false;
    Pump(RemainingMs(deadline));
  }
  return true;
}

// Returns the rest of the line after needle, once its newline has arrived: with needle "port " and
// output "port 8080\n", at is 0 and end is 9, so 4 characters from index 5 give "8080". An empty
// result means a timeout, ended output or nothing after needle.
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

#ifndef _WIN32

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  Kill();
  CloseFd(m_in);
  CloseFd(m_out);
}

// True means the fork worked, not the exec: a program that cannot be run shows up as exit status
// 127 from Wait.
bool ChildProcess::Start(const std::vector<std::string>& argv) {
  if (m_pid > 0 || argv.empty()) return false;
  // A child that exits early must not kill the test through its stdin pipe.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the new program, which otherwise would hold its
  // own stdin open and never see its end. The copies made by dup2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  // Built before fork because another thread may hold the heap lock at that moment, and an
  // allocation in the child could then hang.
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
  // The parent has given up the child's ends by now; holding the write end of the output would
  // keep it from ever reaching end of file.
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
  // Lets poll report the exit along with output. Where the call fails, m_pidfd is -1 and Wait goes
  // by the end of the output instead.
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

// True means something happened or a signal interrupted the wait, so callers test their condition
// again; false means a timeout, a poll error or nothing left to watch.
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
      // A readable pidfd means the process has ended, so the blocking wait returns at once.
      Reap(true);
    }
  }
  return true;
}

// On timeout the child is killed and the call returns -1, but m_status keeps the kill's 137 for a
// later call.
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
  // Collects what was still in the pipe at exit. It stops when nothing is ready, as a grandchild
  // may hold the write end open.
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
  // Death by signal is reported as shells do: SIGKILL, 9, gives 137. If waitpid fails, m_status
  // stays as it was.
  if (r == m_pid) m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m_pid = -1;
  CloseFd(m_pidfd);
}

#else  // _WIN32

namespace {

// One argument quoted for CommandLineToArgvW and the C runtime's parser:
// backslashes are literal except before a quote.
std::string QuoteArg(const std::string& arg) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // One backslash before a quote becomes three and the quote: two for the backslash, one to
    // escape the quote.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so that the closing quote is not escaped.
  out.append(2 * slashes, '\\');
  out.push_back('"');
  return out;
}

void CloseHandleOnce(HANDLE& h) {
  if (h) ::CloseHandle(h);
  h = nullptr;
}

// The Linux side's program runner (tests/support/unix_runner.py), as the
// Windows stage hands it over: "host:port:key", or nothing.
struct Runner {
  std::string host, port, key;
};

const Runner* TheRunner() {
  static const Runner* runner = []() -> const Runner* {
    const char* v = std::getenv("DEDOVIZER_UNIX_RUNNER");
    if (!v || !*v) return nullptr;
    std::string s(v);
    size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
    if (b == std::string::npos) return nullptr;
    return new Runner{s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
  }();
  return runner;
}

// A program to run on the Linux side: a Unix path, or a name Windows cannot
// find.
bool IsLinuxProgram(const std::string& program) {
  if (!program.empty() && program[0] == '/') return true;
  char found[MAX_PATH];
  return ::SearchPathA(nullptr, program.c_str(), ".exe", MAX_PATH, found, nullptr) == 0;
}

// An argument naming a Windows path ("C:\...", or "@C:\..." as curl takes
// files) as the Linux side sees that file; others as they are.
std::string ForLinux(const std::string& arg) {
  const size_t at = !arg.empty() && arg[0] == '@' ? 1 : 0;
  if (arg.size() < at + 3 || !std::isalpha(static_cast<unsigned char>(arg[at])) || arg[at + 1] != ':' ||
      (arg[at + 2] != '\\' && arg[at + 2] != '/'))
    return arg;
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  static const ToUnix toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return arg;
  std::wstring wide(arg.begin() + static_cast<std::ptrdiff_t>(at), arg.end());
  char* unix = toUnix(wide.c_str());
  if (!unix) return arg;
  std::string out = arg.substr(0, at) + unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

bool SendAllTo(SOCKET s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = ::send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RecvAllFrom(SOCKET s, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    int n = ::recv(s, buffer + done, static_cast<int>(length - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Frame(char kind, const std::string& data = std::string()) {
  std::string f(1, kind);
  if (kind == 'I') {
    const uint32_t n = static_cast<uint32_t>(data.size());
    const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
    f.append(len, 4);
    f += data;
  }
  return f;
}

uint32_t BigEndian(const char* b) {
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

// m_out stays 1 while the reader thread still gets output and m_pidfd 1
// while the process (or the runner's program) has not been reaped; the
// handles themselves live here. A program on the Linux side has a runner
// connection instead of the process handle and pipes.
struct ChildProcess::Win {
  HANDLE process = nullptr;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  SOCKET remote = INVALID_SOCKET;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable arrived;
  std::string pending;  // guarded by mutex
  bool ended = false;   // guarded by mutex
  bool exited = false;  // guarded by mutex: the runner's program
  int status = -1;      // guarded by mutex

  ~Win() {
    CloseHandleOnce(input);
    if (remote != INVALID_SOCKET) ::shutdown(remote, SD_BOTH);  // kills the program
    if (reader.joinable()) reader.join();
    if (remote != INVALID_SOCKET) ::closesocket(remote);
    CloseHandleOnce(output);
    CloseHandleOnce(process);
  }

  void Read() {
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(output, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> lock(mutex);
      pending.append(buf, got);
      arrived.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    arrived.notify_all();
  }

  // The runner's frames: output, then the exit status.
  void ReadRemote() {
    char kind = 0, head[4];
    std::string chunk;
    int code = -1;
    while (RecvAllFrom(remote, &kind, 1) && RecvAllFrom(remote, head, 4)) {
      if (kind == 'X') {
        code = static_cast<int>(static_cast<int32_t>(BigEndian(head)));
        break;
      }
      chunk.resize(BigEndian(head));
      if (kind != 'O' || !RecvAllFrom(remote, &chunk[0], chunk.size())) break;
      std::lock_guard<std::mutex> lock(mutex);
      pending += chunk;
      arrived.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    exited = true;
    status = code;
    arrived.notify_all();
  }

  bool Send(const std::string& frame) { return remote != INVALID_SOCKET && SendAllTo(remote, frame); }
};

bool LinuxProgramsAvailable() {
  return TheRunner() != nullptr;
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  // The child must end first: the reader blocks in ReadFile while the pipe's write end is open,
  // and destroying Win joins it.
  Kill();
  m_win.reset();
}

bool ChildProcess::StartOnLinux(const std::vector<std::string>& argv) {
  const Runner* runner = TheRunner();
  if (!runner) return false;
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(runner->host.c_str(), runner->port.c_str(), &hints, &found) != 0) return false;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  const bool connected =
      s != INVALID_SOCKET && ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  ::freeaddrinfo(found);
  std::string line = runner->key + " [";
  for (size_t i = 0; i < argv.size(); ++i) line += (i ? "," : "") + JsonString(ForLinux(argv[i]));
  line += "]\n";
  if (!connected || !SendAllTo(s, line)) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return false;
  }
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  m_win = std::make_unique<Win>();
  m_win->remote = s;
  m_win->reader = std::thread([w = m_win.get()] { w->ReadRemote(); });
  Started(1);
  return true;
}

void ChildProcess::Started(pid_t pid) {
  m_pid = pid;
  m_pidfd = 1;
  m_in = 1;
  m_out = 1;
  m_status = -1;
  m_output.clear();
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  if (m_pid > 0 || argv.empty()) return false;
  if (TheRunner() && IsLinuxProgram(argv[0])) return StartOnLinux(argv);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) return false;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    ::CloseHandle(inRead);
    ::CloseHandle(inWrite);
    return false;
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + QuoteArg(a);
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = outWrite;
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &si, &pi);
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  if (!started) {
    ::CloseHandle(inWrite);
    ::CloseHandle(outRead);
    return false;
  }
  ::CloseHandle(pi.hThread);
  m_win = std::make_unique<Win>();
  m_win->process = pi.hProcess;
  m_win->input = inWrite;
  m_win->output = outRead;
  m_win->reader = std::thread([w = m_win.get()] { w->Read(); });
  Started(static_cast<pid_t>(pi.dwProcessId));
  return true;
}

bool ChildProcess::Write(const std::string& data) {
  if (m_in >= 0 && m_win && m_win->remote != INVALID_SOCKET) return m_win->Send(Frame('I', data));
  size_t done = 0;
  while (m_in >= 0 && done < data.size()) {
    DWORD n = 0;
    if (!::WriteFile(m_win->input, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr) ||
        n == 0)
      return false;
    done += n;
  }
  return done == data.size();
}

void ChildProcess::CloseInput() {
  if (m_win && m_in >= 0 && m_win->remote != INVALID_SOCKET) m_win->Send(Frame('C'));
  if (m_win) CloseHandleOnce(m_win->input);
  m_in = -1;
}

bool ChildProcess::Pump(int timeout_ms) {
  if (!m_win) return false;
  if (m_out >= 0) {
    std::unique_lock<std::mutex> lock(m_win->mutex);
    bool got = m_win->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [&] { return !m_win->pending.empty() || m_win->ended; });
    m_output += m_win->pending;
    m_win->pending.clear();
    const bool ended = m_win->ended;
    lock.unlock();
    if (ended) {
      m_win->reader.join();
      m_out = -1;
    }
    if (m_pid > 0) Reap(false);
    return got;
  }
  if (m_pid <= 0) return false;
  if (m_win->remote != INVALID_SOCKET) {
    std::unique_lock<std::mutex> lock(m_win->mutex);
    if (!m_win->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_win->exited; }))
      return false;
    lock.unlock();
    Reap(true);
    return true;
  }
  if (::WaitForSingleObject(m_win->process, static_cast<DWORD>(timeout_ms)) == WAIT_TIMEOUT) return false;
  Reap(true);
  return true;
}

int ChildProcess::Wait(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m_pid > 0) {
    int left = RemainingMs(deadline);
    if (left == 0) {
      Kill();
      return -1;
    }
    Pump(left);
  }
  while (m_out >= 0 && Pump(0)) {
  }
  return m_status;
}

void ChildProcess::Kill() {
  if (m_pid <= 0) return;
  if (m_win->remote != INVALID_SOCKET) {
    // The runner kills the program and reports its status.
    if (!m_win->Send(Frame('K'))) ::shutdown(m_win->remote, SD_BOTH);
  } else {
    ::TerminateProcess(m_win->process, 128 + 9);
  }
  Reap(true);
}

void ChildProcess::Reap(bool block) {
  if (m_pid <= 0 || !m_win) return;
  if (m_win->remote != INVALID_SOCKET) {
    std::unique_lock<std::mutex> lock(m_win->mutex);
    if (block) m_win->arrived.wait(lock, [&] { return m_win->exited; });
    if (!m_win->exited) return;
    m_status = m_win->status;
    m_pid = -1;
    m_pidfd = -1;
    return;
  }
  if (::WaitForSingleObject(m_win->process, block ? INFINITE : 0) != WAIT_OBJECT_0) return;
  DWORD code = 0;
  m_status = ::GetExitCodeProcess(m_win->process, &code) ? static_cast<int>(code) : -1;
  m_pid = -1;
  m_pidfd = -1;
  CloseHandleOnce(m_win->process);
}

#endif  // _WIN32
