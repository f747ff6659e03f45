// Calendar time in UTC.
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {
namespace {

// Checks the conversion of seconds since 1970 to UTC fields by comparing them as text. tm counts
// years from 1900 and months from 0, so tm_year 100 with tm_mon 1 prints as 2000-02.
std::string Text(const std::tm& t) {
  char text[96];  // room for any int fields
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return text;
}

TEST(UtcCalendarTimeTest, BreaksDownSecondsSince1970) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},     // a leap day
      {2147483648, "2038-01-19 03:14:08"},    // past 32 bits
      {4102444799, "2099-12-31 23:59:59"},
  };
  for (const Case& c : cases) {
    const std::optional<std::tm> parts = UtcCalendarTime(c.seconds);
    ASSERT_TRUE(parts.has_value()) << c.seconds;
    EXPECT_EQ(Text(*parts), c.text) << c.seconds;
  }
}

TEST(UtcCalendarTimeTest, ATimeBeyondEveryCalendarIsNothing) {
  // About 292 billion years, far more than an int tm_year can hold, so the result must be empty,
  // not a wrapped year.
  EXPECT_FALSE(UtcCalendarTime(INT64_MAX).has_value());
}

}  // namespace
}  // namespace platform
