// Test helper: waits for another thread's progress that offers nothing to
// block on (a counter, a session count, a descriptor count), up to a
// deadline. Any thread.
#pragma once

#include <functional>

// Calls done until it returns true or timeoutMs have passed; true when done
// returned true. It looks again every millisecond.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
