// The resource archive appended to an executable: lookups, damaged archives, and the
// rewrite of a program file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/format/Resources.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using test_support::ReadBytes;
using test_support::WriteBytes;

// Builds programs with a resource archive at their end, in memory or in a temporary folder, and
// checks what comes back from them. Sample supplies the resources, BuildResourceArchive turns them
// into bytes, and ProgramWithArchive puts these behind some program bytes. ResourceArchive then
// reads the result as Valid, Absent or Damaged, and lookups are expected to succeed only in the
// first state. The damage tests patch single fields, counting positions back from the trailer at
// the end of the file. The rewrite tests go through real files and also compare the program bytes,
// the mode and the folder's contents.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One entry has no data, so a lookup has to tell an empty resource from a missing one. Identifier
// 1 exists as RcData but not as StringTable or Design, which the failing lookups below rely on.
std::vector<Resource> Sample() {
  return {
      {ResourceType::RcData, uint16_t{1}, Bytes("pack bytes")},
      {ResourceType::RcData, "CALADEA", Bytes("font bytes")},
      {ResourceType::StringTable, uint16_t{0}, Bytes("CALADEA|Caladea")},
      {ResourceType::StringTable, uint16_t{64837}, Bytes("system\\Brindlemoor.exe")},
      {ResourceType::RcData, uint16_t{64832}, {}},
      {ResourceType::Design, "TMAINFORM", Bytes("design")},
  };
}

// The archive follows the last program byte without padding, so a position in the file is
// program.size() plus the offset within the archive.
std::vector<uint8_t> ProgramWithArchive(std::string_view program, const std::vector<Resource>& resources) {
  std::vector<uint8_t> file = Bytes(program);
  std::vector<uint8_t> archive = BuildResourceArchive(resources);
  file.insert(file.end(), archive.begin(), archive.end());
  return file;
}

TEST(ResourceArchiveTest, FindsEveryResourceByTypeAndName) {
  // The literal is split because a hex escape takes in as many hex digits as follow: unsplit, the
  // E of ELF would become part of the escape.
  const std::string program = "\x7F" "ELF program bytes";
  ResourceArchive archive = ResourceArchive::FromBytes(ProgramWithArchive(program, Sample()));
  ASSERT_EQ(archive.GetState(), ResourceArchive::State::Valid) << archive.Problem();
  EXPECT_EQ(archive.ProgramSize(), program.size());
  ASSERT_EQ(archive.Entries().size(), Sample().size());
  for (const Resource& r : Sample()) {
    auto data = archive.Load(r.type, r.name);
    ASSERT_TRUE(data) << r.name.ToString();
    EXPECT_EQ(*data, r.data) << r.name.ToString();
  }
  // Names compare without regard to case; types and identifier/name kinds never mix.
  EXPECT_EQ(archive.Load(ResourceType::RcData, "caladea"), Bytes("font bytes"));
  EXPECT_EQ(archive.Load(ResourceType::Design, "TMainForm"), Bytes("design"));
  EXPECT_FALSE(archive.Load(ResourceType::StringTable, uint16_t{1}));
  EXPECT_FALSE(archive.Load(ResourceType::RcData, "1"));
  EXPECT_FALSE(archive.Load(ResourceType::Design, uint16_t{1}));
  // A stored name that is merely the beginning of the requested one is no match.
  EXPECT_FALSE(archive.Load(ResourceType::RcData, "CALADEAX"));
}

TEST(ResourceArchiveTest, FileWithoutArchiveHasNoResources) {
  // Two contents are shorter than the 32-byte trailer, the third is long enough but does not end
  // in one. Neither is an error: the whole file counts as program.
  for (std::string content : {std::string(), std::string("short"), std::string(100, 'x')}) {
    ResourceArchive archive = ResourceArchive::FromBytes(Bytes(content));
    EXPECT_EQ(archive.GetState(), ResourceArchive::State::Absent);
    EXPECT_EQ(archive.ProgramSize(), content.size());
    EXPECT_TRUE(archive.Entries().empty());
    EXPECT_FALSE(archive.Load(ResourceType::RcData, uint16_t{1}));
  }
  // The test program itself carries no archive: its own resources are "not found".
  EXPECT_NE(ModuleResources().GetState(), ResourceArchive::State::Valid);
  EXPECT_FALSE(LoadModuleResource(ResourceType::RcData, uint16_t{64832}));
  EXPECT_FALSE(LoadModuleString(0));
}

// Field positions within the 32-byte trailer.
constexpr size_t kVersionField = 8, kCountField = 12, kDirectoryField = 16, kSizeField = 24;

// Writes the low width bytes of value, least significant first: 0x10000 with width 4 becomes 00 00
// 01 00. Nothing checks the range, so pos + width must not exceed the file's size.
void Set(std::vector<uint8_t>& file, size_t pos, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) file[pos + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(ResourceArchiveTest, DamagedArchiveHoldsNothing) {
  const std::string program = "program";
  const std::vector<uint8_t> good = ProgramWithArchive(program, Sample());
  const size_t trailer = good.size() - ResourceTrailerSize;
  uint64_t directory_offset = 0;
  std::memcpy(&directory_offset, good.data() + trailer + kDirectoryField, 8);
  // The directory offset counts from the start of the archive, so the 7 program bytes are added.
  // The cases below patch this record's name length at +2, its identifier at +4, and its data's
  // offset and size at +8 and +16.
  const size_t first_record = program.size() + directory_offset;

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"unknown version", [&](auto& f) { Set(f, trailer + kVersionField, 2, 4); }},
      {"archive larger than the file", [&](auto& f) { Set(f, trailer + kSizeField, f.size() + 1, 8); }},
      {"archive smaller than its trailer", [&](auto& f) { Set(f, trailer + kSizeField, 31, 8); }},
      {"directory past the trailer", [&](auto& f) { Set(f, trailer + kDirectoryField, UINT64_MAX - 3, 8); }},
      {"more records than fit", [&](auto& f) { Set(f, trailer + kCountField, 0xFFFFFFFF, 4); }},
      {"fewer records than the directory holds", [&](auto& f) { Set(f, trailer + kCountField, 1, 4); }},
      {"resource data past the directory", [&](auto& f) { Set(f, first_record + 16, 1000, 8); }},
      {"offset and size overflow", [&](auto& f) {
         // The 64-bit sum of 2 and UINT64_MAX wraps to 1, so comparing only the sum with the
         // directory's position would accept this record.
         Set(f, first_record + 8, 2, 8);
         Set(f, first_record + 16, UINT64_MAX, 8);
       }},
      {"identifier above 65535", [&](auto& f) { Set(f, first_record + 4, 0x10000, 4); }},
      {"name runs past the directory", [&](auto& f) { Set(f, first_record + 2, 255, 2); }},
      {"first bytes of the archive cut off", [&](auto& f) { f.erase(f.begin(), f.begin() + program.size() + 1); }},
  };
  // Each case damages a fresh copy, so the outcome comes from that one change alone.
  for (const Case& c : cases) {
    std::vector<uint8_t> file = good;
    c.damage(file);
    ResourceArchive archive = ResourceArchive::FromBytes(file);
    EXPECT_EQ(archive.GetState(), ResourceArchive::State::Damaged) << c.what;
    EXPECT_FALSE(archive.Problem().empty()) << c.what;
    EXPECT_TRUE(archive.Entries().empty()) << c.what;
    // The undamaged file holds this resource, so finding nothing shows that one bad field discards
    // the whole archive and not just its own record.
    EXPECT_FALSE(archive.Load(ResourceType::RcData, uint16_t{1})) << c.what;
  }
}

TEST(ResourceArchiveTest, FirstOfTwoEqualNamesWinsAndSetResourceReplacesIt) {
  std::vector<Resource> resources = {
      {ResourceType::RcData, "Font", Bytes("first")},
      {ResourceType::RcData, "FONT", Bytes("second")},
  };
  // The archive stands here without a program in front. Building it keeps both entries, and the
  // lookup takes the earlier one.
  EXPECT_EQ(ResourceArchive::FromBytes(BuildResourceArchive(resources)).Load(ResourceType::RcData, "font"),
            Bytes("first"));
  // Matches "Font" at index 0 regardless of case and leaves "FONT" alone. The next call has
  // another type, so it appends, giving three entries.
  SetResource(resources, {ResourceType::RcData, "font", Bytes("new")});
  SetResource(resources, {ResourceType::StringTable, "font", Bytes("other type")});
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[0].data, Bytes("new"));
  EXPECT_EQ(resources[1].data, Bytes("second"));
}

TEST(ResourceArchiveTest, RewriteReplacesTheArchiveAndKeepsProgramAndMode) {
  test_support::TempDir dir;
  const auto path = dir.Path() / "launcher";
  const std::string program(70000, 'p');  // more than one copy block
  WriteBytes(path, program);
#ifndef _WIN32
  // 0751 is unlikely to be the mode of a newly created file, so finding it after the rewrites
  // shows that it was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0751), 0);
#endif

  ASSERT_TRUE(RewriteResources(path, Sample()).ok());
  {
    // An archive read from a file keeps it open: on Windows no rename replaces it then.
    ResourceArchive first = ResourceArchive::FromFile(path);
    ASSERT_EQ(first.GetState(), ResourceArchive::State::Valid) << first.Problem();
    EXPECT_EQ(first.ProgramSize(), program.size());
    EXPECT_EQ(first.Load(ResourceType::RcData, "caladea"), Bytes("font bytes"));
  }

  // A second rewrite replaces the archive rather than stacking another one.
  ASSERT_TRUE(RewriteResources(path, {{ResourceType::RcData, uint16_t{1}, Bytes("only")}}).ok());
  ResourceArchive second = ResourceArchive::FromFile(path);
  // Had the first archive been taken for program bytes, this size would have grown by that
  // archive's length.
  EXPECT_EQ(second.ProgramSize(), program.size());
  ASSERT_EQ(second.Entries().size(), 1u);
  EXPECT_EQ(second.Load(ResourceType::RcData, uint16_t{1}), Bytes("only"));
  EXPECT_EQ(ReadBytes(path).substr(0, program.size()), program);

#ifndef _WIN32
  // Windows keeps no mode bits.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
#endif
  // The folder held nothing but the launcher, so another name here would be a leftover of the
  // rewrite.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename(), "launcher") << "left behind: " << entry.path();
  }

#ifndef _WIN32
  // Through a link, the linked file is rewritten and the link stays a link (links on
  // Windows need a privilege that players' accounts lack).
  const auto link = dir.Path() / "link";
  std::filesystem::create_symlink(path, link);
  ASSERT_TRUE(RewriteResources(link, {{ResourceType::RcData, uint16_t{2}, Bytes("via link")}}).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Reads through the real path, not the link, to show that the target itself changed.
  EXPECT_EQ(ResourceArchive::FromFile(path).Load(ResourceType::RcData, uint16_t{2}), Bytes("via link"));
#endif
}

TEST(ResourceArchiveTest, RewriteRefusesDamagedOrMissingFilesAndChangesNothing) {
  test_support::TempDir dir;
  const auto path = dir.Path() / "launcher";
  std::vector<uint8_t> file = ProgramWithArchive("program", Sample());
  // Changes the lowest byte of the version field, so the trailer is still recognised but its
  // version is unknown.
  file[file.size() - ResourceTrailerSize + kVersionField] = 9;
  const std::string damaged(file.begin(), file.end());
  WriteBytes(path, damaged);
  EXPECT_FALSE(RewriteResources(path, Sample()).ok());
  // The refusal must come before anything is written: the file stays the same byte for byte, with
  // no second archive behind the damaged one.
  EXPECT_EQ(ReadBytes(path), damaged);

  EXPECT_FALSE(RewriteResources(dir.Path() / "missing", Sample()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing"));
  EXPECT_FALSE(RewriteResources(dir.Path(), Sample()).ok());  // a folder
}

}  // namespace
}  // namespace platform
