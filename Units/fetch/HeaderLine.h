// Reading HTTP reply header lines as libcurl hands them over, one at a time.
#pragma once

#include <cctype>
#include <string_view>

namespace units {

// Whether `line` begins with `prefix`, ASCII letter case aside: header names and the
// status line's "HTTP/" are case-insensitive, and header values are not UTF-8 text.
inline bool StartsWithIgnoreCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace units
