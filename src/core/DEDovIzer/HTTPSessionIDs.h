// Process-wide session id counters. Any thread may call them.
#pragma once

#include "DEDovIzerDefine.h"

// Ids of server sessions: 1, 2, 3, ... for every session any listener of any
// server creates (also for one whose accept step then fails).
int HTTPNextServerSessionID();
// Ids of client sessions: 0, 1, 2, ...
int HTTPNextClientSessionID();
