// The program image readers (ELF and PE32+) on real programs built for both systems and
// on damaged copies of them, the resources-expected mark, and the resource archive of a
// Windows program that was signed after it was stamped.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Endian.h"
#include "platform/format/ProgramImage.h"
#include "platform/format/ProgramMark.h"
#include "platform/format/Resources.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using test_support::ReadBytes;
using test_support::WriteBytes;

std::vector<uint8_t> AsBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A Windows program from the build: cross-built on Linux, which needs MinGW-w64
// (scripts/windows/setup).
std::string PeProbe(const char* path) {
  if (std::string(path).empty()) return {};
  return path;
}

#define REQUIRE_PE_PROBES()                                                                       \
  if (PeProbe(PE_MARK_PROBE).empty()) GTEST_SKIP() << "no MinGW-w64 cross compiler: scripts/windows/setup"

struct RealImage {
  const char* name;
  const char* path;
  ProgramImage::Format format;
  bool marked;
};

TEST(ProgramImageTest, RealProgramsCarryTheMarkWhenBuiltWithIt) {
  REQUIRE_PE_PROBES();
  std::vector<RealImage> images = {
      {"PE with mark", PE_MARK_PROBE, ProgramImage::Format::Pe32Plus, true},
      {"PE without mark", PE_PLAIN_PROBE, ProgramImage::Format::Pe32Plus, false},
      {"stripped ELF with mark", ELF_MARKED_SAMPLE, ProgramImage::Format::Elf64, true},
  };
#ifndef _WIN32
  images.push_back({"ELF with mark", ELF_MARK_PROBE, ProgramImage::Format::Elf64, true});
  images.push_back({"ELF without mark", ELF_PLAIN_PROBE, ProgramImage::Format::Elf64, false});
#endif
  for (const RealImage& real : images) {
    SCOPED_TRACE(real.name);
    const std::string bytes = ReadBytes(real.path);
    ASSERT_FALSE(bytes.empty()) << real.path;
    const std::optional<ProgramImage> image = ReadProgramImage(AsBytes(bytes));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->format, real.format);
    // Every program has code; a reader that lost its place in the table finds none.
    EXPECT_NE(std::find(image->sectionNames.begin(), image->sectionNames.end(), ".text"), image->sectionNames.end());
    EXPECT_FALSE(image->certificateTable);
    EXPECT_EQ(ExpectsAppendedResources(*image), real.marked);
    EXPECT_EQ(ExpectsAppendedResources(std::filesystem::path(real.path)), real.marked);
  }
}

// The offsets of a PE32+ file's headers, read from the real probe.
struct PeOffsets {
  size_t pe, coff, optional, sections;
  uint16_t sectionCount;
};

PeOffsets OffsetsOf(const std::string& image) {
  PeOffsets o{};
  o.pe = LoadLE32(image.data() + 0x3C);
  o.coff = o.pe + 4;
  o.sectionCount = LoadLE16(image.data() + o.coff + 2);
  o.optional = o.pe + 24;
  o.sections = o.optional + LoadLE16(image.data() + o.coff + 16);
  return o;
}

size_t SectionIndex(const std::string& image, const PeOffsets& o, const char* name) {
  for (size_t i = 0; i < o.sectionCount; ++i) {
    if (std::strncmp(image.data() + o.sections + i * 40, name, 8) == 0) return i;
  }
  return SIZE_MAX;
}

struct Damage {
  const char* what;
  std::function<void(std::string&, const PeOffsets&)> apply;
};

// Each damage to a real, marked PE program makes its headers unreadable: the reader
// gives nothing and the mark is not found, whatever the bytes around it say.
TEST(ProgramImageTest, DamagedPeHeadersGiveNothing) {
  REQUIRE_PE_PROBES();
  const std::string original = ReadBytes(PE_MARK_PROBE);
  ASSERT_FALSE(original.empty());
  const PeOffsets o = OffsetsOf(original);
  const size_t mark = SectionIndex(original, o, ResourcesExpectedPeSection);
  ASSERT_NE(mark, SIZE_MAX);
  auto set16 = [](std::string& s, size_t at, uint16_t v) { StoreLE16(s.data() + at, v); };
  auto set32 = [](std::string& s, size_t at, uint32_t v) { StoreLE32(s.data() + at, v); };
  const size_t certificateEntry = o.optional + 112 + 4 * 8;
  const std::vector<Damage> damages = {
      {"cut inside the section table", [&](std::string& s, const PeOffsets&) { s.resize(o.sections + 40 * mark + 20); }},
      {"cut before the optional header ends", [&](std::string& s, const PeOffsets&) { s.resize(o.optional + 100); }},
      {"signature pointer past the end", [&](std::string& s, const PeOffsets&) { set32(s, 0x3C, 0xFFFFFFF0u); }},
      {"no PE signature", [&](std::string& s, const PeOffsets&) { s[o.pe + 1] = 'X'; }},
      {"PE32, not PE32+", [&](std::string& s, const PeOffsets&) { set16(s, o.optional, 0x10B); }},
      {"not an executable image", [&](std::string& s, const PeOffsets&) { set16(s, o.coff + 18, 0x0020); }},
      {"no sections", [&](std::string& s, const PeOffsets&) { set16(s, o.coff + 2, 0); }},
      {"more sections than a loader takes", [&](std::string& s, const PeOffsets&) { set16(s, o.coff + 2, 97); }},
      {"optional header too short", [&](std::string& s, const PeOffsets&) { set16(s, o.coff + 16, 100); }},
      {"seventeen data directories", [&](std::string& s, const PeOffsets&) { set32(s, o.optional + 108, 17); }},
      {"a section's data past the end",
       [&](std::string& s, const PeOffsets&) { set32(s, o.sections + 40 * mark + 16, static_cast<uint32_t>(s.size())); }},
      {"certificate table past the end",
       [&](std::string& s, const PeOffsets&) {
         set32(s, certificateEntry, static_cast<uint32_t>(s.size() & ~size_t{7}));
         set32(s, certificateEntry + 4, 16);
       }},
      {"certificate table not on an eight-byte boundary",
       [&](std::string& s, const PeOffsets&) {
         set32(s, certificateEntry, static_cast<uint32_t>(s.size() - 21));
         set32(s, certificateEntry + 4, 8);
       }},
      {"certificate table over the headers",
       [&](std::string& s, const PeOffsets&) {
         set32(s, certificateEntry, 0);
         set32(s, certificateEntry + 4, 64);
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string bytes = original;
    damage.apply(bytes, o);
    EXPECT_FALSE(ReadProgramImage(AsBytes(bytes)));
    test_support::TempDir dir;
    WriteBytes(dir.Path() / "damaged.exe", bytes);
    EXPECT_FALSE(ExpectsAppendedResources(dir.Path() / "damaged.exe"));
  }
  // The untouched copy still reads, so each case above is the damage alone.
  EXPECT_TRUE(ReadProgramImage(AsBytes(original)));
}

TEST(ProgramImageTest, OtherFilesGiveNothing) {
  for (const std::string& bytes : {std::string(), std::string("MZ"), std::string("\x7F" "ELF", 4),
                                   std::string(4096, '\0'), std::string("#!/bin/sh\necho launcher\n")}) {
    EXPECT_FALSE(ReadProgramImage(AsBytes(bytes))) << bytes.size();
  }
  test_support::TempDir dir;
  EXPECT_FALSE(ExpectsAppendedResources(dir.Path()));  // a folder
  EXPECT_FALSE(ExpectsAppendedResources(dir.Path() / "missing.exe"));
}

#ifndef _WIN32
std::vector<Resource> Sample() {
  return {
      {ResourceType::RcData, uint16_t{64832}, AsBytes("settings bytes")},
      {ResourceType::RcData, "CALADEA", AsBytes("font bytes")},
  };
}

// The ELF reader on damaged copies of a real marked Linux program.
TEST(ProgramImageTest, DamagedElfHeadersGiveNothing) {
  const std::string original = ReadBytes(ELF_MARK_PROBE);
  ASSERT_FALSE(original.empty());
  const uint64_t tableOffset = LoadLE64(original.data() + 0x28);
  const uint16_t count = LoadLE16(original.data() + 0x3C);
  const uint16_t names = LoadLE16(original.data() + 0x3E);
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages = {
      {"32-bit class", [](std::string& s) { s[4] = 1; }},
      {"big-endian", [](std::string& s) { s[5] = 2; }},
      {"section table past the end", [](std::string& s) { StoreLE64(s.data() + 0x28, s.size() - 64); }},
      {"name table index out of range", [&](std::string& s) { StoreLE16(s.data() + 0x3E, count); }},
      {"wrong section header size", [](std::string& s) { StoreLE16(s.data() + 0x3A, 40); }},
      {"name table past the end",
       [&](std::string& s) { StoreLE64(s.data() + tableOffset + names * 64 + 0x18, s.size()); }},
      {"a name past its table", [&](std::string& s) { StoreLE32(s.data() + tableOffset + 64, 0x7FFFFFFF); }},
  };
  for (const auto& [what, apply] : damages) {
    SCOPED_TRACE(what);
    std::string bytes = original;
    apply(bytes);
    EXPECT_FALSE(ReadProgramImage(AsBytes(bytes)));
  }
  EXPECT_TRUE(ReadProgramImage(AsBytes(original)));
}

// strip keeps the mark's section and cuts the archive off: the launcher can tell.
TEST(ProgramImageTest, StrippedWindowsProgramKeepsTheMarkAndLosesTheArchive) {
  REQUIRE_PE_PROBES();
  test_support::TempDir dir;
  const std::filesystem::path program = dir.Path() / "launcher.exe";
  std::filesystem::copy_file(PE_MARK_PROBE, program);
  ASSERT_TRUE(RewriteResources(program, Sample()).ok());
  ASSERT_EQ(ResourceArchive::FromFile(program).GetState(), ResourceArchive::State::Valid);
  const test_support::RunResult stripped = test_support::RunProgram({PE_STRIP_PROGRAM, program.string()});
  ASSERT_EQ(stripped.exitCode, 0) << stripped.err;
  EXPECT_EQ(ResourceArchive::FromFile(program).GetState(), ResourceArchive::State::Absent);
  EXPECT_TRUE(ExpectsAppendedResources(program));
}

// Signs a copy of a program the way Authenticode signing does (osslsigncode, with the
// build's throw-away certificate): a certificate table after the file's end.
void Sign(const std::filesystem::path& in, const std::filesystem::path& out) {
  const test_support::RunResult signing = test_support::RunProgram(
      {OSSLSIGNCODE_PROGRAM, "sign", "-certs", SIGNING_CERT, "-key", SIGNING_KEY, "-in", in.string(), "-out", out.string()});
  ASSERT_EQ(signing.exitCode, 0) << signing.out << signing.err;
}

#define REQUIRE_SIGNING()                                                                       \
  REQUIRE_PE_PROBES();                                                                          \
  if (std::string(OSSLSIGNCODE_PROGRAM).empty()) GTEST_SKIP() << "no osslsigncode: scripts/windows/setup"

// A launcher stamped and then signed keeps its resources readable: the archive is found
// before the certificate table, over the padding that signing puts before it.
TEST(ProgramImageTest, ArchiveOfAProgramSignedAfterStampingIsFound) {
  REQUIRE_SIGNING();
  // One byte of program after the image and none: the archive ends off and on the
  // table's eight-byte boundary, so that signing pads it or not.
  for (const std::string& tail : {std::string(), std::string("x"), std::string("seven!!")}) {
    SCOPED_TRACE(tail.size());
    test_support::TempDir dir;
    const std::filesystem::path stamped = dir.Path() / "stamped.exe";
    WriteBytes(stamped, ReadBytes(PE_MARK_PROBE) + tail);
    ASSERT_TRUE(RewriteResources(stamped, Sample()).ok());
    const std::filesystem::path signedCopy = dir.Path() / "signed.exe";
    Sign(stamped, signedCopy);

    const std::string bytes = ReadBytes(signedCopy);
    const std::optional<ProgramImage> image = ReadProgramImage(AsBytes(bytes));
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->certificateTable);
    EXPECT_EQ(image->certificateTable->End(), bytes.size());
    EXPECT_GE(image->certificateTable->offset, ReadBytes(stamped).size());
    EXPECT_TRUE(ExpectsAppendedResources(*image));

    const ResourceArchive archive = ResourceArchive::FromFile(signedCopy);
    ASSERT_EQ(archive.GetState(), ResourceArchive::State::Valid) << archive.Problem();
    EXPECT_TRUE(archive.Signed());
    EXPECT_EQ(archive.ProgramSize(), ReadBytes(PE_MARK_PROBE).size() + tail.size());
    for (const Resource& r : Sample()) EXPECT_EQ(archive.Load(r.type, r.name), r.data) << r.name.ToString();
  }
}

// A signature covers the archive: changing the resources of a signed program would
// break it, so the rewrite refuses and leaves the file as it was.
TEST(ProgramImageTest, SignedProgramIsNotRewritten) {
  REQUIRE_SIGNING();
  test_support::TempDir dir;
  const std::filesystem::path stamped = dir.Path() / "stamped.exe";
  std::filesystem::copy_file(PE_MARK_PROBE, stamped);
  ASSERT_TRUE(RewriteResources(stamped, Sample()).ok());
  for (const std::filesystem::path& unsignedFile : {std::filesystem::path(PE_MARK_PROBE), stamped}) {
    const std::filesystem::path signedCopy = dir.Path() / "signed.exe";
    std::filesystem::remove(signedCopy);
    Sign(unsignedFile, signedCopy);
    const std::string before = ReadBytes(signedCopy);
    const Status rewritten = RewriteResources(signedCopy, {{ResourceType::RcData, uint16_t{1}, AsBytes("new")}});
    ASSERT_FALSE(rewritten.ok());
    EXPECT_NE(rewritten.error().Message().find("signed"), std::string::npos) << rewritten.error().Message();
    EXPECT_EQ(ReadBytes(signedCopy), before);
  }
}

// A certificate table that does not end the file (data was appended after signing) is no
// place to look for the archive: the archive must then end the file itself.
TEST(ProgramImageTest, ArchiveIsNotLookedForBeforeATableThatDoesNotEndTheFile) {
  REQUIRE_SIGNING();
  test_support::TempDir dir;
  const std::filesystem::path stamped = dir.Path() / "stamped.exe";
  std::filesystem::copy_file(PE_MARK_PROBE, stamped);
  ASSERT_TRUE(RewriteResources(stamped, Sample()).ok());
  const std::filesystem::path signedCopy = dir.Path() / "signed.exe";
  Sign(stamped, signedCopy);
  std::string bytes = ReadBytes(signedCopy);
  bytes += "trailing";
  const ResourceArchive archive = ResourceArchive::FromBytes(AsBytes(bytes));
  EXPECT_EQ(archive.GetState(), ResourceArchive::State::Absent);
  EXPECT_EQ(archive.ProgramSize(), bytes.size());
}
#endif

}  // namespace
}  // namespace platform
