// Digests saved in the midst of their input and taken up again: restored and fed the
// rest, they end as a one-pass digest of the whole input; states no digest can be in are
// refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/digest/Md5.h"
#include "platform/digest/Sha256.h"
#include "tests/support/Bytes.h"

namespace platform {
namespace {

template <class Digest>
auto OnePass(const std::string& bytes) {
  Digest digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.Final();
}

// Saved after `k` bytes, restored (the original is gone by then), then fed the rest in
// pieces that do not line up with the 64-byte blocks.
template <class Digest>
void ExpectSavedAndRestoredEqualsOnePass(const std::string& bytes, size_t k) {
  SCOPED_TRACE("saved after " + std::to_string(k) + " bytes");
  auto state = [&] {
    Digest first;
    first.Update(bytes.data(), k);
    return first.Save();
  }();
  std::optional<Digest> restored = Digest::Restore(state);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->BytesTaken(), k);
  EXPECT_EQ(restored->Save(), state) << "a restored digest saves the state it came from";
  for (size_t at = k; at < bytes.size();) {
    const size_t piece = std::min<size_t>(bytes.size() - at, 1 + (at * 31) % 1000);
    restored->Update(bytes.data() + at, piece);
    at += piece;
  }
  EXPECT_EQ(restored->Peek(), OnePass<Digest>(bytes));
  EXPECT_EQ(restored->Final(), OnePass<Digest>(bytes));
}

template <class Digest>
class DigestState : public testing::Test {};
using Digests = testing::Types<Md5, Sha256>;
TYPED_TEST_SUITE(DigestState, Digests);

TYPED_TEST(DigestState, SavedAfterAnyCountAndRestoredEqualsOnePass) {
  const std::string bytes = test_support::NoiseBytes(300'000, 21);
  for (size_t k : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{127}, size_t{299'937}, bytes.size()}) {
    ExpectSavedAndRestoredEqualsOnePass<TypeParam>(bytes, k);
  }
}

TYPED_TEST(DigestState, StatesOfOtherBytesGiveOtherDigests) {
  // The partial block is part of the state: a state saved after 65 bytes that differ
  // only in the 65th ends elsewhere.
  std::string bytes = test_support::NoiseBytes(65, 3);
  TypeParam a;
  a.Update(bytes.data(), bytes.size());
  bytes[64] ^= 1;
  TypeParam b;
  b.Update(bytes.data(), bytes.size());
  ASSERT_NE(a.Save(), b.Save());
  EXPECT_NE(TypeParam::Restore(a.Save())->Final(), TypeParam::Restore(b.Save())->Final());
}

TYPED_TEST(DigestState, StatesNoDigestCanBeInAreRefused) {
  const std::string bytes = test_support::NoiseBytes(1000, 5);  // 15 blocks and 40 bytes
  TypeParam digest;
  digest.Update(bytes.data(), bytes.size());
  const auto good = digest.Save();
  ASSERT_TRUE(TypeParam::Restore(good).has_value());
  const size_t countAt = good.size() - 64 - 8;
  const size_t blockAt = good.size() - 64;
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"a byte after the partial block's end", blockAt + 40, 1},
      {"the block's last byte", blockAt + 63, 0x80},
      {"a count of 2^61 bytes or more", countAt + 7, 0x20},
      {"a count with its top bit set", countAt + 7, 0x80},
  };
  for (const Case& c : cases) {
    auto bad = good;
    bad[c.at] |= c.value;
    EXPECT_FALSE(TypeParam::Restore(bad).has_value()) << c.name;
  }
  // A count that leaves the partial block shorter makes its later bytes stray.
  ASSERT_NE(bytes[999], 0);
  auto shorter = good;
  shorter[countAt] = static_cast<uint8_t>(shorter[countAt] - 1);
  EXPECT_FALSE(TypeParam::Restore(shorter).has_value()) << "count one less than the partial block holds";
  // The largest count MD5 and SHA-256 can take is restored.
  auto largest = TypeParam().Save();
  largest[countAt + 7] = 0x1f;
  for (int i = 0; i < 7; ++i) largest[countAt + i] = 0xff;
  largest[countAt] = 0xc0;  // a whole number of blocks
  EXPECT_TRUE(TypeParam::Restore(largest).has_value());
}

}  // namespace
}  // namespace platform
