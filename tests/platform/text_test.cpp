// Integer conversion as the toolkit does it.
#include <gtest/gtest.h>

#include <array>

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
  for (const Case& c : cases) {
    Result<int64_t> value = StrToInt64(c.text);
    ASSERT_TRUE(value.ok()) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
}

TEST(StrToInt64Test, RejectsWithTheToolkitMessage) {
  for (const char* text : {"", "0x", "0x0x5", "0x 5", "0x-5", "0x5g", "12a", "0x10000000000000000",
                           "9223372036854775808", "-9223372036854775809", " ", "-"}) {
    Result<int64_t> value = StrToInt64(text);
    ASSERT_FALSE(value.ok()) << "accepted '" << text << "'";
    EXPECT_EQ(value.error().context, "'" + std::string(text) + "' is not a valid integer value");
  }
}


TEST(BoundedTextTest, EscapesWhatIsNotReadableAndCutsLongTexts) {
  struct Case {
    std::string text;
    size_t max;
    std::string shown;
  } cases[] = {
      {"plain text\nsecond line\t.", 100, "plain text\nsecond line\t."},
      {"Dür\\naïve.txt", 100, "Dür\\naïve.txt"},                   // valid UTF-8 stays
      {std::string("a\x80\xff\xc3z", 5), 100, "a\\x80\\xFF\\xC3z"},  // stray and cut sequences
      {std::string("\x1b[2J\r\x7f\0", 7), 100, "\\x1B[2J\\x0D\\x7F\\x00"},  // terminal controls
      {"abcdef", 4, "abcd..."},
      {"\xc3\xbc\xc3\xbc", 3, "\xc3\xbc..."},                      // never inside a character
      {std::string(19000, '\xab'), 16, "\\xAB\\xAB\\xAB\\xAB..."},  // a block of compressed bytes
  };
  for (const Case& c : cases) EXPECT_EQ(BoundedText(c.text, c.max), c.shown) << c.text.size();
}

// Sizes and speeds count decimal megabytes, rounded as printf rounds.
TEST(MegabytesTest, CountsDecimalMegabytesWithTheGivenPlaces) {
  struct Case {
    double bytes;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0"},          {999'999, 0, "1"},       {2'000'000, 0, "2"},
      {760'000, 1, "0.8"},  {1'500'000, 1, "1.5"},   {1'048'576, 1, "1.0"},
      {3'000'000'000, 0, "3000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Megabytes(c.bytes, c.decimals), c.text) << c.bytes;
}

// Hex text back to bytes: what LowerHex writes comes back, either case is read, and
// anything else (an odd digit count, a stray character, a sign) is refused.
TEST(ParseHexTest, ReadsWhatLowerHexWritesAndRefusesTheRest) {
  const std::string bytes("\x00\x7f\x80\xff\x12", 5);
  const std::string hex = LowerHex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_EQ(hex, "007f80ff12");
  EXPECT_EQ(ParseHex(hex), bytes);
  EXPECT_EQ(ParseHex("007F80FF12"), bytes);
  EXPECT_EQ(ParseHex(""), std::string());
  for (const char* bad : {"0", "0g", "+1", "-1", " 1", "0x"}) EXPECT_FALSE(ParseHex(bad).has_value()) << bad;

  std::array<uint8_t, 2> fixed{};
  EXPECT_TRUE(ParseHex("beEF", fixed));
  EXPECT_EQ(fixed, (std::array<uint8_t, 2>{0xbe, 0xef}));
  EXPECT_FALSE(ParseHex("beef00", fixed));  // more bytes than asked for
  EXPECT_FALSE(ParseHex("be", fixed));      // fewer
}

}  // namespace
}  // namespace platform
