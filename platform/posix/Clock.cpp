/*
 * Splits seconds since 1970 into UTC calendar fields; a count that time_t cannot hold gives
 * nullopt.
 */
#include <ctime>

#include "platform/Clock.h"

namespace platform {

std::optional<std::tm> UtcCalendarTime(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (static_cast<int64_t>(time) != seconds || ::gmtime_r(&time, &parts) == nullptr) return std::nullopt;
  return parts;
}

}  // namespace platform
