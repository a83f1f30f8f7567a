// dedovizer-get: fetches a URL over HTTP or HTTPS with the library's client
// session and writes the body to stdout or a file, or reads a packet stream
// and lists its packets. One thread; the exit code says what failed, and a
// failure is one line on stderr.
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
#include "REZevu/ZBError.h"
#include "REZevu/ZBHTTPAuthen.h"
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
  kExitRead = 4,     // timeout, --max-time, lost connection or malformed response
  kExitOutput = 5,   // the output file cannot be written
  kExitPacket = 6,   // not a packet stream, or a malformed packet in one
};

// Client session states this tool looks at.
const unsigned int kStateRecvHead = 9;   // request written, response head to come
const unsigned int kStateRecvBody = 11;  // response body being read

struct Options {
  std::string url;
  std::string output;
  std::string cacert;
  std::string user;  // --user: answer a 401 with this login
  std::string password;
  // -1 selects the plain body; --packets stores 1 or more, and main tests for > 0.
  long packets = -1;
  unsigned int timeoutMS = 10000;  // without progress
  unsigned int maxTimeMS = 0;      // the whole run; 0: no limit
  bool verbose = false;
  bool quiet = false;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: %s [options] URL\n"
               "Fetches an http:// or https:// URL and writes the body to stdout.\n"
               "\n"
               "Options (defaults in brackets):\n"
               "  -o, --output FILE  write the body to FILE [stdout]\n"
               "  --packets N        read N packets of a packet stream and print each packet's\n"
               "                     SN, length, frame type and codec, and its time from the first\n"
               "                     packet, then a summary on stderr, instead of the body; its\n"
               "                     rates come from the packets' time stamps\n"
               "  --cacert FILE      trust the CA certificates in FILE for HTTPS [the system store]\n"
               "  --user USER:PASSWORD  answer a server that asks for a login (HTTP 401) with\n"
               "                     this one, by Basic or Digest authentication as it asks; the\n"
               "                     login is sent only after the server asked [none]\n"
               "  --timeout SEC      give up after SEC seconds without progress [10]\n"
               "  --max-time SEC     give up after SEC seconds in all, fractions allowed (2.5)\n"
               "                     [no limit]\n"
               "  -q, --quiet        no progress or summary on stderr, only failures\n"
               "  -v, --verbose      copy the library's debug output to stderr\n"
               "  -h, --help         this text\n"
               "\n"
               "Progress and a summary with the rate go to stderr when the body goes to a file,\n"
               "or to a terminal on stderr while stdout is not one.\n"
               "\n"
               "Exit codes: 0 done, 1 usage or URL, 2 no connection, 3 HTTP status >= 400,\n"
               "4 timeout or broken response, 5 output not writable, 6 not a packet stream\n"
               "or a malformed packet.\n",
               kProgram);
}

// True while stderr ends in a progress line that has no newline yet: a
// message then starts on a line of its own.
bool g_progressOpen = false;

int Fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Fail(int code, const char* format, ...) {
  if (g_progressOpen) std::fputc('\n', stderr);
  g_progressOpen = false;
  std::fprintf(stderr, "%s: ", kProgram);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return code;
}

// Succeeds only when strtol consumes the whole text and the number lies in min..max; otherwise
// value is left untouched. A null or empty text fails too, so a missing argument needs no test by
// the caller. With 1..3600, "10" is stored as 10, "10s" fails at the s and "4000" fails the range.
bool ParseLong(const char* text, long min, long max, long& value) {
  if (!text || !*text) return false;
  // strtol reports overflow through errno and does not clear it on success, so an old error would
  // look like a new one.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  value = v;
  return true;
}

// Seconds with an optional fraction ("2.5") as milliseconds, at least 1.
bool ParseSeconds(const char* text, double max, unsigned int& ms) {
  if (!text || !*text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !(v * 1000 >= 1) || v > max) return false;
  ms = static_cast<unsigned int>(v * 1000 + 0.5);
  return true;
}

// What ParseOptions found: go on, the help was shown, or an exit code.
const int kParsed = -1;
// Both are negative to stay apart from the exit codes, which share the return value of
// ParseOptions.
const int kHelpShown = -2;

int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long n;
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return kHelpShown;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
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
    } else if (arg == "--max-time") {
      if (!ParseSeconds(value(), 86400, options.maxTimeMS))
        return Fail(kExitUsage, "--max-time needs 0.001..86400 seconds");
    } else if (arg == "--user") {
      const char* v = value();
      const char* colon = v ? std::strchr(v, ':') : nullptr;
      if (!colon || colon == v) return Fail(kExitUsage, "--user needs USER:PASSWORD");
      options.user.assign(v, static_cast<size_t>(colon - v));
      options.password = colon + 1;
    } else if (!arg.empty() && arg[0] == '-') {
      return Fail(kExitUsage, "unknown option %s (see --help)", arg.c_str());
    } else if (options.url.empty()) {
      options.url = arg;
    } else {
      return Fail(kExitUsage, "one URL only");
    }
  }
  if (options.url.empty()) return Fail(kExitUsage, "no URL given (see --help)");
  return kParsed;
}

// The session with the reference CreateSession gave.
struct SessionHold {
  IZBNETHTTPSession* session;
  ~SessionHold() { Reset(nullptr); }
  void Reset(IZBNETHTTPSession* next) {
    if (session) session->Release();
    session = next;
  }
};

// Why the connect failed, as one line: the library's reason (what it was
// doing and the system's or OpenSSL's words), with a hint where an option
// of this tool is the way out.
std::string ConnectFailure(int r, const CZBUrl& url, const std::string& cacert) {
  std::string text = ZBErrorReason();
  if (text.empty()) return std::string("cannot connect to ") + url.GetHostPort() + ": " + ZBErrorText(r);
  // A chain no trusted CA vouches for; a certificate for another name is
  // not helped by trusting it.
  if (cacert.empty() && text.find("certificate verify failed") != std::string::npos &&
      text.find("mismatch") == std::string::npos)
    text +=
        "; pass the CA certificate that signed it, or a self-signed certificate itself, with --cacert FILE";
  return text;
}

// The time left of --max-time, and the wait of one library call.
class Deadline {
 public:
  explicit Deadline(unsigned int ms) : m_ms(ms), m_start(CZBTime::GetTimeMS()) {}
  bool Passed() const { return m_ms != 0 && Elapsed() >= m_ms; }
  uint64_t Elapsed() const { return CZBTime::GetTimeMS() - m_start; }
  // timeout, cut to the time left (at least 1 ms while any is left).
  unsigned int Wait(unsigned int timeout) const {
    if (m_ms == 0) return timeout;
    uint64_t left = Passed() ? 0 : m_ms - Elapsed();
    if (left == 0) return 1;
    return left < timeout ? static_cast<unsigned int>(left) : timeout;
  }
  // The limit in seconds as given: "1", "2.5".
  std::string Seconds() const {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(m_ms) / 1000.0);
    return text;
  }

 private:
  unsigned int m_ms;
  uint64_t m_start;
};

// "12.3 KiB" and the like.
std::string Bytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return text;
}

// 0 ms counts as 1 to avoid dividing by zero. 2048 bytes in 500 ms make 4096 a second, shown as
// "4.0 KiB/s".
std::string Rate(unsigned long long bytes, uint64_t ms) {
  return Bytes(static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms ? ms : 1)) + "/s";
}

// Progress of a body on stderr: a line that refreshes itself on a terminal,
// and a summary with the rate once the body is complete. Shown when the body
// goes to a file (-o), or to a pipe while stderr is a terminal; never when
// the body itself is on the terminal.
class Progress {
 public:
  explicit Progress(const Options& options)
      : m_enabled(!options.quiet && (!options.output.empty() ||
                                     (::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) != 1))),
        m_live(m_enabled && ::isatty(STDERR_FILENO) == 1),
        m_target(options.output),
        m_start(CZBTime::GetTimeMS()) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Update(unsigned long long done, unsigned long long total) {
    if (!m_live) return;
    uint64_t now = CZBTime::GetTimeMS();
    if (now - m_start < 1000 || now - m_last < 200) return;
    m_last = now;
    std::string line = Bytes(static_cast<double>(done));
    if (total)
      line += " of " + Bytes(static_cast<double>(total)) + " (" + std::to_string(done * 100 / total) + "%)";
    std::fprintf(stderr, "\r%s  %s   ", line.c_str(), Rate(done, now - m_start).c_str());
    m_shown = true;
    g_progressOpen = true;
  }
  void Done(unsigned long long done) {
    if (!m_enabled) return;
    uint64_t ms = CZBTime::GetTimeMS() - m_start;
    std::fprintf(stderr, "%s%s: %s in %.2f s (%s)%s%s\n", m_shown ? "\r" : "", kProgram,
                 Bytes(static_cast<double>(done)).c_str(), static_cast<double>(ms) / 1000.0,
                 Rate(done, ms).c_str(), m_target.empty() ? "" : " to ", m_target.c_str());
    m_shown = false;
    g_progressOpen = false;
  }
  // Whatever follows starts on a line of its own.
  ~Progress() {
    if (g_progressOpen) std::fputc('\n', stderr);
    g_progressOpen = false;
  }

 private:
  // Has to stay declared before m_live, whose initializer reads it; members are initialized in
  // declaration order.
  bool m_enabled;
  bool m_live;
  std::string m_target;
  uint64_t m_start;
  uint64_t m_last = 0;
  bool m_shown = false;
};

// Returns 0 on success, so callers can pass any other result straight on as the exit code. Data
// may still sit in the stdio buffer after a success, which is why the flush and the close are
// checked later too.
int WriteOut(FILE* out, const void* data, size_t length) {
  if (length && std::fwrite(data, 1, length, out) != length)
    return Fail(kExitOutput, "cannot write the output");
  return kExitOK;
}

// Known types come back as literals; for others the number is written to other, and the result is
// then valid only as long as the caller's buffer.
const char* TypeName(unsigned int type, char* other, size_t size) {
  switch (type) {
    case ZB_FRAME_TYPE_P:
      return "P";
    case ZB_FRAME_TYPE_I:
      return "I";
    case ZB_FRAME_TYPE_PICTURE:
      return "picture";
    case ZB_FRAME_TYPE_VI:
      return "VI";
    case ZB_FRAME_TYPE_DISCARDABLE:
      return "discardable";
  }
  std::snprintf(other, size, "%u", type);
  return other;
}

// Works as TypeName does, with the same limit on the life of the result.
const char* CodecName(unsigned int codec, char* other, size_t size) {
  switch (codec) {
    case ZB_CODEC_NONE:
      return "none";
    case ZB_CODEC_H264:
      return "H264";
    case ZB_CODEC_H265:
      return "H265";
    case ZB_CODEC_MJPEG:
      return "MJPEG";
    case ZB_CODEC_G711A:
      return "G711A";
    case ZB_CODEC_G711U:
      return "G711U";
    case ZB_CODEC_AAC:
      return "AAC";
  }
  std::snprintf(other, size, "%u", codec);
  return other;
}

// Counts of a packet run, for the summary.
struct PacketStats {
  long frames = 0;
  long keys = 0;
  unsigned long long bytes = 0;
  uint64_t firstTime = 0;
  uint64_t lastTime = 0;
};

// Reads one packet; kExitOK with a complete one, else the failure (its
// line written).
int ReadPacket(IZBNETHTTPSession* session, IZBHTTPPacket* packet, long index, unsigned int timeoutMS,
               const Deadline& deadline, const PacketStats& stats) {
  IZBNETHTTPCommand* response = session->GetCommandRecv();
  const char* type = response->GetContentType() ? response->GetContentType() : "none";
  CZBTimeout idle(timeoutMS);
  while (!packet->IsCompleted()) {
    if (deadline.Passed())
      return Fail(kExitRead, "gave up after %s s (--max-time); %ld packets read", deadline.Seconds().c_str(),
                  stats.frames);
    int r = session->HTTPPushRead(packet, deadline.Wait(timeoutMS));
    unsigned int got = packet->GetUsed();
    if (r == ZB_E_BAD_DATA && index == 0)
      return Fail(kExitPacket,
                  "not a packet stream: the body does not start with a packet head (Content-Type: %s)", type);
    if (r == ZB_E_BAD_DATA || r == ZB_E_NO_BUFFER)
      return Fail(kExitPacket, "packet %ld: malformed head: %s", index, ZBErrorText(r));
    if (r == ZB_E_READ && index == 0 && got < HTTPPKT_HEAD_SIZE)
      return Fail(kExitPacket, "not a packet stream: the body ended after %u bytes (Content-Type: %s)", got,
                  type);
    if (r < 0 && r != ZB_E_TIMEOUT)
      return Fail(kExitRead, "packet %ld: the stream ended: %s", index, ZBErrorText(r));
    if (r > 0) {
      idle.Update();
    } else if (idle.Check()) {
      return Fail(kExitRead, "packet %ld: no data for %u s", index, timeoutMS / 1000);
    }
  }
  CPacket* frame = packet->GetPacket();
  if (!frame || frame->FrameInit() != ZB_OK)
    return Fail(kExitPacket, "packet %ld: the frame inside is malformed", index);
  return kExitOK;
}

int ReadPackets(IZBNETHTTPSession* session, const Options& options, const Deadline& deadline, FILE* out) {
  PacketStats stats;
  uint64_t start = CZBTime::GetTimeMS();
  for (long i = 0; i < options.packets; ++i) {
    IZBHTTPPacket* packet = new (std::nothrow) IZBHTTPPacket();
    if (!packet) return Fail(kExitRead, "out of memory");
    int result = ReadPacket(session, packet, i, options.timeoutMS, deadline, stats);
    if (result == kExitOK) {
      CPacket* frame = packet->GetPacket();
      if (i == 0) stats.firstTime = frame->FrameGetTimeStamp();
      stats.lastTime = frame->FrameGetTimeStamp();
      double offset =
          (static_cast<double>(frame->FrameGetTimeStamp()) - static_cast<double>(stats.firstTime)) / 1000.0;
      char t[16], c[16];
      if (std::fprintf(out, "packet %ld: sn=%u length=%u type=%s codec=%s flags=0x%04x bytes=%u time=%+.3f\n",
                       i, packet->GetSN(), packet->GetLength(), TypeName(frame->FrameGetType(), t, sizeof t),
                       CodecName(frame->FrameGetCodec(), c, sizeof c), frame->FrameGetFlags(),
                       frame->FrameGetLength(), offset) < 0)
        result = Fail(kExitOutput, "cannot write the output");
      ++stats.frames;
      if (frame->FrameIsKey()) ++stats.keys;
      stats.bytes += packet->GetLength();
    }
    packet->Release();
    if (result != kExitOK) return result;
  }
  if (std::fflush(out) != 0) return Fail(kExitOutput, "cannot write the output");
  if (!options.quiet) {
    uint64_t ms = CZBTime::GetTimeMS() - start;
    // The rates are the source's own: n packets span n - 1 intervals of
    // their time stamps (time stamps that do not advance leave the wall
    // clock, which also counts the wait for the first packet).
    double perSecond = static_cast<double>(stats.frames) * 1000.0 / static_cast<double>(ms ? ms : 1);
    if (stats.frames > 1 && stats.lastTime > stats.firstTime)
      perSecond = static_cast<double>(stats.frames - 1) * 1000.0 /
                  static_cast<double>(stats.lastTime - stats.firstTime);
    double bytesPerSecond = static_cast<double>(stats.bytes) / static_cast<double>(stats.frames) * perSecond;
    std::fprintf(stderr, "%s: %ld frames, %s in %.2f s (%s/s, %.1f frames/s), %ld key frames\n", kProgram,
                 stats.frames, Bytes(static_cast<double>(stats.bytes)).c_str(),
                 static_cast<double>(ms) / 1000.0, Bytes(bytesPerSecond).c_str(), perSecond, stats.keys);
  }
  return kExitOK;
}

int GaveUp(const Deadline& deadline, unsigned long long done) {
  return Fail(kExitRead, "gave up after %s s (--max-time) with %llu bytes", deadline.Seconds().c_str(), done);
}

// The body into out. summary: end with the progress summary (not before a
// failure that the status will report).
int ReadBody(IZBNETHTTPSession* session, const Options& options, const Deadline& deadline, FILE* out,
             bool summary) {
  IZBNETHTTPCommand* response = session->GetCommandRecv();
  // 0 stands for an unknown length, as Progress::Update takes it; a chunked body gives no total in
  // advance.
  unsigned long long total = response->IsChunked() ? 0 : response->GetContentLength();
  unsigned long long done = 0;
  Progress progress(options);
  const unsigned int idleMS = options.timeoutMS;
  CZBTimeout idle(idleMS);
  // Static keeps 64 KiB off the stack, which works because the tool has one thread and ReadBody
  // does not call itself.
  static char buffer[65536];

  // A multipart stream is copied as it arrives, part heads included, until
  // the server closes.
  if (response->GetBoundary()) {
    for (;;) {
      if (deadline.Passed()) return GaveUp(deadline, done);
      int r = session->HTTPPushRead(reinterpret_cast<unsigned char*>(buffer), sizeof buffer,
                                    deadline.Wait(idleMS));
      if (r == ZB_E_READ) break;  // the server closed: the body is complete
      if (r < 0 && r != ZB_E_TIMEOUT) return Fail(kExitRead, "the connection broke: %s", ZBErrorText(r));
      // Neither a timeout nor an empty read is an end here; only the idle limit or the deadline
      // turns silence into a failure.
      if (r <= 0) {
        if (idle.Check()) return Fail(kExitRead, "no data for %u s", idleMS / 1000);
        continue;
      }
      idle.Update();
      if (int e = WriteOut(out, buffer, static_cast<size_t>(r))) return e;
      done += static_cast<unsigned long long>(r);
      progress.Update(done, 0);
    }
    if (summary) progress.Done(done);
    return kExitOK;
  }

  // Chunks, the bytes of a known length, or every byte until the server
  // closes (the session then leaves state 11 for 1).
  CZBString chunk;
  // The session's state, not a byte count, says when the body is complete. If the session is not
  // in this state after the head, the loop is skipped and zero bytes count as a complete body.
  while (session->GetState() == kStateRecvBody) {
    if (deadline.Passed()) return GaveUp(deadline, done);
    int r;
    if (response->IsChunked()) {
      // Emptied before each call, so that the length found afterwards belongs to this call alone.
      chunk.Empty();
      r = session->HTTPRecvData(chunk, deadline.Wait(idleMS));
      // The length decides whether something arrived, since r may be 0 or more without any data to
      // write.
      if (r >= 0 && chunk.GetLength()) {
        if (int e = WriteOut(out, chunk.GetData(), chunk.GetLength())) return e;
        done += chunk.GetLength();
        idle.Update();
      }
    } else {
      int size = static_cast<int>(sizeof buffer);
      r = session->HTTPRecvData(buffer, size, deadline.Wait(idleMS));
      if (r > 0) {
        if (int e = WriteOut(out, buffer, static_cast<size_t>(r))) return e;
        done += static_cast<unsigned long long>(r);
        idle.Update();
      }
    }
    if (r < 0 && r != ZB_E_TIMEOUT)
      return Fail(kExitRead, "the body broke off after %llu bytes: %s", done, ZBErrorText(r));
    // The state is read again because the last call may have finished the body, and a complete
    // body must not be reported as a timeout.
    if (r <= 0 && session->GetState() == kStateRecvBody && idle.Check())
      return Fail(kExitRead, "no data for %u s after %llu bytes", idleMS / 1000, done);
    progress.Update(done, total);
  }
  // main passes false for a status of 400 or above, where its own failure line follows instead.
  if (summary) progress.Done(done);
  return kExitOK;
}

// Opens a session to url and sends the request (with an Authorization
// value when authorization is not empty); kExitOK once the response head is
// in, else the failure (its line written).
int Request(SessionHold& hold, const Options& options, CZBUrl& url, const std::string& authorization,
            const Deadline& deadline) {
  hold.Reset(IZBNETHTTPSession::CreateSession(0));
  IZBNETHTTPSession* session = hold.session;
  if (!session) return Fail(kExitUsage, "out of memory");
  int r = session->Open(url.GetUrl(), nullptr, nullptr);
  if (r != ZB_OK) return Fail(kExitUsage, "cannot open %s: %s", url.GetUrl(), ZBErrorText(r));

  IZBNETHTTPCommand* request = session->GetCommandSend();
  request->Reset();
  request->SetMethod("GET");
  request->SetURI(url.GetPath());
  request->SetProtocol("HTTP/1.1");
  request->SetHost(url.GetHostPort());
  request->SetUserAgent("dedovizer-get");
  request->SetAccept("*/*");
  request->SetKeepAlive(false);
  if (!authorization.empty()) request->SetAuthorization(authorization.c_str());

  r = session->HTTPSendHead(deadline.Wait(options.timeoutMS));
  if (r < 0 && deadline.Passed())
    return Fail(kExitConnect, "cannot connect to %s within %s s (--max-time)", url.GetHostPort(),
                deadline.Seconds().c_str());
  if (r < 0) return Fail(kExitConnect, "%s", ConnectFailure(r, url, options.cacert).c_str());
  if (session->GetState() != kStateRecvHead)
    return Fail(kExitConnect, "the request to %s did not go out", url.GetHostPort());
  r = session->HTTPRecvHead(deadline.Wait(options.timeoutMS));
  if (r == ZB_E_TIMEOUT && deadline.Passed())
    return Fail(kExitRead, "no answer from %s within %s s (--max-time)", url.GetHostPort(),
                deadline.Seconds().c_str());
  if (r == ZB_E_TIMEOUT)
    return Fail(kExitRead, "no answer from %s within %u s", url.GetHostPort(), options.timeoutMS / 1000);
  if (r < 0) return Fail(kExitRead, "no valid answer from %s: %s", url.GetHostPort(), ZBErrorText(r));
  return kExitOK;
}

// The challenges of a 401 answer, both WWW-Authenticate values as one list.
std::string Challenges(IZBNETHTTPCommand* response) {
  std::string text;
  for (int i = 0; i < 2; ++i) {
    const char* v = response->GetWWWAuthenticate(i);
    if (!v || !*v) continue;
    if (!text.empty()) text += ", ";
    text += v;
  }
  return text;
}

// The scheme a challenge list asks for, for messages.
const char* SchemeName(const std::string& challenges) {
  switch (CZBHTTPAuthen::ChallengeScheme(challenges.c_str())) {
    case CZBHTTPAuthen::kSchemeDigest:
      return "Digest";
    case CZBHTTPAuthen::kSchemeBasic:
      return "Basic";
    default:
      return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int parsed = ParseOptions(argc, argv, options);
  if (parsed == kHelpShown) return kExitOK;
  if (parsed != kParsed) return parsed;
  if (options.verbose) ZBDBGEnableStderr(1);
  Deadline deadline(options.maxTimeMS);

  CZBUrl url;
  if (!url.Parse(options.url.c_str()) ||
      (std::strcmp(url.GetScheme(), "http") != 0 && std::strcmp(url.GetScheme(), "https") != 0))
    return Fail(kExitUsage, "not an http:// or https:// URL: %s", options.url.c_str());
  if (!options.cacert.empty()) {
    if (::access(options.cacert.c_str(), R_OK) != 0)
      return Fail(kExitUsage, "cannot read %s: %s", options.cacert.c_str(), std::strerror(errno));
    DEDOVIzerSetSSLTrust(options.cacert.c_str(), nullptr);
  }

  SessionHold hold{nullptr};
  if (int e = Request(hold, options, url, std::string(), deadline)) return e;
  IZBNETHTTPCommand* response = hold.session->GetCommandRecv();
  int status = response->GetStatus();
  // A login is sent only when the server asks for one, and answered once.
  // note: what the status line's message adds about the login.
  std::string note;
  std::string challenges = status == 401 ? Challenges(response) : std::string();
  const char* scheme = status == 401 ? SchemeName(challenges) : nullptr;
  if (status == 401 && !options.user.empty()) {
    CZBHTTPAuthen login(options.user.c_str(), options.password.c_str());
    CZBString authorization;
    if (login.BuildAnswer(authorization, challenges.c_str(), "GET", url.GetPath())) {
      if (int e = Request(hold, options, url, std::string(authorization.GetData(), authorization.GetLength()),
                          deadline))
        return e;
      response = hold.session->GetCommandRecv();
      status = response->GetStatus();
      if (status == 401)
        note =
            std::string(": the server refused the ") + (scheme ? scheme : "") + " login of " + options.user;
    } else {
      note = std::string(": cannot log in: ") + ZBErrorReason();
    }
  } else if (scheme) {
    note = std::string(": the server asks for a ") + scheme + " login; give one with --user USER:PASSWORD";
  }
  IZBNETHTTPSession* session = hold.session;

  FILE* out = stdout;
  if (!options.output.empty()) {
    out = std::fopen(options.output.c_str(), "wb");
    if (!out) return Fail(kExitOutput, "cannot create %s: %s", options.output.c_str(), std::strerror(errno));
  }
  int result;
  if (options.packets > 0) {
    result = status == 200 ? ReadPackets(session, options, deadline, out)
                           : Fail(kExitStatus, "HTTP %d %s%s", status,
                                  response->GetReason() ? response->GetReason() : "", note.c_str());
  } else {
    result = ReadBody(session, options, deadline, out, status < 400);
    if (result == kExitOK && std::fflush(out) != 0) result = Fail(kExitOutput, "cannot write the output");
    if (result == kExitOK && status >= 400)
      result = Fail(kExitStatus, "HTTP %d %s%s", status, response->GetReason() ? response->GetReason() : "",
                    note.c_str());
  }
  if (out != stdout && std::fclose(out) != 0 && result == kExitOK)
    result = Fail(kExitOutput, "cannot write the output");
  return result;
}
