// dedovizer-get: fetches a URL over HTTP or HTTPS with the library's client
// session and writes the body to stdout or a file, or reads a packet stream
// and lists its packets. One thread; the exit code says what failed.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "DEDovIzerSSL.h"
#include "IZBNETHTTPSession.h"
#include "REZevu/Packet.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBTime.h"
#include "REZevu/ZBUrl.h"

namespace {

const char* kProgram = "dedovizer-get";

// Exit codes, one per kind of failure.
enum Exit {
  kExitOK = 0,
  kExitUsage = 1,    // bad option or URL
  kExitConnect = 2,  // no connection (refused, unresolved, TLS handshake or verification)
  kExitStatus = 3,   // the server answered with a status of 400 or above
  kExitRead = 4,     // timeout, lost connection or malformed response
  kExitOutput = 5,   // the output file cannot be written
  kExitPacket = 6,   // malformed packet in a packet stream
};

struct Options {
  std::string url;
  std::string output;
  std::string cacert;
  long packets = -1;
  unsigned int timeoutMS = 10000;
  bool verbose = false;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: %s [options] URL\n"
               "Fetches an http:// or https:// URL and writes the body to stdout.\n"
               "\n"
               "Options (defaults in brackets):\n"
               "  -o, --output FILE  write the body to FILE [stdout]\n"
               "  --packets N        read N packets of a packet stream and print each packet's\n"
               "                     SN, length and frame type instead of the body\n"
               "  --cacert FILE      trust the CA certificates in FILE for HTTPS [the system store]\n"
               "  --timeout SEC      give up after SEC seconds without progress [10]\n"
               "  -v, --verbose      copy the library's debug output to stderr\n"
               "  -h, --help         this text\n"
               "\n"
               "Exit codes: 0 done, 1 usage or URL, 2 no connection, 3 HTTP status >= 400,\n"
               "4 timeout or broken response, 5 output not writable, 6 malformed packet.\n",
               kProgram);
}

int Fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Fail(int code, const char* format, ...) {
  std::fprintf(stderr, "%s: ", kProgram);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return code;
}

bool ParseLong(const char* text, long min, long max, long& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  value = v;
  return true;
}

// 0 parsed; 1 help shown; otherwise an exit code.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long n;
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 1;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "-o" || arg == "--output") {
      const char* v = value();
      if (!v) return Fail(kExitUsage, "%s needs a file", arg.c_str());
      options.output = v;
    } else if (arg == "--cacert") {
      const char* v = value();
      if (!v) return Fail(kExitUsage, "--cacert needs a file");
      options.cacert = v;
    } else if (arg == "--packets") {
      if (!ParseLong(value(), 1, 100000000, n))
        return Fail(kExitUsage, "--packets needs a count of at least 1");
      options.packets = n;
    } else if (arg == "--timeout") {
      if (!ParseLong(value(), 1, 3600, n)) return Fail(kExitUsage, "--timeout needs 1..3600 seconds");
      options.timeoutMS = static_cast<unsigned int>(n * 1000);
    } else if (!arg.empty() && arg[0] == '-') {
      return Fail(kExitUsage, "unknown option %s (see --help)", arg.c_str());
    } else if (options.url.empty()) {
      options.url = arg;
    } else {
      return Fail(kExitUsage, "one URL only");
    }
  }
  if (options.url.empty()) {
    Usage(stderr);
    return kExitUsage;
  }
  return 0;
}

// The session with the reference CreateSession gave.
struct SessionHold {
  IZBNETHTTPSession* session;
  ~SessionHold() {
    if (session) session->Release();
  }
};

// The progress line on a terminal, for downloads that take a while.
class Progress {
 public:
  explicit Progress(bool enabled) : m_enabled(enabled), m_start(CZBTime::GetTimeMS()) {}
  void Update(unsigned long long done, unsigned long long total) {
    if (!m_enabled) return;
    uint64_t now = CZBTime::GetTimeMS();
    if (now - m_start < 1000 || now - m_last < 200) return;
    m_last = now;
    if (total)
      std::fprintf(stderr, "\r%llu of %llu bytes (%llu%%)  ", done, total, done * 100 / total);
    else
      std::fprintf(stderr, "\r%llu bytes  ", done);
    m_shown = true;
  }
  ~Progress() {
    if (m_shown) std::fputc('\n', stderr);
  }

 private:
  bool m_enabled;
  uint64_t m_start;
  uint64_t m_last = 0;
  bool m_shown = false;
};

int WriteOut(FILE* out, const void* data, size_t length) {
  if (length && std::fwrite(data, 1, length, out) != length)
    return Fail(kExitOutput, "cannot write the output");
  return kExitOK;
}

int ReadPackets(IZBNETHTTPSession* session, long count, unsigned int timeoutMS, FILE* out) {
  for (long i = 0; i < count; ++i) {
    IZBHTTPPacket* packet = new (std::nothrow) IZBHTTPPacket();
    if (!packet) return Fail(kExitRead, "out of memory");
    CZBTimeout idle(timeoutMS);
    int result = kExitOK;
    while (!packet->IsCompleted()) {
      int r = session->HTTPPushRead(packet, timeoutMS);
      if (r == ZB_E_BAD_DATA || r == ZB_E_NO_BUFFER) {
        result = Fail(kExitPacket, "packet %ld: malformed head (%d)", i, r);
        break;
      }
      if (r < 0) {
        result = Fail(kExitRead, "packet %ld: the stream ended (%d)", i, r);
        break;
      }
      if (r > 0) {
        idle.Update();
      } else if (idle.Check()) {
        result = Fail(kExitRead, "packet %ld: no data for %u s", i, timeoutMS / 1000);
        break;
      }
    }
    CPacket* frame = result == kExitOK ? packet->GetPacket() : nullptr;
    if (result == kExitOK && (!frame || frame->FrameInit() != ZB_OK))
      result = Fail(kExitPacket, "packet %ld: the frame inside is malformed", i);
    if (result == kExitOK &&
        std::fprintf(out, "packet %ld: sn=%u length=%u type=%u codec=%u flags=0x%04x bytes=%u time=%llu\n", i,
                     packet->GetSN(), packet->GetLength(), frame->FrameGetType(), frame->FrameGetCodec(),
                     frame->FrameGetFlags(), frame->FrameGetLength(),
                     static_cast<unsigned long long>(frame->FrameGetTimeStamp())) < 0)
      result = Fail(kExitOutput, "cannot write the output");
    packet->Release();
    if (result != kExitOK) return result;
  }
  return std::fflush(out) == 0 ? kExitOK : Fail(kExitOutput, "cannot write the output");
}

int ReadBody(IZBNETHTTPSession* session, unsigned int timeoutMS, FILE* out) {
  IZBNETHTTPCommand* response = session->GetCommandRecv();
  bool terminal = ::isatty(STDERR_FILENO) == 1;
  unsigned long long total = response->IsChunked() ? 0 : response->GetContentLength();
  unsigned long long done = 0;
  Progress progress(terminal);
  CZBTimeout idle(timeoutMS);
  static char buffer[65536];

  // A multipart stream is copied as it arrives, part heads included, until
  // the server closes.
  if (response->GetBoundary()) {
    for (;;) {
      int r = session->HTTPPushRead(reinterpret_cast<unsigned char*>(buffer), sizeof buffer, timeoutMS);
      if (r == ZB_E_READ) break;  // the server closed: the body is complete
      if (r < 0) return Fail(kExitRead, "the connection broke (%d)", r);
      if (r == 0) {
        if (idle.Check()) return Fail(kExitRead, "no data for %u s", timeoutMS / 1000);
        continue;
      }
      idle.Update();
      if (int e = WriteOut(out, buffer, static_cast<size_t>(r))) return e;
      done += static_cast<unsigned long long>(r);
      progress.Update(done, 0);
    }
    return kExitOK;
  }

  // Chunks, the bytes of a known length, or every byte until the server
  // closes (the session then leaves state 11 for 1).
  CZBString chunk;
  while (session->GetState() == 11) {
    int r;
    if (response->IsChunked()) {
      chunk.Empty();
      r = session->HTTPRecvData(chunk, timeoutMS);
      if (r >= 0 && chunk.GetLength()) {
        if (int e = WriteOut(out, chunk.GetData(), chunk.GetLength())) return e;
        done += chunk.GetLength();
        idle.Update();
      }
    } else {
      int size = static_cast<int>(sizeof buffer);
      r = session->HTTPRecvData(buffer, size, timeoutMS);
      if (r > 0) {
        if (int e = WriteOut(out, buffer, static_cast<size_t>(r))) return e;
        done += static_cast<unsigned long long>(r);
        idle.Update();
      }
    }
    if (r < 0) return Fail(kExitRead, "the body broke off after %llu bytes (%d)", done, r);
    if (r == 0 && session->GetState() == 11 && idle.Check())
      return Fail(kExitRead, "no data for %u s after %llu bytes", timeoutMS / 1000, done);
    progress.Update(done, total);
  }
  return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int parsed = ParseOptions(argc, argv, options);
  if (parsed == 1) return kExitOK;
  if (parsed != 0) return parsed;
  if (options.verbose) ZBDBGEnableStderr(1);

  CZBUrl url;
  if (!url.Parse(options.url.c_str()) ||
      (std::strcmp(url.GetScheme(), "http") != 0 && std::strcmp(url.GetScheme(), "https") != 0))
    return Fail(kExitUsage, "not an http:// or https:// URL: %s", options.url.c_str());
  if (!options.cacert.empty()) {
    if (::access(options.cacert.c_str(), R_OK) != 0)
      return Fail(kExitUsage, "cannot read %s", options.cacert.c_str());
    DEDOVIzerSetSSLTrust(options.cacert.c_str(), nullptr);
  }

  SessionHold hold{IZBNETHTTPSession::CreateSession(0)};
  IZBNETHTTPSession* session = hold.session;
  if (!session || session->Open(url.GetUrl(), nullptr, nullptr) != ZB_OK)
    return Fail(kExitUsage, "cannot open %s", url.GetUrl());

  IZBNETHTTPCommand* request = session->GetCommandSend();
  request->Reset();
  request->SetMethod("GET");
  request->SetURI(url.GetPath());
  request->SetProtocol("HTTP/1.1");
  request->SetHost(url.GetHostPort());
  request->SetUserAgent("dedovizer-get");
  request->SetAccept("*/*");
  request->SetKeepAlive(false);

  int r = session->HTTPSendHead(options.timeoutMS);
  if (r < 0) return Fail(kExitConnect, "cannot connect to %s (%d)", url.GetHostPort(), r);
  if (session->GetState() != 9)
    return Fail(kExitConnect, "the request to %s did not go out", url.GetHostPort());
  r = session->HTTPRecvHead(options.timeoutMS);
  if (r == ZB_E_TIMEOUT)
    return Fail(kExitRead, "no answer from %s within %u s", url.GetHostPort(), options.timeoutMS / 1000);
  if (r < 0) return Fail(kExitRead, "no valid answer from %s (%d)", url.GetHostPort(), r);

  IZBNETHTTPCommand* response = session->GetCommandRecv();
  int status = response->GetStatus();

  FILE* out = stdout;
  if (!options.output.empty()) {
    out = std::fopen(options.output.c_str(), "wb");
    if (!out) return Fail(kExitOutput, "cannot create %s: %s", options.output.c_str(), std::strerror(errno));
  }
  int result;
  if (options.packets > 0) {
    result = status == 200 ? ReadPackets(session, options.packets, options.timeoutMS, out)
                           : Fail(kExitStatus, "HTTP %d %s", status,
                                  response->GetReason() ? response->GetReason() : "");
  } else {
    result = ReadBody(session, options.timeoutMS, out);
    if (result == kExitOK && std::fflush(out) != 0) result = Fail(kExitOutput, "cannot write the output");
    if (result == kExitOK && status >= 400)
      result = Fail(kExitStatus, "HTTP %d %s", status, response->GetReason() ? response->GetReason() : "");
  }
  if (out != stdout && std::fclose(out) != 0 && result == kExitOK)
    result = Fail(kExitOutput, "cannot write the output");
  return result;
}
