// The entry writer on its own, in real folders: a file is staged beside its target with
// no execute bit, and put in place with the bits its entry decides only once every
// validator accepts it; whatever is refused leaves the installed file and no staged file
// behind. A continued file keeps exactly its checked bytes.
#include "Units/fetch/EntryWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "Units/list/FileMode.h"
#include "tests/support/Bytes.h"
#include "tests/support/TestServer.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

mode_t Umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

units::File EntryOf(const std::string& listedContent, int mode = -1, int64_t usize = -1) {
  units::File entry;
  entry.path = "game.bin";
  entry.hash = Md5(listedContent);
  entry.size = 1000;
  entry.usize = usize;
  entry.mode = mode;
  return entry;
}

std::vector<fs::path> StagedFiles(const fs::path& folder) {
  std::vector<fs::path> staged;
  for (const auto& item : fs::directory_iterator(folder)) {
    if (item.path().filename().string().starts_with(units::kStagedFilePrefix)) staged.push_back(item.path());
  }
  return staged;
}

units::EntryWriter Fresh(const fs::path& target, const units::File& entry) {
  platform::Result<units::StagedFile> file = units::StagedFile::Create(target);
  EXPECT_TRUE(file.ok()) << file.error().Message();
  return units::EntryWriter(entry, std::move(*file), /*resumable=*/false);
}

TEST(EntryWriter, PlacesTheCheckedFileWithItsBitsAndNeverStagesItExecutable) {
  const std::string content = NoiseBytes(200'000, 21);
  struct Case {
    const char* name;
    int listed;
    std::optional<mode_t> installed;
    mode_t placed;
  } cases[] = {
      {"listed 755, new file", 0755, std::nullopt, 0755 & ~Umask()},
      {"listed 644 over an executable", 0644, 0755, 0644 & ~Umask()},
      {"listed with set-uid and write for all", 04777, std::nullopt, 0755 & ~Umask()},
      {"no mode, new file", -1, std::nullopt, 0644 & ~Umask()},
      {"no mode, over a set-uid program", -1, 04711, 0711},
      {"no mode, over a private file", -1, 0600, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.Path() / "game.bin";
    if (c.installed) {
      WriteFile(target, "installed");
      ASSERT_EQ(::chmod(target.c_str(), *c.installed), 0);
    }
    units::EntryWriter writer = Fresh(target, EntryOf(content, c.listed));
    ASSERT_TRUE(writer.Write(content.data(), 150'000).ok());
    const std::vector<fs::path> staged = StagedFiles(dir.Path());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(ModeOf(staged[0]), units::kStagedMode) << std::oct << ModeOf(staged[0]);
    EXPECT_EQ(ReadFile(target), c.installed ? std::optional<std::string>("installed") : std::nullopt);
    ASSERT_TRUE(writer.Write(content.data() + 150'000, content.size() - 150'000).ok());
    EXPECT_EQ(writer.Finish().what, units::EntryWriter::Finished::Placed);
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_EQ(ModeOf(target), c.placed) << std::oct << ModeOf(target);
    EXPECT_TRUE(StagedFiles(dir.Path()).empty());
  }
}

// Refused bytes, a wrong digest and a target that cannot be replaced: the installed
// file stays, and nothing staged is left.
TEST(EntryWriter, WhatIsRefusedLeavesTheInstalledFile) {
  struct Case {
    const char* name;
    units::File entry;
    std::string bytes;
    std::optional<units::EntryWriter::Refusal> refused;  // by Write
    units::EntryWriter::Finished finished;               // else by Finish
    int errnum;
  } cases[] = {
      {"wrong content", EntryOf("listed"), "actual", std::nullopt, units::EntryWriter::Finished::WrongContent, 0},
      {"past the listed size", EntryOf("0123456789", -1, 9), "0123456789", units::EntryWriter::Refusal::TooLarge,
       units::EntryWriter::Finished::Placed, 0},
      {"a folder took the target's place", EntryOf("new"), "new", std::nullopt,
       units::EntryWriter::Finished::NotPlaced, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.Path() / "game.bin";
    WriteFile(target, "installed");
    std::optional<units::EntryWriter> writer = Fresh(target, c.entry);
    const platform::Result<void, units::EntryWriter::Refused> written = writer->Write(c.bytes.data(), c.bytes.size());
    if (c.refused) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().why, *c.refused);
      // Nothing of the refused bytes reached the staged file.
      EXPECT_EQ(fs::file_size(StagedFiles(dir.Path()).at(0)), 0u);
      writer.reset();
    } else {
      ASSERT_TRUE(written.ok());
      if (c.errnum == EISDIR) {
        fs::remove(target);
        WriteFile(target / "inside.txt", "kept");
      }
      const units::EntryWriter::Outcome outcome = writer->Finish();
      EXPECT_EQ(outcome.what, c.finished);
      EXPECT_EQ(outcome.errnum, c.errnum);
    }
    if (c.errnum == EISDIR) {
      EXPECT_EQ(ReadFile(target / "inside.txt"), "kept");
    } else {
      EXPECT_EQ(ReadFile(target), "installed");
    }
    EXPECT_TRUE(StagedFiles(dir.Path()).empty());
  }
}

// A file staged by an earlier attempt, with an executable's bits and bytes after the
// last checkpoint: it loses the bits at once, keeps exactly the checkpoint's bytes, and
// the whole file is placed when the rest follows. What does not fit starts it over.
TEST(EntryWriter, ContinuedFileKeepsExactlyItsCheckedBytes) {
  const std::string content = NoiseBytes(3'000'000, 22);
  constexpr size_t kKept = 2'000'000;
  const units::ResumePoint from = ResumePointAfter(std::string_view(content).substr(0, kKept), 8000);
  units::ResumePoint otherBytes = from;  // its MD5 state counts one byte less
  otherBytes.md5State = ResumePointAfter(std::string_view(content).substr(0, kKept - 1), 8000).md5State;
  struct Case {
    const char* name;
    std::string onDisk;
    units::ResumePoint from;
    int64_t usize;
    std::optional<units::EntryWriter::NotContinued> refused;  // by ContinueFrom
    units::EntryWriter::Finished finished;                     // else by Write or Finish
  } cases[] = {
      {"as checkpointed", content.substr(0, kKept + 5000), from, -1, std::nullopt,
       units::EntryWriter::Finished::Placed},
      {"a kept byte changed", std::string(content.substr(0, kKept)).replace(7, 1, "?"), from, -1, std::nullopt,
       units::EntryWriter::Finished::KeptBytesDiffer},
      {"fewer bytes than checkpointed", content.substr(0, kKept - 1), from, -1,
       units::EntryWriter::NotContinued::DoesNotMatch, {}},
      {"more kept bytes than the file may hold", content.substr(0, kKept), from, kKept - 1,
       units::EntryWriter::NotContinued::DoesNotMatch, {}},
      {"a state of other bytes", content.substr(0, kKept), otherBytes, -1,
       units::EntryWriter::NotContinued::DoesNotMatch, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.Path() / "game.bin";
    const units::ResumePaths pair = units::ResumePaths::For(target);
    WriteFile(pair.data, c.onDisk);
    ASSERT_EQ(::chmod(pair.data.c_str(), 0755), 0);
    platform::Result<units::StagedFile> kept = units::StagedFile::OpenResumable(target, pair.data, /*fresh=*/false);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(ModeOf(pair.data), units::kStagedMode);
    std::optional<units::EntryWriter> writer;
    writer.emplace(EntryOf(content, 0755, c.usize), std::move(*kept), /*resumable=*/true);
    auto continued = writer->ContinueFrom(c.from, {});
    if (c.refused) {
      ASSERT_FALSE(continued.ok());
      EXPECT_EQ(continued.error().why, *c.refused);
      continue;
    }
    ASSERT_TRUE(continued.ok());
    EXPECT_EQ(writer->Written(), static_cast<int64_t>(kKept));
    EXPECT_EQ(fs::file_size(pair.data), kKept);
    // Changed kept bytes may be found while the rest is written, or at the end.
    if (auto written = writer->Write(content.data() + kKept, content.size() - kKept); !written) {
      EXPECT_EQ(written.error().why, units::EntryWriter::Refusal::KeptBytesDiffer);
      EXPECT_EQ(c.finished, units::EntryWriter::Finished::KeptBytesDiffer);
      continue;
    }
    EXPECT_EQ(writer->Finish().what, c.finished);
    EXPECT_FALSE(fs::exists(pair.data));
    if (c.finished == units::EntryWriter::Finished::Placed) {
      EXPECT_EQ(ReadFile(target), content);
      EXPECT_EQ(ModeOf(target), 0755 & ~Umask());
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// A checkpoint carries the digests of exactly the bytes before it: only a writer that
// takes SHA-256 always (a resumable one) and stands at that count gives them.
TEST(EntryWriter, StatesAreSavedOnlyAtTheCountTheyStandAt) {
  const std::string content = NoiseBytes(100'000, 23);
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "resumable" : "plain");
    TempDir dir;
    const fs::path target = dir.Path() / "game.bin";
    platform::Result<units::StagedFile> file =
        resumable ? units::StagedFile::OpenResumable(target, units::ResumePaths::For(target).data, /*fresh=*/true)
                  : units::StagedFile::Create(target);
    ASSERT_TRUE(file.ok());
    units::EntryWriter writer(EntryOf(content), std::move(*file), resumable);
    ASSERT_TRUE(writer.Write(content.data(), 60'000).ok());
    units::ResumePoint point;
    point.written = 59'999;
    EXPECT_FALSE(writer.SaveStates(point));
    point.written = 60'000;
    ASSERT_EQ(writer.SaveStates(point), resumable);
    if (!resumable) continue;
    std::optional<platform::Md5> md5 = platform::Md5::Restore(point.md5State);
    std::optional<platform::Sha256> sha256 = platform::Sha256::Restore(point.sha256State);
    ASSERT_TRUE(md5 && sha256);
    EXPECT_EQ(md5->Final(), Md5(std::string_view(content).substr(0, 60'000)));
    EXPECT_EQ(sha256->Final(), platform::Sha256Of(std::string_view(content).substr(0, 60'000)));
  }
}

}  // namespace
}  // namespace test_support
