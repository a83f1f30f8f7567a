// Process memory helpers. Any thread may call them.
#pragma once

#include "REZevu/ZBDefine.h"

// Hands memory the allocator holds free back to the system, after many
// connections or buffers have gone at once. Cheap when there is nothing to
// give back; a no-op where the platform has no such call.
REZEVU_API void ZBMemoryRelease();
