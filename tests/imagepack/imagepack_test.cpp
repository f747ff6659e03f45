// imagepack's packs checked by a reader written here from the format alone: SHA-1
// trailer, XOR scrambling, and the backward directory walk to the offset-0 record.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "tests/support/RunProgram.h"
#include "tests/support/TestServer.h"
#include "platform/format/ImagePack.h"

namespace {

using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::RunResult;
using test_support::WriteBytes;
namespace fs = std::filesystem;

const std::string kImagepack = IMAGEPACK_PROGRAM;
const fs::path kImages = fs::path(RESOURCES_DIR) / "images";

// Returns the 20 raw bytes and not hexadecimal text, so the result can be compared with a pack's
// trailer directly or appended as one.
std::string Sha1(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

int32_t Int32At(const std::string& s, size_t pos) {
  uint32_t v = 0;
  // The integer is little-endian, so the loop starts at the highest byte: 36 00 00 00 gives 54 and
  // FF FF FF FF gives -1. The cast to uint8_t stops a byte of 80 or more from being sign-extended
  // over the others.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[pos + i]);
  return static_cast<int32_t>(v);
}

struct Walked {
  bool digestOk = false;
  std::string payload;
  std::vector<std::pair<int32_t, int32_t>> records;  // (id, offset), last stored first
};

// Reads a pack the way the launcher does.
Walked Walk(const std::string& pack) {
  // Needs at least 32 bytes, 20 for the trailer and 12 for one record; a shorter pack would make
  // the position arithmetic wrap.
  Walked w;
  const std::string trailer = pack.substr(pack.size() - 20);
  w.payload = pack.substr(0, pack.size() - 20);
  // The trailer is stored plain and serves as the key, repeated every 20 bytes. The digest covers
  // the unscrambled payload, so this has to happen before it is checked.
  for (size_t i = 0; i < w.payload.size(); ++i) w.payload[i] = static_cast<char>(w.payload[i] ^ trailer[i % 20]);
  w.digestOk = Sha1(w.payload) == trailer;
  // A record is 12 bytes with the identifier at 0 and the offset at 8. No count is stored: the
  // walk starts at the last record and stops at the one with offset 0, which belongs to the first
  // picture.
  for (size_t pos = w.payload.size() - 12;; pos -= 12) {
    w.records.emplace_back(Int32At(w.payload, pos), Int32At(w.payload, pos + 8));
    // pos is unsigned, so without the second test a directory lacking an offset of 0 would wrap it
    // around to a huge position.
    if (w.records.back().second == 0 || pos < 12) break;
  }
  return w;
}

class ImagepackTest : public ::testing::Test {
 protected:
  RunResult Pack(const std::vector<std::string>& specs) {
    // These tests are about the format: packs of a few pictures are fine here.
    std::vector<std::string> argv = {kImagepack, out.string(), "--partial"};
    argv.insert(argv.end(), specs.begin(), specs.end());
    return RunProgram(argv);
  }
  std::string Png(const char* name) { return ReadBytes(kImages / name); }
  std::string Spec(const char* id, const char* name) { return std::string(id) + "=" + (kImages / name).string(); }

  test_support::TempDir dir;
  // The initialiser uses dir, so dir has to be declared first.
  fs::path out = dir.Path() / "pack.bin";
};

TEST_F(ImagepackTest, PicturesBackToBackUnderTheDirectoryAndDigest) {
  // The identifiers include -1 and the largest 32-bit value, so a sign or width error in storing
  // them would show.
  RunResult r = Pack({Spec("-1", "background.png"), Spec("54", "start_normal.png"), Spec("2147483647", "start_hover.png")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string pack = ReadBytes(out);
  Walked w = Walk(pack);
  ASSERT_TRUE(w.digestOk);
  const std::string pictures = Png("background.png") + Png("start_normal.png") + Png("start_hover.png");
  // Three records of 12 bytes add 36 to the pictures, with no padding between them.
  EXPECT_EQ(w.payload.size(), pictures.size() + 3 * 12);
  EXPECT_EQ(w.payload.substr(0, pictures.size()), pictures);
  const int32_t second = static_cast<int32_t>(Png("background.png").size());
  const int32_t third = second + static_cast<int32_t>(Png("start_normal.png").size());
  // Each offset is the sum of the sizes before it, and the walk meets the records backwards, so
  // the first picture, at offset 0, comes last.
  EXPECT_EQ(w.records, (std::vector<std::pair<int32_t, int32_t>>{{INT32_MAX, third}, {54, second}, {-1, 0}}));
  // Stored bytes really are scrambled: the PNG signature does not show.
  EXPECT_NE(pack.substr(1, 3), "PNG");

  RunResult list = RunProgram({kImagepack, "--list", out.string()});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // Both numbers are right-aligned in 11 columns, just enough for the longest 32-bit value,
  // -2147483648.
  EXPECT_NE(list.out.find("         -1          0"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("849x645"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("158x1728"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(std::to_string(third)), std::string::npos) << list.out;
}

TEST_F(ImagepackTest, SinglePictureHasOneRecordAtOffsetZero) {
  ASSERT_EQ(Pack({Spec("7", "start_hover.png")}).exitCode, 0);
  Walked w = Walk(ReadBytes(out));
  ASSERT_TRUE(w.digestOk);
  // The last record is also the first here, so the walk has to stop after one step.
  EXPECT_EQ(w.records, (std::vector<std::pair<int32_t, int32_t>>{{7, 0}}));
}

TEST_F(ImagepackTest, AnyChangedByteIsCaughtByTheDigest) {
  ASSERT_EQ(Pack({Spec("50", "fullcheck_normal.png"), Spec("51", "fullcheck_hover.png")}).exitCode, 0);
  const std::string good = ReadBytes(out);
  // The positions are the first, a middle and the last byte of the payload, then the first and
  // last byte of the trailer. A changed trailer byte alters both the key and the expected digest.
  for (size_t pos : {size_t{0}, good.size() / 2, good.size() - 21, good.size() - 20, good.size() - 1}) {
    std::string bad = good;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    EXPECT_FALSE(Walk(bad).digestOk) << pos;
    WriteBytes(out, bad);
    RunResult list = RunProgram({kImagepack, "--list", out.string()});
    EXPECT_EQ(list.exitCode, 1) << pos;
    EXPECT_NE(list.err.find("digest"), std::string::npos) << list.err;
  }
}

TEST_F(ImagepackTest, RefusesWhatItCannotPack) {
  WriteBytes(dir.Path() / "text.png", "not a picture");
  // 2147483648 is one more than a signed 32-bit identifier can hold. Each case has a single thing
  // wrong, so the others cannot hide it.
  struct Case {
    const char* what;
    std::vector<std::string> specs;
  } cases[] = {
      {"not a PNG", {"1=" + (dir.Path() / "text.png").string()}},
      {"missing file", {"1=" + (dir.Path() / "none.png").string()}},
      {"identifier out of range", {Spec("2147483648", "start_hover.png")}},
      {"identifier not a number", {Spec("start", "start_hover.png")}},
      {"no identifier", {"=" + (kImages / "start_hover.png").string()}},
  };
  for (const Case& c : cases) {
    RunResult r = Pack(c.specs);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_FALSE(r.err.empty()) << c.what;
    // A refused pack must leave no output behind; as the cases share one path, a leftover would
    // also fail the cases after it.
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
  EXPECT_EQ(RunProgram({kImagepack, out.string()}).exitCode, 2);  // no pictures at all: a wrong argument
}

// Packs that pass the digest but whose directory is malformed are reported, never
// walked past the start of the payload.
TEST(ImagePackReadTest, MalformedDirectoriesAreReported) {
  // Does the reverse of Walk: the digest is taken from the plain payload first and is then used to
  // scramble it. The digest therefore matches, and only the directory can be at fault.
  auto seal = [](std::string payload) {
    const std::string digest = Sha1(payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ digest[i % 20]);
    return payload + digest;
  };
  // Bytes 4 to 7 of a record stay zero. Shifting the values as unsigned keeps the bytes of a
  // negative number right: -5 is stored as FB FF FF FF.
  auto record = [](int32_t id, int32_t offset) {
    std::string r(12, '\0');
    for (int i = 0; i < 4; ++i) {
      r[i] = static_cast<char>(static_cast<uint32_t>(id) >> (8 * i));
      r[8 + i] = static_cast<char>(static_cast<uint32_t>(offset) >> (8 * i));
    }
    return r;
  };
  // The first two cases are too small: 19 bytes hold no digest, and "short" leaves a payload of 5
  // where a record takes 12. With offsets 4 and 8 the walk runs through both records without
  // meeting its end mark. Offset 50 lies beyond the 10 bytes of pictures.
  struct Case {
    const char* what;
    std::string resource;
  } cases[] = {
      {"shorter than the digest", std::string(19, 'x')},
      {"no room for a record", seal("short")},
      {"no record with offset 0", seal(record(1, 4) + record(2, 8))},
      {"offset past the pictures", seal(std::string(10, 'p') + record(1, 0) + record(2, 50))},
      {"negative offset", seal(std::string(10, 'p') + record(1, 0) + record(2, -5))},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.resource.begin(), c.resource.end());
    EXPECT_FALSE(platform::imagepack::ListPack(bytes).ok()) << c.what;
  }
}

}  // namespace
