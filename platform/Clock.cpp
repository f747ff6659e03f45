/*
 * Provides a monotonic tick count in nanoseconds, with the matching constant rate of 1,000,000,000
 * ticks per second.
 */
#include "platform/Clock.h"

#include <chrono>

namespace platform {

int64_t QueryPerformanceCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t QueryPerformanceFrequency() { return 1'000'000'000; }

}  // namespace platform
