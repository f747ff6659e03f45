// The size bound on its own: a file may decode to exactly its listed size and not one
// byte more, however its bytes are cut; a continued file's count goes on from its kept
// bytes, which must fit too; without a listed size nothing is bounded.
#include "Units/fetch/SizeBound.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The index of the first piece refused; the number of pieces when none is.
size_t FirstRefused(units::SizeBound& bound, const std::vector<size_t>& pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!bound.Take(pieces[i])) return i;
  }
  return pieces.size();
}

TEST(SizeBound, AFileMayDecodeToExactlyItsListedSize) {
  struct Case {
    const char* name;
    int64_t listed;
    std::vector<size_t> pieces;
    size_t firstRefused;
  } cases[] = {
      {"exactly the size", 1000, {400, 600}, 2},
      {"one byte more", 1000, {400, 600, 1}, 2},
      {"past it within a piece", 1000, {999, 2, 0}, 1},
      {"empty pieces of an empty file", 0, {0, 0}, 2},
      {"a byte of a file listed empty", 0, {0, 1}, 1},
      {"no listed size", -1, {1u << 30, 1u << 30, 1u << 30}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units::SizeBound bound(c.listed);
    EXPECT_EQ(FirstRefused(bound, c.pieces), c.firstRefused);
  }
}

TEST(SizeBound, ContinuedFileCountsItsKeptBytes) {
  units::SizeBound bound(1000);
  ASSERT_TRUE(bound.GoOnFrom(900));
  EXPECT_EQ(bound.Taken(), 900);
  EXPECT_TRUE(bound.Take(100));
  EXPECT_FALSE(bound.Take(1));

  units::SizeBound exact(1000);
  EXPECT_TRUE(exact.GoOnFrom(1000));
  units::SizeBound past(1000);
  EXPECT_FALSE(past.GoOnFrom(1001));
  EXPECT_EQ(past.Taken(), 0);
  units::SizeBound unbounded(-1);
  EXPECT_TRUE(unbounded.GoOnFrom(int64_t{1} << 40));
}

}  // namespace
