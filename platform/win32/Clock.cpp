#include <ctime>

#include "platform/Clock.h"

namespace platform {

std::optional<std::tm> UtcCalendarTime(int64_t seconds) {
  const __time64_t time = seconds;
  std::tm parts{};
  if (::_gmtime64_s(&parts, &time) != 0) return std::nullopt;
  return parts;
}

}  // namespace platform
