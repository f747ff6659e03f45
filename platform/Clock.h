// The high-resolution counter: a monotonic clock read in counts, with a fixed number of
// counts per second.
#pragma once

#include <cstdint>

namespace platform {

int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();

}  // namespace platform
