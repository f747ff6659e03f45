// stampwright on Windows programs, as an admin on Linux stamps launcher.exe: a real
// cross-built PE program that carries the launcher's resources is stamped, read back,
// stripped and signed; and the Windows build's settings probe, stamped here, reads its
// own settings under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Units/list/FileSet.h"
#include "Units/list/UpdateList.h"
#include "platform/format/ProgramImage.h"
#include "platform/format/ProgramMark.h"
#include "platform/format/Resources.h"
#include "tests/support/Bytes.h"
#include "tests/support/Bzip2.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "window/AppSettings.h"
#include "window/Settings.h"

namespace {

using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::RunResult;
using test_support::WriteBytes;
namespace fs = std::filesystem;

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

std::vector<uint8_t> AsBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

const std::vector<std::string> kStamp = {"--address", "http://127.0.0.1:8080/files/", "--game-path", "system\\game.exe",
                                         "--shortcut", "Brindlemoor Online"};
const std::string kStampedSettings =
    "extraText: \n"
    "address: http://127.0.0.1:8080/files/\n"
    "shortcutName: Brindlemoor Online\n"
    "skipShortcut: true\n"
    "extraFlag: false\n"
    "gamePath: system\\game.exe\n";

class WindowsLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PE_MARK_PROBE).empty()) GTEST_SKIP() << "no MinGW-w64 cross compiler: scripts/windows/setup";
    launcher = dir.Path() / "launcher.exe";
    ASSERT_NO_FATAL_FAILURE(MakeLauncher(PE_MARK_PROBE, launcher));
  }

  // A Windows program as the build leaves launcher.exe: its image followed by every
  // resource of the launcher but the settings.
  static void MakeLauncher(const fs::path& program, const fs::path& out) {
    fs::copy_file(program, out, fs::copy_options::overwrite_existing);
    const std::optional<std::vector<platform::Resource>> resources =
        platform::ResourceArchive::FromFile(LAUNCHER_PROGRAM).LoadAll();
    ASSERT_TRUE(resources);
    ASSERT_TRUE(platform::RewriteResources(out, *resources).ok());
  }

  RunResult Stampwright(const fs::path& program, std::vector<std::string> options) {
    options.insert(options.begin(), {STAMPWRIGHT_PROGRAM, program.string()});
    return RunProgram(options);
  }

  test_support::TempDir dir;
  fs::path launcher;
};

TEST_F(WindowsLauncherTest, StampsAWindowsLauncherAndKeepsItsImage) {
  const std::string image = ReadBytes(PE_MARK_PROBE);
  RunResult stamped = Stampwright(launcher, kStamp);
  ASSERT_EQ(stamped.exitCode, 0) << Describe(stamped);
  RunResult show = Stampwright(launcher, {"--show"});
  ASSERT_EQ(show.exitCode, 0) << Describe(show);
  EXPECT_NE(show.out.find(kStampedSettings), std::string::npos) << show.out;

  // The launcher's own reader sees the same settings.
  ASSERT_TRUE(window::LoadSettings(platform::ResourceArchive::FromFile(launcher), dir.Path().string() + "/").ok());
  EXPECT_NE(window::DescribeSettings(window::AppSettings).find(kStampedSettings), std::string::npos);

  // The program's bytes are the build's, byte for byte, and still a marked PE image.
  const std::string bytes = ReadBytes(launcher);
  const platform::ResourceArchive archive = platform::ResourceArchive::FromFile(launcher);
  ASSERT_EQ(archive.GetState(), platform::ResourceArchive::State::Valid);
  EXPECT_EQ(archive.ProgramSize(), image.size());
  EXPECT_TRUE(bytes.compare(0, image.size(), image) == 0);
  const std::optional<platform::ProgramImage> read = platform::ReadProgramImage(AsBytes(bytes));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->format, platform::ProgramImage::Format::Pe32Plus);
  EXPECT_TRUE(platform::ExpectsAppendedResources(*read));
}

// strip cuts the archive off a Windows program as off a Linux one; the mark tells
// stampwright what happened. A Windows program that never was a launcher is no launcher.
TEST_F(WindowsLauncherTest, StrippedWindowsLauncherSaysSo) {
  ASSERT_EQ(Stampwright(launcher, kStamp).exitCode, 0);
  RunResult stripped = RunProgram({PE_STRIP_PROGRAM, launcher.string()});
  ASSERT_EQ(stripped.exitCode, 0) << Describe(stripped);
  ASSERT_EQ(platform::ResourceArchive::FromFile(launcher).GetState(), platform::ResourceArchive::State::Absent);
  RunResult show = Stampwright(launcher, {"--show"});
  EXPECT_EQ(show.exitCode, 1) << Describe(show);
  EXPECT_NE(show.err.find(window::ResourcesCutOffText), std::string::npos) << Describe(show);

  const fs::path other = dir.Path() / "other.exe";
  fs::copy_file(PE_PLAIN_PROBE, other);
  RunResult plain = Stampwright(other, {"--show"});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.err.find("carries no settings"), std::string::npos) << Describe(plain);
  RunResult refused = Stampwright(other, kStamp);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("launcher's resources"), std::string::npos) << Describe(refused);
  EXPECT_EQ(ReadBytes(other), ReadBytes(PE_PLAIN_PROBE));
}

// A launcher signed after stamping shows its settings; stamping it again would break its
// signature, so stampwright refuses and says to stamp before signing.
TEST_F(WindowsLauncherTest, SignedWindowsLauncherShowsItsSettingsAndIsNotStamped) {
  if (std::string(OSSLSIGNCODE_PROGRAM).empty()) GTEST_SKIP() << "no osslsigncode: scripts/windows/setup";
  ASSERT_EQ(Stampwright(launcher, kStamp).exitCode, 0);
  const fs::path signedLauncher = dir.Path() / "signed.exe";
  RunResult signing = RunProgram({OSSLSIGNCODE_PROGRAM, "sign", "-certs", SIGNING_CERT, "-key", SIGNING_KEY, "-in",
                                  launcher.string(), "-out", signedLauncher.string()});
  ASSERT_EQ(signing.exitCode, 0) << Describe(signing);
  RunResult show = Stampwright(signedLauncher, {"--show"});
  ASSERT_EQ(show.exitCode, 0) << Describe(show);
  EXPECT_NE(show.out.find(kStampedSettings), std::string::npos) << show.out;

  const std::string before = ReadBytes(signedLauncher);
  RunResult again = Stampwright(signedLauncher, {"--address", "http://other.example/", "--game-path", "g.exe",
                                                 "--shortcut", "G"});
  EXPECT_EQ(again.exitCode, 1) << Describe(again);
  EXPECT_NE(again.err.find("stamp the unsigned program, then sign it"), std::string::npos) << Describe(again);
  EXPECT_EQ(ReadBytes(signedLauncher), before);
}

// publish --self launcher.exe lists the Windows launcher under its own name with its
// digest, and a signed list takes it only when it carries the signing key, also once it
// has been Authenticode-signed after stamping.
TEST_F(WindowsLauncherTest, PublishesAWindowsLauncherAsTheSelfEntry) {
  const fs::path keys = dir.Path() / "keys", game = dir.Path() / "game";
  ASSERT_EQ(RunProgram({PUBLISH_PROGRAM, "--keygen", keys.string()}).exitCode, 0);
  fs::create_directories(game / "system");
  WriteBytes(game / "system" / "game.exe", "game");
  std::vector<std::string> stamp = kStamp;
  stamp.insert(stamp.end(), {"--public-key", (keys / "publish.pub").string()});
  ASSERT_EQ(Stampwright(launcher, stamp).exitCode, 0);
  std::vector<fs::path> launchers = {launcher};
  if (!std::string(OSSLSIGNCODE_PROGRAM).empty()) {
    const fs::path signedLauncher = dir.Path() / "signed" / "launcher.exe";
    fs::create_directories(signedLauncher.parent_path());
    RunResult signing = RunProgram({OSSLSIGNCODE_PROGRAM, "sign", "-certs", SIGNING_CERT, "-key", SIGNING_KEY, "-in",
                                    launcher.string(), "-out", signedLauncher.string()});
    ASSERT_EQ(signing.exitCode, 0) << Describe(signing);
    launchers.push_back(signedLauncher);
  }
  for (const fs::path& published : launchers) {
    SCOPED_TRACE(published.string());
    // Named as the address's last folder: the list is signed for the launcher's channel.
    const fs::path www = dir.Path() / "files";
    fs::remove_all(www);
    RunResult r = RunProgram({PUBLISH_PROGRAM, game.string(), www.string(), "--self", published.string(), "--sign",
                              (keys / "publish.key").string()});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    units::FileSet files;
    units::File self;
    ASSERT_TRUE(units::ParseUpdateList(ReadBytes(www / "files.xml"), files, self).ok());
    EXPECT_EQ(self.path, "launcher.exe");
    const std::string bytes = ReadBytes(published);
    EXPECT_EQ(self.hash, test_support::Md5(bytes));
    EXPECT_EQ(test_support::Bunzip2(ReadBytes(www / "launcher.exe.bz2"), bytes.size() + 1), bytes);
    EXPECT_TRUE(fs::exists(www / "files.xml.minisig"));
  }

  // One stamped without the key is refused for a signed list.
  ASSERT_EQ(Stampwright(launcher, {"--no-public-key", "--address", "http://127.0.0.1:8080/files/", "--game-path",
                                   "system\\game.exe", "--shortcut", "G"})
                .exitCode,
            0);
  RunResult refused = RunProgram({PUBLISH_PROGRAM, game.string(), (dir.Path() / "refused" / "files").string(), "--self",
                                  launcher.string(), "--sign", (keys / "publish.key").string()});
  EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
  EXPECT_NE(refused.err.find("it carries no public key"), std::string::npos) << Describe(refused);
}

// The whole road on Windows: stamped on Linux, the program reads its own settings from
// its own file under Wine with the one format reader that both systems share.
TEST_F(WindowsLauncherTest, StampedWindowsProgramReadsItsOwnSettingsUnderWine) {
  if (!fs::exists(WINDOWS_SETTINGS_PROBE)) {
    GTEST_SKIP() << "no Windows build with " << WINDOWS_SETTINGS_PROBE << ": scripts/windows/test makes it";
  }
  const fs::path probe = dir.Path() / "launcher probe.exe";
  ASSERT_NO_FATAL_FAILURE(MakeLauncher(WINDOWS_SETTINGS_PROBE, probe));
  RunResult unstamped = RunProgram({WINE_RUN, probe.string()});
  EXPECT_EQ(unstamped.exitCode, 1) << Describe(unstamped);
  EXPECT_NE(unstamped.err.find("no settings"), std::string::npos) << Describe(unstamped);

  RunResult stamped = Stampwright(probe, kStamp);
  ASSERT_EQ(stamped.exitCode, 0) << Describe(stamped);
  std::vector<fs::path> programs = {probe};
  // Signed after stamping, it finds its resources before the certificate table.
  if (!std::string(OSSLSIGNCODE_PROGRAM).empty()) {
    const fs::path signedProbe = dir.Path() / "signed probe.exe";
    RunResult signing = RunProgram({OSSLSIGNCODE_PROGRAM, "sign", "-certs", SIGNING_CERT, "-key", SIGNING_KEY, "-in",
                                    probe.string(), "-out", signedProbe.string()});
    ASSERT_EQ(signing.exitCode, 0) << Describe(signing);
    programs.push_back(signedProbe);
  }
  for (const fs::path& program : programs) {
    SCOPED_TRACE(program.filename().string());
    RunResult run = RunProgram({WINE_RUN, program.string()});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::string out;
    for (char c : run.out) {
      if (c != '\r') out += c;  // the C runtime's text mode writes CR LF
    }
    EXPECT_NE(out.find(kStampedSettings), std::string::npos) << out;
  }
}

}  // namespace
