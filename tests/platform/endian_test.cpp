// Little-endian loads and stores: byte order on the wire and round trips at odd offsets.
#include "platform/Endian.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(EndianTest, StoresLowByteFirst) {
  unsigned char bytes[9] = {};
  // Starting at index 1 also leaves bytes[0] as a guard: it must still be zero after the store.
  StoreLE64(bytes + 1, 0x0102030405060708ull);  // an unaligned address
  const unsigned char expected[] = {0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);

  // The narrower stores overwrite the start of the 64-bit value, so the old bytes there (8 and 5)
  // cannot pass for the new ones.
  StoreLE32(bytes + 1, 0xA1B2C3D4u);
  EXPECT_EQ(bytes[1], 0xD4);
  EXPECT_EQ(bytes[4], 0xA1);
  StoreLE16(bytes + 1, 0xBEEF);
  EXPECT_EQ(bytes[1], 0xEF);
  EXPECT_EQ(bytes[2], 0xBE);
}

TEST(EndianTest, RoundTripsExtremeValues) {
  // Offset 3 plus eight bytes fills the buffer to its end.
  unsigned char bytes[11];
  for (uint64_t value : {0ull, 1ull, 0x80ull, 0xFFFFFFFFull, 0x8000000000000000ull, ~0ull}) {
    StoreLE64(bytes + 3, value);
    EXPECT_EQ(LoadLE64(bytes + 3), value);
    StoreLE32(bytes + 3, static_cast<uint32_t>(value));
    // The casts keep the low bits: 0x8000000000000000 becomes 0 here, while ~0 stays all ones at
    // each width.
    EXPECT_EQ(LoadLE32(bytes + 3), static_cast<uint32_t>(value));
    StoreLE16(bytes + 3, static_cast<uint16_t>(value));
    EXPECT_EQ(LoadLE16(bytes + 3), static_cast<uint16_t>(value));
  }
}

TEST(EndianTest, AppendsToAByteVector) {
  // The byte already present must stay in front of the appended ones.
  std::vector<uint8_t> out{0xEE};
  AppendLE16(out, 0xBEEF);
  AppendLE32(out, 0x80000001u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xEE, 0xEF, 0xBE, 0x01, 0x00, 0x00, 0x80}));
}

TEST(EndianTest, AppendsToAString) {
  std::string out = "X";
  AppendLE32(out, 0x04030201u);
  AppendLE64(out, 0xF0E0D0C0B0A09080ull);
  // One character, then four and eight bytes: the loads below start at offsets 1 and 5.
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(out.substr(0, 5), std::string("X\x01\x02\x03\x04"));
  EXPECT_EQ(LoadLE32(out.data() + 1), 0x04030201u);
  EXPECT_EQ(LoadLE64(out.data() + 5), 0xF0E0D0C0B0A09080ull);
}

}  // namespace
}  // namespace platform
