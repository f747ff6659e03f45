/*
 * Checks the exact text of the progress line against a table of byte counts, elapsed seconds and
 * prefixes, then the duration text on its own.
 */
#include "platform/ConsoleProgress.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleProgress, LineShowsBarMegabytesRateAndTimeLeft) {
  struct Case {
    // Second row: 45.1 MB in 4 s is 11.275 MB/s, shown as 11.3; the remaining 104.9 MB need 9.3 s,
    // rounded up to 10.
    uint64_t done, total;
    double seconds;
    const char* prefix;
    const char* expected;
  } cases[] = {
      {0, 150'000'000, 0.0, "", "[--------------------]  0.0 of 150.0 MB"},
      {45'100'000, 150'000'000, 4.0, "", "[######--------------]  45.1 of 150.0 MB  11.3 MB/s  10 s left"},
      {150'000'000, 150'000'000, 10.0, "", "[####################]  150.0 of 150.0 MB  15.0 MB/s  0 s left"},
      {1'000'000, 3'000'000'000, 2.0, "3/46 files", "3/46 files  [--------------------]  1.0 of 3000.0 MB  0.5 MB/s  1 h 39 min left"},
      {60'000'000, 100'000'000, 0.2, "", "[############--------]  60.0 of 100.0 MB"},  // too early for a rate
      {5, 0, 1.0, "", "[####################]  0.0 of 0.0 MB  0.0 MB/s  0 s left"},      // a total that grew
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::FormatProgress(c.done, c.total, c.seconds, c.prefix), c.expected);
  }
  EXPECT_EQ(platform::FormatDuration(125), "2 min 5 s");
  // A started second counts as a whole one.
  EXPECT_EQ(platform::FormatDuration(0.2), "1 s");
}

}  // namespace
