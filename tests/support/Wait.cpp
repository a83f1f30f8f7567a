/*
 * Polls a condition against a steady-clock deadline, checking it before the clock, so even a zero
 * timeout tests once.
 */
#include "Wait.h"

#include <chrono>
#include <thread>

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
