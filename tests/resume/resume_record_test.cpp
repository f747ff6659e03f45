// The resume record: what it keeps, that anything damaged reads as no record, and the
// names of a pair.
#include "Units/resume/ResumeRecord.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Units/bzip2/Crc.h"
#include "platform/Endian.h"
#include "platform/Text.h"

#include "tests/support/TestServer.h"
#include "tests/support/UpdateFixture.h"

namespace units {
namespace {

// The values are picked for the damage cases below, which search the encoded text for them: the
// path starts with `m`, written as `path 6d`, and the MD5 starts with 1, 2, written as `md5 0102`.
File Entry() {
  File entry;
  entry.path = "maps\\world ä.pak";
  entry.hash = platform::Md5Digest{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The optional needs a value before its last byte can be set in place.
  entry.sha256 = platform::Sha256Digest{};
  (*entry.sha256)[31] = 0x7f;
  // 12,000,000 bytes are 96,000,000 bits, so `next-bit 96000000` in the damage cases is the first
  // bit offset past the file.
  entry.size = 12'000'000;
  return entry;
}

// Built once and shared, since marks and the resume point must be taken over the same bytes. The
// length leaves a half-full 64-byte block: 31,500,000 = 492,187 * 64 + 32.
const std::string& SampleBytes() {
  static const std::string bytes = test_support::NoiseBytes(31'500'000, 2);
  return bytes;
}

// The SHA-256 state after the sample's first `count` bytes.
platform::Sha256State MarkAfter(size_t count) {
  // Hashes from the start on each call, so the cost grows with `count`. A count of 0 gives the
  // state of a digest that has taken in nothing.
  platform::Sha256 sha256;
  sha256.Update(SampleBytes().data(), count);
  return sha256.Save();
}

// A record with two marks, at 10,000,000 and 20,000,064 bytes.
ResumeRecord Sample() {
  // The point is computed once because it digests the whole sample. Callers get a record of their
  // own, so a test may change its marks or states without touching the next one's.
  static const ResumePoint point = [] {
    ResumePoint p = test_support::ResumePointAfter(SampleBytes(), 8'000'003, 0xdeadbeef, 9);
    p.sha256Marks = {MarkAfter(10'000'000), MarkAfter(20'000'064)};
    return p;
  }();
  return ResumeRecord::For(Entry(), point);
}

TEST(ResumeRecord, ReadsBackWhatWasWritten) {
  // Variant 0 is the full record, 1 has no listed SHA-256 and 2 has no marks. Both absences are
  // valid and must come back as absences; variant 1 leaves the digest state within the point
  // alone.
  for (int variant = 0; variant < 3; ++variant) {
    ResumeRecord record = Sample();
    if (variant == 1) record.sha256.reset();
    if (variant == 2) record.point.sha256Marks.clear();
    std::optional<ResumeRecord> read = DecodeResumeRecord(EncodeResumeRecord(record));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->listPath, record.listPath);
    EXPECT_EQ(read->md5, record.md5);
    EXPECT_EQ(read->sha256, record.sha256);
    EXPECT_EQ(read->size, record.size);
    EXPECT_EQ(read->point, record.point);
  }
}

TEST(ResumeRecord, DescribesOnlyTheEntryAsListed) {
  const ResumeRecord record = Sample();
  EXPECT_TRUE(record.Describes(Entry()));
  // Each change starts from a fresh entry, so exactly one field differs and that field alone must
  // cause the refusal.
  File changed = Entry();
  changed.hash[0] ^= 1;
  EXPECT_FALSE(record.Describes(changed));
  changed = Entry();
  changed.size += 1;
  EXPECT_FALSE(record.Describes(changed));
  changed = Entry();
  // A list that no longer gives a SHA-256 is a different listing, even though path, MD5 and size
  // still agree.
  changed.sha256.reset();
  EXPECT_FALSE(record.Describes(changed));
  changed = Entry();
  // Only the case of one letter differs: paths are compared exactly.
  changed.path = "maps\\World ä.pak";
  EXPECT_FALSE(record.Describes(changed));
}

// The record text with its marks line replaced.
std::string WithMarksText(const std::string& text, const std::string& marks) {
  // 14 is the length of the searched text with its leading line end, which ties the match to the
  // start of a line. The text must have a marks line, because the result of `find` is used
  // unchecked.
  const size_t begin = text.find("\nsha256-marks ") + 14;
  const size_t end = text.find('\n', begin);
  return text.substr(0, begin) + marks + text.substr(end);
}
std::string WithMarks(const std::string& text, const std::vector<platform::Sha256State>& marks) {
  std::string hex;
  // The space goes before each mark but the first, so the line never ends in one. The case that
  // needs a trailing space therefore calls `WithMarksText` itself.
  for (const platform::Sha256State& mark : marks) hex += (hex.empty() ? "" : " ") + platform::LowerHex(mark);
  return WithMarksText(text, hex);
}

// Every damage reads as "no record", so the fetch starts over.
TEST(ResumeRecord, DamagedTextIsNoRecord) {
  const std::string good = EncodeResumeRecord(Sample());
  auto replaced = [&](std::string_view from, std::string_view to) {
    // Changes the first match only. If `from` is not in the text, `replace` throws, so a changed
    // record format cannot turn a case into an unchanged record unnoticed.
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Changes below the check line, with the check line written anew, reach the field checks.
  auto rechecked = [&](std::string text) {
    // The check line is the last one, hence the search from the end. The sum covers all text
    // before it, including the line end just ahead.
    text.erase(text.rfind("check "));
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", ~bzip2::CrcUpdate(~0u, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return text + "check " + crc + "\n";
  };
  // Were the rewritten check line wrong, all the rechecked cases would be refused for that alone
  // and would prove nothing about the fields.
  ASSERT_TRUE(DecodeResumeRecord(rechecked(good)).has_value()) << "the test's own check line is wrong";
  // Cases without `rechecked` stop at the check line or the outer form; the others carry a right
  // sum and must fail on a field. The first-version case can use offsets from `good` because the
  // version swap keeps the length. Writing 31500064 adds one whole block, so the partial block
  // would still hold 32 bytes and only the count gives it away.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut", good.substr(0, good.size() / 2)},
      {"no final line end", good.substr(0, good.size() - 1)},
      {"one byte changed", replaced("written 31500000", "written 31500001")},
      {"check changed", replaced("check ", "check 0")},
      {"too long", good + std::string(kResumeRecordLimit, ' ')},
      {"other version", rechecked(replaced("resume 3", "resume 4"))},
      // What the first version wrote: no digest states.
      {"first version",
       rechecked(replaced("resume 3", "resume 1").erase(good.find("\nmd5-state "), good.find("\ncheck ") - good.find("\nmd5-state ")))},
      // The version before knew no marks.
      {"marks in the version before", rechecked(replaced("resume 3", "resume 2"))},
      // The digests must stand at exactly the written bytes.
      {"states count other bytes", rechecked(replaced("written 31500000", "written 31500064"))},
      {"state of the wrong length", rechecked(replaced("md5-state ", "md5-state 00"))},
      {"state missing",
       rechecked(std::string(good).erase(good.find("\nsha256-state "), good.find("\nsha256-marks ") - good.find("\nsha256-state ")))},
      {"marks missing",
       rechecked(std::string(good).erase(good.find("\nsha256-marks "), good.find("\ncheck ") - good.find("\nsha256-marks ")))},
      {"marks out of order", rechecked(WithMarks(good, {MarkAfter(20'000'064), MarkAfter(10'000'000)}))},
      {"the same mark twice", rechecked(WithMarks(good, {MarkAfter(10'000'000), MarkAfter(10'000'000)}))},
      {"mark at the written bytes", rechecked(WithMarks(good, {MarkAfter(31'500'000)}))},
      {"mark of nothing", rechecked(WithMarks(good, {MarkAfter(0)}))},
      {"too many marks", rechecked(WithMarks(good, std::vector<platform::Sha256State>(kMaxSha256Marks + 1, MarkAfter(64))))},
      {"mark of the wrong length", rechecked(replaced("sha256-marks ", "sha256-marks 00"))},
      {"marks end in a space", rechecked(WithMarksText(good, platform::LowerHex(MarkAfter(10'000'000)) + " "))},
      {"no marks, written empty", rechecked(WithMarksText(good, ""))},
      {"field missing", rechecked(replaced("level 9\n", ""))},
      {"field twice", rechecked(replaced("level 9\n", "level 9\nlevel 9\n"))},
      {"unknown field", rechecked(replaced("level 9\n", "colour 9\n"))},
      {"level out of range", rechecked(replaced("level 9", "level 0"))},
      {"offset past the file", rechecked(replaced("next-bit 8000003", "next-bit 96000000"))},
      {"offset in the header", rechecked(replaced("next-bit 8000003", "next-bit 31"))},
      {"negative count", rechecked(replaced("written 31500000", "written -1"))},
      {"not a number", rechecked(replaced("written 31500000", "written 3x"))},
      {"short digest", rechecked(replaced("md5 0102", "md5 02"))},
      {"odd path", rechecked(replaced("path 6d", "path 6"))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeResumeRecord(c.text).has_value()) << c.name;
  }
}

// A record of the version before, which had no marks, is read with none.
TEST(ResumeRecord, TheVersionBeforeIsReadWithoutMarks) {
  std::string text = EncodeResumeRecord(Sample());
  // Erasing up to the line end before `check ` leaves that line end to close the line above.
  text.erase(text.find("\nsha256-marks "), text.find("\ncheck ") - text.find("\nsha256-marks "));
  text.replace(text.find("resume 3"), 8, "resume 2");
  // The check line is renewed last, since its sum covers the version and the lines removed above.
  text.erase(text.rfind("check "));
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", ~bzip2::CrcUpdate(~0u, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::optional<ResumeRecord> read = DecodeResumeRecord(text + "check " + crc + "\n");
  ASSERT_TRUE(read.has_value());
  // Apart from the marks, the older record must yield the same point.
  ResumePoint expected = Sample().point;
  expected.sha256Marks.clear();
  EXPECT_EQ(read->point, expected);
}

// Marks spread over the file and stay within what a record holds.
TEST(ResumeRecord, MarksStaySpreadAndBounded) {
  std::vector<platform::Sha256State> marks;
  platform::Sha256State state{};
  uint64_t last = 0;
  // A checkpoint every 900,000 bytes over 3 GB.
  for (uint64_t count = 900'000; count < 3'000'000'000; count += 900'000) {
    // The byte count follows the 32 bytes of chaining words. The rest stays zero, so these states
    // differ by their count alone.
    platform::StoreLE64(state.data() + 32, count);
    AddSha256Mark(marks, state);
    ASSERT_LE(marks.size(), kMaxSha256Marks);
    last = count;
  }
  // Thinning must not go too far either: at least half the allowed marks remain after 3,333
  // checkpoints.
  ASSERT_GE(marks.size(), kMaxSha256Marks / 2);
  uint64_t before = 0;
  for (const platform::Sha256State& mark : marks) {
    const uint64_t count = platform::LoadLE64(mark.data() + 32);
    // Strictly rising, and the first mark lies above 0.
    EXPECT_GT(count, before);
    // No gap wider than about a quarter of the file.
    EXPECT_LT(count - before, last / 4);
    before = count;
  }
  // The stretch after the last mark is bounded too; the loop sees only the gaps before marks.
  EXPECT_LT(last - before, last / 4);
}

// Digest states no digest can be in are refused even with a right check line.
TEST(ResumeRecord, StatesThatCannotBeRestoredAreNoRecord) {
  // 31,500,000 bytes leave 32 in the partial block; the state's block starts after the
  // chaining words and the count.
  ResumeRecord strayMd5 = Sample();
  // Offset 40 in the block lies past the 32 bytes in use. MD5 has 16 bytes of chaining words,
  // SHA-256 has 32, hence the different start below.
  strayMd5.point.md5State[16 + 8 + 40] = 1;
  EXPECT_FALSE(DecodeResumeRecord(EncodeResumeRecord(strayMd5)).has_value());
  ResumeRecord straySha256 = Sample();
  straySha256.point.sha256State[32 + 8 + 40] = 1;
  EXPECT_FALSE(DecodeResumeRecord(EncodeResumeRecord(straySha256)).has_value());
}

TEST(ResumeRecord, PairNamesAreOnesNoEntryCanTakeAndFitAnyTarget) {
  const std::filesystem::path folder = "/games/x/maps";
  // 255 bytes is the usual limit for a file name, so a pair name made by adding to the target's
  // name would not fit.
  const ResumePaths paths = ResumePaths::For(folder / std::string(255, 'n'));
  EXPECT_EQ(paths.data.parent_path(), folder);
  EXPECT_EQ(paths.record.parent_path(), folder);
  for (const auto& name : {paths.data.filename().string(), paths.record.filename().string()}) {
    // Listed paths use the backslash as separator, so no entry's own file name can contain one.
    EXPECT_NE(name.find('\\'), std::string::npos) << name;
    EXPECT_LT(name.size(), 64u) << name;
    // Either name of a pair leads to the same key, the name of its data file.
    EXPECT_EQ(ResumePairKey(name), paths.data.filename().string()) << name;
  }
  EXPECT_NE(ResumePaths::For(folder / "a.pak").data, ResumePaths::For(folder / "b.pak").data);
  // The right length, but not hex digits; the next name has good digits under another prefix.
  EXPECT_FALSE(ResumePairKey(".resume\\nothex0000000000.data"));
  EXPECT_FALSE(ResumePairKey(".updating\\0123456789abcdef"));
  EXPECT_FALSE(ResumePairKey("world.pak"));
}

TEST(ResumeRecord, SavedRecordNeedsItsDataAndReadsBack) {
  test_support::TempDir dir;
  const ResumePaths paths = ResumePaths::For(dir.Path() / "world.pak");
  // This must run before the data file is written. The refused save must leave no record behind
  // either.
  EXPECT_FALSE(SaveResumeRecord(paths, Sample()).ok());  // no staged bytes to flush
  EXPECT_FALSE(std::filesystem::exists(paths.record));
  // These few bytes are far short of the 31,500,000 the record claims: neither saving nor reading
  // back compares the data's length with it.
  dir.Write(paths.data.filename(), "staged bytes");
  ASSERT_TRUE(SaveResumeRecord(paths, Sample()).ok());
  std::optional<ResumeRecord> read = ReadResumeRecord(paths.record);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->point, Sample().point);
  RemoveResumePair(paths);
  EXPECT_FALSE(std::filesystem::exists(paths.record));
  EXPECT_FALSE(std::filesystem::exists(paths.data));
  // A record file that does not exist reads as no record, just like a damaged one.
  EXPECT_FALSE(ReadResumeRecord(paths.record).has_value());
}

}  // namespace
}  // namespace units
