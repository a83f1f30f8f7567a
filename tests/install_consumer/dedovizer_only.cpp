// A host that calls libdedovizer functions only: linked with --as-needed it
// records no dependency on librezevu, so the library must find that itself.
#include <cstdio>

#include "VEDIRBandwidth.h"
#include "ZBNETLOG.h"

int main() {
  if (DEDOVIzerOpen(1) != 0) return 1;
  const bool allowed = VEDIRSendCheck(0);
  DEDOVIzerClose();
  void* log = nullptr;
  if (ZBNETLOGCreate(&log, "http://127.0.0.1:1/getlog") != 0) return 1;
  ZBNETLOGDelete(log);
  std::printf("dedovizer only %s\n", allowed ? "allowed" : "held");
  return allowed ? 0 : 1;
}
