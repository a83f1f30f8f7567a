// Smallest host of the base library: prints a debug line through REZevu.
#include <cstdio>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBString.h"
#include "REZevu/ZBTime.h"

int main() {
  ZBDBGEnableStderr(1);
  CZBString s;
  char now[32];
  s.Append("REZevu is up at %s\n", CZBTime::Now().ToString(now, sizeof now));
  ZBDBGOutput(s.GetData(), static_cast<int>(s.GetLength()), 1);
  return 0;
}
