// update.bat, the Windows form of the replacement script, as text and environment: the
// names reach cmd only as environment variables, each used in quotes, and the texts that
// cmd cannot take there are refused. windows_self_update_test runs it under cmd.
#include <gtest/gtest.h>

#include <string>

#include "Units/install/SelfUpdate.h"

namespace {

// A folder whose name holds characters that mean something to cmd outside quotes, and
// letters outside ASCII.
const std::string kFolder = "C:\\Games\\a & ^!<x>|(\xC5\x81\xC3\xB3" "d\xC5\xBA)";

units::ReplacementBatch Sample() {
  return {.launcherFolder = kFolder,
          .systemFolder = "C:\\windows\\system32",
          .processId = 4242,
          .program = kFolder + "\\Launcher.exe",
          .arguments = {"--address", "a b\\", "x^y!z&w", ""}};
}

TEST(ReplacementBatch, TextIsTheSameForEveryInstallationButTheProcess) {
  EXPECT_EQ(units::ReplacementBatchText(4242),
            "@echo off\r\n"
            "if not defined LAUNCHER_UPDATE_PROGRAM exit /b 1\r\n"
            "set tries=0\r\n"
            ":replace\r\n"
            "move /y \"%LAUNCHER_UPDATE_NEW%\" \"%LAUNCHER_UPDATE_PROGRAM%\" > nul 2> nul\r\n"
            "if not exist \"%LAUNCHER_UPDATE_NEW%\" goto replaced\r\n"
            "set /a tries+=1\r\n"
            "if %tries% == 2 \"%LAUNCHER_UPDATE_SYSTEM%\\taskkill.exe\" /PID 4242 > nul 2> nul\r\n"
            "if %tries% == 8 \"%LAUNCHER_UPDATE_SYSTEM%\\taskkill.exe\" /F /PID 4242 > nul 2> nul\r\n"
            "if %tries% == 60 goto done\r\n"
            "\"%LAUNCHER_UPDATE_SYSTEM%\\PING.EXE\" -n 2 127.0.0.1 > nul\r\n"
            "goto replace\r\n"
            ":replaced\r\n"
            "start \"\" /D \"%LAUNCHER_UPDATE_FOLDER%\" \"%LAUNCHER_UPDATE_PROGRAM%\" %LAUNCHER_UPDATE_ARGUMENTS%\r\n"
            ":done\r\n"
            "del \"%LAUNCHER_UPDATE_SCRIPT%\"\r\n");
}

TEST(ReplacementBatch, EnvironmentNamesEveryFileAsWrittenAndQuotesTheArguments) {
  const auto environment = units::ReplacementBatchEnvironment(Sample());
  ASSERT_TRUE(environment.ok()) << environment.error().Message();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"LAUNCHER_UPDATE_PROGRAM", kFolder + "\\Launcher.exe"},
      {"LAUNCHER_UPDATE_NEW", kFolder + "\\Launcher.exe.new"},
      {"LAUNCHER_UPDATE_FOLDER", kFolder},
      {"LAUNCHER_UPDATE_SCRIPT", kFolder + "\\update.bat"},
      {"LAUNCHER_UPDATE_SYSTEM", "C:\\windows\\system32"},
      {"LAUNCHER_UPDATE_ARGUMENTS", "\"--address\" \"a b\\\\\" \"x^y!z&w\" \"\""},
  };
  EXPECT_EQ(*environment, expected);

  // A drive's root keeps no backslash before the quote that follows it in the script.
  units::ReplacementBatch root = Sample();
  root.launcherFolder = "D:\\";
  root.program = "D:\\Launcher.exe";
  const auto atRoot = units::ReplacementBatchEnvironment(root);
  ASSERT_TRUE(atRoot.ok());
  EXPECT_EQ((*atRoot)[2], (std::pair<std::string, std::string>{"LAUNCHER_UPDATE_FOLDER", "D:\\."}));
  EXPECT_EQ((*atRoot)[3], (std::pair<std::string, std::string>{"LAUNCHER_UPDATE_SCRIPT", "D:\\update.bat"}));
}

// A quotation mark would end the quoting, a line break the command, and cmd reads a '%'
// as the start of a variable even in a variable's value: such a text is refused.
TEST(ReplacementBatch, RefusesTextsThatCmdCannotTakeInQuotes) {
  struct Case {
    const char* what;
    void (*spoil)(units::ReplacementBatch&);
  } cases[] = {
      {"quote in the program", [](units::ReplacementBatch& b) { b.program += "\" & calc & \""; }},
      {"percent in the folder", [](units::ReplacementBatch& b) { b.launcherFolder = "C:\\100% Fun"; }},
      {"line break in the folder", [](units::ReplacementBatch& b) { b.launcherFolder += "\r\ncalc"; }},
      {"line feed in an argument", [](units::ReplacementBatch& b) { b.arguments.push_back("a\ncalc"); }},
      {"quote in an argument", [](units::ReplacementBatch& b) { b.arguments.push_back("a\" & calc"); }},
      {"percent in an argument", [](units::ReplacementBatch& b) { b.arguments.push_back("%PATH%"); }},
      {"control character in the system folder", [](units::ReplacementBatch& b) { b.systemFolder += "\x1A"; }},
  };
  for (const Case& c : cases) {
    units::ReplacementBatch batch = Sample();
    c.spoil(batch);
    const auto environment = units::ReplacementBatchEnvironment(batch);
    ASSERT_FALSE(environment.ok()) << c.what;
    EXPECT_NE(environment.error().Message().find("cannot quote"), std::string::npos)
        << c.what << ": " << environment.error().Message();
  }
}

TEST(ReplacementBatch, QuotesArgumentsForTheCRuntime) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""},  // before the closing quote: doubled
      {"a\\b\\\\c", "\"a\\b\\\\c\""},    // elsewhere: as they are
      {"^!&|<>()", "\"^!&|<>()\""},
  };
  for (const Case& c : cases) {
    const platform::Result<std::string> quoted = units::BatchQuote(c.text);
    ASSERT_TRUE(quoted.ok()) << c.text;
    EXPECT_EQ(*quoted, c.quoted) << c.text;
  }
}

}  // namespace
