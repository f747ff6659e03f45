/*
 * Tests the image pack, a payload of PNG images followed by a directory of 12-byte records,
 * scrambled and closed by a 20-byte SHA-1 trailer. Packs are built in memory, either by
 * BuildPackPayload or by hand with PutRecord, then sealed and given to LoadBytes, after which
 * GetImage looks images up by identifier. LoadBytes checks the digest and walks the directory from
 * its end, but images are decoded on lookup, so a damaged directory under a correct digest loads
 * and fails only in GetImage. A failed load empties the pack, while a failed lookup leaves the
 * caller's image as it was.
 */
#include <gtest/gtest.h>

#include <climits>

#include "Support.h"
#include "controls/PngPack.h"
#include "platform/format/ImagePack.h"

namespace {

using controls::EPngError;
using platform::imagepack::PackImage;
using controls::TPngImage;
using controls::TPngPack;
using controls_test::PixelOf;
using controls_test::Rgba;
using controls_test::Solid;

// The image gets an alpha channel even for an opaque colour, which is why the tests expect partial
// transparency for alpha 255 too.
std::vector<uint8_t> SolidPng(int width, int height, QColor color) {
  return Solid(width, height, color, true).SaveToBytes();
}

std::vector<uint8_t> StandardResource() {
  const std::vector<PackImage> images = {
      {-1, 7, SolidPng(30, 20, QColor(10, 20, 30, 255))},
      {50, 0, SolidPng(12, 4, QColor(200, 0, 0, 128))},
      {54, 0, SolidPng(8, 8, QColor(0, 200, 0, 255))},
      {154, 0, SolidPng(9, 3, QColor(0, 0, 200, 0))},
  };
  return platform::imagepack::SealPack(*platform::imagepack::BuildPackPayload(images));
}

// Resource bytes whose payload is exactly the given bytes.
std::vector<uint8_t> Sealed(const std::vector<uint8_t>& payload) { return platform::imagepack::SealPack(payload); }

// Appends one directory record: identifier, a zero and the offset, each as four bytes with the low
// byte first. The casts to unsigned let negative values through as two's complement, so -5 is
// stored as FB FF FF FF.
void PutRecord(std::vector<uint8_t>& out, int32_t id, int32_t offset) {
  for (uint32_t v : {static_cast<uint32_t>(id), 0u, static_cast<uint32_t>(offset)}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

TEST(PngPack, FindsEveryImageByIdentifier) {
  TPngPack pack;
  ASSERT_TRUE(pack.LoadBytes(StandardResource()).ok());
  struct Case {
    int32_t id;
    int width, height;
    Rgba pixel;
  };
  // The last case has alpha 0 and still expects blue 200: the colour of fully transparent pixels
  // must survive encoding and decoding.
  for (const Case& c : {Case{-1, 30, 20, {10, 20, 30, 255}}, Case{50, 12, 4, {200, 0, 0, 128}},
                        Case{54, 8, 8, {0, 200, 0, 255}}, Case{154, 9, 3, {0, 0, 200, 0}}}) {
    SCOPED_TRACE(c.id);
    TPngImage image;
    pack.GetImage(c.id, image);
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
    // The far corner is right only if every row was decoded at the proper width.
    EXPECT_EQ(PixelOf(image, c.width - 1, c.height - 1), c.pixel);
    EXPECT_EQ(image.TransparencyMode(), controls::ptmPartial);
  }
}

TEST(PngPack, DirectoryIsReadLastRecordFirst) {
  TPngPack pack;
  ASSERT_TRUE(pack.LoadBytes(StandardResource()).ok());
  ASSERT_EQ(pack.entries().size(), 4u);
  EXPECT_EQ(pack.entries().front().id, 154);
  EXPECT_EQ(pack.entries().back().id, -1);
  EXPECT_EQ(pack.entries().back().aux, 7u);
  // The first stored image starts the payload, so its offset is 0, and that value ends the
  // backward walk.
  EXPECT_EQ(pack.entries().back().offset, 0);
}

TEST(PngPack, SingleImagePackHasOneRecord) {
  const std::vector<PackImage> images = {{-1, 0, SolidPng(3, 3, Qt::red)}};
  TPngPack pack;
  ASSERT_TRUE(pack.LoadBytes(platform::imagepack::SealPack(*platform::imagepack::BuildPackPayload(images))).ok());
  ASSERT_EQ(pack.entries().size(), 1u);
  TPngImage image;
  pack.GetImage(-1, image);
  EXPECT_EQ(image.Width(), 3);
}

TEST(PngPack, LaterStoredRecordWinsTie) {
  const std::vector<PackImage> images = {
      {1, 0, SolidPng(2, 2, Qt::red)},
      {5, 0, SolidPng(2, 2, Qt::green)},
      {5, 0, SolidPng(2, 2, Qt::blue)},
      {6, 0, SolidPng(2, 2, Qt::white)},
  };
  TPngPack pack;
  ASSERT_TRUE(pack.LoadBytes(platform::imagepack::SealPack(*platform::imagepack::BuildPackPayload(images))).ok());
  TPngImage image;
  pack.GetImage(5, image);
  // Green and blue share identifier 5; blue was stored later and is the one returned.
  EXPECT_EQ(PixelOf(image, 0, 0), (Rgba{0, 0, 255, 255}));
}

TEST(PngPack, MissingIdentifierRaisesAndKeepsCallersImage) {
  TPngPack pack;
  ASSERT_TRUE(pack.LoadBytes(StandardResource()).ok());
  TPngImage image = Solid(5, 6, Qt::yellow);
  // Identifiers are whole signed values: 0xFFFFFFFF as unsigned is not −1's neighbour.
  for (int32_t id : {0, 51, INT32_MIN, INT32_MAX, 255}) {
    SCOPED_TRACE(id);
    try {
      pack.GetImage(id, image);
      // Unlike FAIL, this does not leave the test, so the remaining identifiers are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "No such image! (identifier " + std::to_string(id) + ")");
    }
    EXPECT_EQ(image.Width(), 5);
    EXPECT_EQ(PixelOf(image, 0, 0), (Rgba{255, 255, 0, 255}));
  }
}

TEST(PngPack, NullIdentifierKeepsLoadedPack) {
  TPngPack pack;
  ASSERT_TRUE(pack.LoadBytes(StandardResource()).ok());
  // Without an identifier Load succeeds and changes nothing, in contrast to a failed load, which
  // drops the entries.
  ASSERT_TRUE(pack.Load(std::nullopt).ok());
  TPngImage image;
  pack.GetImage(54, image);
  EXPECT_EQ(image.Width(), 8);
}

TEST(PngPack, ReloadingGivesTheSameDirectory) {
  TPngPack pack;
  ASSERT_TRUE(pack.LoadBytes(StandardResource()).ok());
  const auto first = pack.entries();
  ASSERT_TRUE(pack.LoadBytes(StandardResource()).ok());
  // A second load replaces the directory: still 4 entries, not 8.
  ASSERT_EQ(pack.entries().size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(pack.entries()[i].id, first[i].id);
    EXPECT_EQ(pack.entries()[i].offset, first[i].offset);
  }
}

TEST(PngPack, ScramblesWithTheDigestAsKey) {
  // The stored payload is not the plain one: byte i is XORed with trailer byte i mod 20.
  const std::vector<uint8_t> payload = *platform::imagepack::BuildPackPayload(std::vector<PackImage>{{-1, 0, SolidPng(3, 3, Qt::red)}});
  const std::vector<uint8_t> sealed = Sealed(payload);
  ASSERT_EQ(sealed.size(), payload.size() + 20);
  const uint8_t* trailer = sealed.data() + payload.size();
  // The 20 trailer bytes repeat as the key, so payload byte 25 is combined with trailer byte 5.
  for (size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(sealed[i], payload[i] ^ trailer[i % 20]) << i;
  // SHA-1("") would be da39a3ee...; a real payload gives something else, so check one
  // well-known digest through an empty payload.
  const std::vector<uint8_t> empty = Sealed({});
  ASSERT_EQ(empty.size(), 20u);
  EXPECT_EQ(empty[0], 0xda);
  EXPECT_EQ(empty[1], 0x39);
  EXPECT_EQ(empty[19], 0x09);
}

TEST(PngPack, DamagedOrMissingPackFailsAndLeavesThePackEmpty) {
  const std::vector<uint8_t> good = StandardResource();
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // First byte, a byte inside an image, a directory byte, a trailer byte.
  for (size_t at : {size_t{0}, size_t{40}, good.size() - 25, good.size() - 1}) {
    // Each case flips one bit. Position size - 25 lies 5 bytes before the trailer, inside the last
    // 12-byte record; a flip in the trailer spoils both the expected digest and the key.
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x01;
    cases.push_back({"byte " + std::to_string(at) + " changed", bad});
  }
  cases.push_back({"shorter than its digest", std::vector<uint8_t>(19, 0)});
  for (const Case& c : cases) {
    TPngPack pack;
    // A good pack is loaded first so that the empty directory afterwards shows that the failure
    // removed its four entries.
    ASSERT_TRUE(pack.LoadBytes(good).ok());
    const platform::Status loaded = pack.LoadBytes(c.bytes);
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error().context, "the image pack is damaged") << c.what;
    EXPECT_TRUE(pack.entries().empty()) << c.what;
  }
  // The test program carries no resources: identifier 1 is missing.
  TPngPack pack;
  const platform::Status missing = pack.Load(1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().context, "the image pack (resource 1) is missing");
}

// Payloads that pass the digest check but whose directory is damaged: the walk stays
// inside the payload and lookups fail with an error instead of reading past it.
TEST(PngPack, MalformedDirectoriesStayInsideThePayload) {
  const std::vector<uint8_t> png = SolidPng(4, 4, Qt::red);

  // Nothing stops the walk at the two real records, so it goes on backwards and reads the image's
  // own bytes as records until fewer than 12 are left.
  std::vector<uint8_t> noZeroOffset(png);  // two records, neither with offset 0
  PutRecord(noZeroOffset, 1, 1);
  PutRecord(noZeroOffset, 2, 2);

  std::vector<uint8_t> offsetsOutside(png);
  // The record with offset 0 comes first, so the backward walk collects the four bad ones before
  // it ends here.
  PutRecord(offsetsOutside, 0, 0);
  PutRecord(offsetsOutside, 7, static_cast<int32_t>(png.size() + 100));
  PutRecord(offsetsOutside, 8, -5);
  PutRecord(offsetsOutside, 9, INT32_MAX);
  // Five records follow the image, so this offset is inside the payload but points at the third
  // record, where no PNG begins.
  PutRecord(offsetsOutside, 10, static_cast<int32_t>(png.size() + 24));  // into the directory

  // The PNG signature and header chunk take 33 bytes, so the cut falls 7 bytes into the next
  // chunk.
  std::vector<uint8_t> truncatedPng(png.begin(), png.begin() + 40);
  PutRecord(truncatedPng, 3, 0);

  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    size_t entries;
    // Identifiers that the directory does list but whose bytes are no readable image; they raise
    // EPngError and not the error for a missing image.
    std::vector<int32_t> undecodable;
  };
  const std::vector<Case> cases = {
      {"empty payload", {}, 0, {}},
      {"shorter than a record", {1, 2, 3, 4, 5}, 0, {}},
      {"exactly one record, offset not 0", {1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}, 1, {1}},
      // (P − 12) / 12 + 1 records fit before the walk reaches the payload's start.
      {"no record with offset 0", noZeroOffset, (noZeroOffset.size() - 12) / 12 + 1, {1, 2}},
      {"offsets outside", offsetsOutside, 5, {7, 8, 9, 10}},
      {"truncated image", truncatedPng, 1, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPngPack pack;
    // Sealing comes after the damage, so the digest matches and the load has to succeed.
    ASSERT_TRUE(pack.LoadBytes(Sealed(c.payload)).ok());
    EXPECT_EQ(pack.entries().size(), c.entries);
    for (int32_t id : c.undecodable) {
      TPngImage image = Solid(2, 2, Qt::yellow);
      EXPECT_THROW(pack.GetImage(id, image), EPngError) << id;
      EXPECT_EQ(image.Width(), 2);
    }
    TPngImage image;
    EXPECT_THROW(pack.GetImage(12345, image), platform::Exception);
  }
}

TEST(PngPack, OffsetsOutsideLeaveGoodImagesReadable) {
  std::vector<uint8_t> payload = SolidPng(4, 4, Qt::red);
  PutRecord(payload, 0, 0);
  // This bad record is met before the good one in the backward walk and must not end it.
  PutRecord(payload, 7, -1);
  TPngPack pack;
  ASSERT_TRUE(pack.LoadBytes(Sealed(payload)).ok());
  TPngImage image;
  pack.GetImage(0, image);
  EXPECT_EQ(PixelOf(image, 3, 3), (Rgba{255, 0, 0, 255}));
}

}  // namespace
