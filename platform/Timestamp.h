// A time stamp as the update list and data.dat hold it: the 8-byte bit pattern of the
// list's hexadecimal integer. Every comparison reads the pattern as an IEEE-754 binary64
// number, so NaN patterns compare false with everything and negative patterns sort below
// every positive one.
#pragma once

#include <bit>
#include <cstdint>

namespace platform {

struct Timestamp {
  uint64_t bits = 0;
  double AsDouble() const { return std::bit_cast<double>(bits); }
  static Timestamp FromDouble(double d) { return {std::bit_cast<uint64_t>(d)}; }
};

}  // namespace platform
