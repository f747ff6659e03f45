// The generic path services.
#include <gtest/gtest.h>

#include "platform/Paths.h"

namespace platform {
namespace {

// The separator or colon itself stays in the result, and a bare file name gives an empty string
// rather than ".".
TEST(ExtractFilePathTest, KeepsUpToTheLastSeparatorOrColon) {
  EXPECT_EQ(ExtractFilePath("system\\game.bin"), "system\\");
  EXPECT_EQ(ExtractFilePath("a\\b\\c.exe"), "a\\b\\");
  EXPECT_EQ(ExtractFilePath("game.bin"), "");
  EXPECT_EQ(ExtractFilePath("C:game.bin"), "C:");
}

}  // namespace
}  // namespace platform
