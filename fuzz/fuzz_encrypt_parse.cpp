// Parse (JSON key object) and Load (identity file) on arbitrary bytes. A key
// that either accepts must then carry a message both ways.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IZBNETEncrypt.h"
#include "REZevu/ZBError.h"

namespace {

void CheckRoundTrip(IZBNETEncrypt& ctx) {
  static const char kText[] = "a message that must come back";
  CZBString message;
  if (ctx.Encrypt(message, kText, sizeof(kText)) != ZB_OK) return;  // key bits the cipher refuses
  CZBString back;
  if (ctx.Decrypt(back, message.GetData(), static_cast<unsigned int>(message.GetLength())) != ZB_OK) abort();
  if (back.GetLength() != sizeof(kText) || std::memcmp(back.GetData(), kText, sizeof(kText)) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The identity file lives in memory; Load opens it by its /proc path.
  static int fd = memfd_create("identity", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) abort();

  IZBNETEncrypt parsed;
  if (parsed.Parse(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size)))
    CheckRoundTrip(parsed);

  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  IZBNETEncrypt loaded;
  if (loaded.Load(path.c_str())) {
    if (!loaded.IsValid()) abort();
    CheckRoundTrip(loaded);
  }
  return 0;
}
