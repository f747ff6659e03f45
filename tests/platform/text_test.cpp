// Integer conversion as the toolkit does it.
#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "platform/Text.h"

namespace platform {
namespace {

TEST(StrToInt64Test, ReadsDecimalAndHexadecimal) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"  -17", -17},
      {"+5", 5},
      {"0x5F5E1000", 1600000000},
      {"0X10", 16},
      {"$ff", 255},
      {"0x00000000000000001", 1},  // leading zeros are not significant
      {"0xFFFFFFFFFFFFFFFF", -1},  // all 64 bits
      {"0x8000000000000000", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToInt64(c.text), c.value) << c.text;
}

TEST(StrToInt64Test, RejectsWithTheToolkitMessage) {
  for (const char* text : {"", "0x", "0x0x5", "0x 5", "0x-5", "0x5g", "12a", "0x10000000000000000",
                           "9223372036854775808", "-9223372036854775809", " ", "-"}) {
    try {
      StrToInt64(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace platform
