// Thread names for Windows tools (debuggers, Process Explorer, crash dumps).
// Internal to the base library; any thread names itself.
#pragma once

namespace zbwin {

// Gives the calling thread name (UTF-8, whole) as its description, where
// the system has SetThreadDescription (Windows 10 1607 and later); nothing
// elsewhere.
void NameCurrentThread(const char* name);

}  // namespace zbwin
