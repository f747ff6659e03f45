// The check of a continued file's kept bytes on its own, against a real staged file: the
// bytes the saved state was taken over pass; a changed or missing byte does not; a stop
// request ends the reading; a state no digest can be in starts nothing.
#include "Units/fetch/KeptBytesCheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/FileHandle.h"
#include "tests/support/Bytes.h"
#include "tests/support/TestServer.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

// The 500,000 bytes past kKept let the tests tell a check that stops at the kept length from one
// that reads the whole file.
const std::string kFile = NoiseBytes(3'000'000, 13);
constexpr size_t kKept = 2'500'000;

platform::FileHandle OpenToRead(const fs::path& path) {
  // A failed open is recorded as a test failure and gives back a default handle, so the empty
  // result is never dereferenced.
  auto file = platform::FileHandle::Open(path.string(), O_RDONLY);
  EXPECT_TRUE(file.ok());
  return file.ok() ? std::move(*file) : platform::FileHandle();
}

TEST(KeptBytesCheck, OnlyTheBytesTheStateWasTakenOverPass) {
  std::string changedEarly = kFile, changedLast = kFile;
  // XOR with a nonzero mask always changes the byte and leaves the size alone. Index kKept - 1
  // (2,499,999) is the last one the state covers, so a check that ended one byte early would miss
  // it.
  changedEarly[10] ^= 0x40;
  changedLast[kKept - 1] ^= 0x40;
  struct Case {
    const char* name;
    std::string onDisk;
    units::KeptBytesCheck::Outcome outcome;
  } cases[] = {
      {"the kept bytes, and more after them", kFile, units::KeptBytesCheck::Outcome::Kept},
      {"exactly the kept bytes", kFile.substr(0, kKept), units::KeptBytesCheck::Outcome::Kept},
      {"an early byte changed", changedEarly, units::KeptBytesCheck::Outcome::Differs},
      {"the last kept byte changed", changedLast, units::KeptBytesCheck::Outcome::Differs},
      {"one kept byte missing", kFile.substr(0, kKept - 1), units::KeptBytesCheck::Outcome::Differs},
  };
  // Taken from the unchanged content, so one state serves every case and only the bytes on disk
  // vary.
  const units::ResumePoint from = ResumePointAfter(std::string_view(kFile).substr(0, kKept), 8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.Path() / "staged", c.onDisk);
    std::optional<units::KeptBytesCheck> check =
        units::KeptBytesCheck::Start(OpenToRead(dir.Path() / "staged"), from, {});
    // Start must succeed even for changed or short files; the mismatch shows only in the outcome.
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->Finish(), c.outcome);
    // Asked after Finish, when the outcome is settled, so the two must agree.
    EXPECT_EQ(check->FailedSoFar(), c.outcome != units::KeptBytesCheck::Outcome::Kept);
  }
}

TEST(KeptBytesCheck, StopRequestEndsTheReading) {
  TempDir dir;
  WriteFile(dir.Path() / "staged", kFile);
  // The file is intact and the callback asks to stop from its first call, so only the stop can
  // keep the outcome from being Kept.
  std::optional<units::KeptBytesCheck> check =
      units::KeptBytesCheck::Start(OpenToRead(dir.Path() / "staged"),
                                   ResumePointAfter(std::string_view(kFile).substr(0, kKept), 8000), [] { return true; });
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->Finish(), units::KeptBytesCheck::Outcome::Stopped);
  // Being stopped does not count as a failure, as no byte was found to differ.
  EXPECT_FALSE(check->FailedSoFar());
}

TEST(KeptBytesCheck, StateNoDigestCanBeInStartsNothing) {
  TempDir dir;
  WriteFile(dir.Path() / "staged", kFile);
  units::ResumePoint from = ResumePointAfter(std::string_view(kFile).substr(0, kKept), 8000);
  // Only the digest state is spoiled; the file and the rest of the resume point stay good, so the
  // refusal must come from the state.
  from.sha256State.fill(0xFF);
  EXPECT_FALSE(units::KeptBytesCheck::Start(OpenToRead(dir.Path() / "staged"), from, {}).has_value());
}

}  // namespace
}  // namespace test_support
