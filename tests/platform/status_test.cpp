// Errors as values: TRY hands a failure up unchanged and a success's value on, with the
// error type of the layer that uses it.
#include "platform/Status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

Result<int> Parse(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return Error{"not a number: " + text, 0};
  }
  return std::stoi(text);
}

Status Check(int value, std::vector<std::string>& steps) {
  steps.push_back("check " + std::to_string(value));
  if (value > 100) return Error{"too large", 34};
  return {};
}

// Each step runs only after the one before it succeeded.
Result<int> Sum(const std::string& a, const std::string& b, std::vector<std::string>& steps) {
  const int first = TRY(Parse(a));
  TRY(Check(first, steps));
  const int second = TRY(Parse(b));
  TRY(Check(second, steps));
  return first + second;
}

TEST(TryTest, ReturnsTheFirstFailureAndStopsThere) {
  struct Case {
    std::string a, b;
    bool ok;
    int sum;
    std::string context;
    int errnum;
    std::vector<std::string> steps;
  } cases[] = {
      {"2", "40", true, 42, "", 0, {"check 2", "check 40"}},
      {"x", "40", false, 0, "not a number: x", 0, {}},
      {"200", "40", false, 0, "too large", 34, {"check 200"}},
      {"2", "", false, 0, "not a number: ", 0, {"check 2"}},
      {"2", "101", false, 0, "too large", 34, {"check 2", "check 101"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> steps;
    Result<int> sum = Sum(c.a, c.b, steps);
    ASSERT_EQ(sum.ok(), c.ok) << c.a << "+" << c.b;
    if (c.ok) {
      EXPECT_EQ(*sum, c.sum);
    } else {
      EXPECT_EQ(sum.error().context, c.context);
      EXPECT_EQ(sum.error().errnum, c.errnum);
    }
    EXPECT_EQ(steps, c.steps) << c.a << "+" << c.b;
  }
}

// A layer's own error type travels the same way; a value that cannot be copied is moved.
struct Refusal {
  std::string reason;
};

Result<std::unique_ptr<int>, Refusal> Make(int value) {
  if (value < 0) return Refusal{"negative"};
  return std::make_unique<int>(value);
}

Result<int, Refusal> Doubled(int value) {
  std::unique_ptr<int> made = TRY(Make(value));
  return *made * 2;
}

TEST(TryTest, CarriesALayersOwnErrorTypeAndMovesTheValue) {
  Result<int, Refusal> good = Doubled(21);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  Result<int, Refusal> bad = Doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().reason, "negative");
}

TEST(ErrorTest, MessageAddsTheSystemTextOnlyForAnErrno) {
  EXPECT_EQ((Error{"cannot open x", 0}.Message()), "cannot open x");
  EXPECT_EQ((Error{"cannot open x", 2}.Message()), "cannot open x: No such file or directory");
}

}  // namespace
}  // namespace platform
