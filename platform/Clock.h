// The high-resolution counter: a monotonic clock read in counts, with a fixed number of
// counts per second; and calendar time in UTC.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace platform {

int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();

// The UTC calendar date and time `seconds` after 1970-01-01 00:00:00 UTC (gmtime_r; on
// Windows gmtime_s, which takes no time before 1970 and none past the year 3000):
// nothing for a time that the system cannot break down.
std::optional<std::tm> UtcCalendarTime(int64_t seconds);

}  // namespace platform
