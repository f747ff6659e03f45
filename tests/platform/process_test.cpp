// Starting a program detached: its arguments arrive as they were given (blanks, quotes,
// backslashes, non-ASCII), it runs in the given folder, and a program that cannot start
// is an error naming it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The helper program built beside this test (process_helper.cpp).
fs::path Helper() {
  fs::path helper = ExecutablePath().parent_path() / "process_helper";
  helper += ExecutablePath().extension();  // ".exe" on Windows
  return helper;
}

// The file's content once it is there; nothing after a minute, which only a broken start
// takes.
std::optional<std::string> AwaitFile(const fs::path& path) {
  for (int i = 0; i < 6000; ++i) {
    if (auto content = ReadWholeFile(PathToUtf8(path))) return *content;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(StartDetachedTest, ArgumentsAndWorkingFolderArriveUnchanged) {
  test_support::TempDir dir;
  const std::vector<std::string> arguments = {
      "out.txt", "plain", "two words", "", "quote\"inside", "trailing backslash\\", "back\\\\slash \\\"quoted\\\"",
      "tab\there", "Zażółć 😀",
  };
  const Status started = StartDetached(Helper(), arguments, dir.Path());
  ASSERT_TRUE(started.ok()) << started.error().Message();
  const std::optional<std::string> written = AwaitFile(dir.Path() / "out.txt");
  ASSERT_TRUE(written.has_value()) << "the helper wrote nothing";
  std::string expected = PathToUtf8(dir.Path()) + "\n";
  for (const std::string& argument : arguments) expected += argument + "\n";
  EXPECT_EQ(*written, expected);
}

TEST(StartDetachedTest, AMissingProgramIsAnErrorNamingIt) {
  test_support::TempDir dir;
  const fs::path missing = dir.Path() / "no-such-program";
  const Status started = StartDetached(missing, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().errnum, ENOENT);
  EXPECT_EQ(started.error().context, "cannot start " + PathToUtf8(missing));
}

TEST(FindOnPathTest, FindsTheHelperInItsFolderAndNothingForAMissingName) {
  const std::string folder = PathToUtf8(Helper().parent_path());
#ifdef _WIN32
  const char* kSeparator = ";";
#else
  const char* kSeparator = ":";
#endif
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  const std::string path = "/nonexistent-folder" + std::string(kSeparator) + folder;
#ifdef _WIN32
  ::_putenv_s("PATH", path.c_str());
#else
  ::setenv("PATH", path.c_str(), 1);
#endif
  const std::optional<fs::path> found = FindOnPath("process_helper");
  const std::optional<fs::path> none = FindOnPath("no-such-program-anywhere");
#ifdef _WIN32
  ::_putenv_s("PATH", saved.c_str());
#else
  ::setenv("PATH", saved.c_str(), 1);
#endif
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, Helper());
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace platform
