// The built launcher, stampwright and imagepack, run as programs on copies in
// temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Resources.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestServer.h"
#include "platform/ImagePack.h"
#include "window/Settings.h"

namespace {

using launcher::AppSettings;
using launcher::DescribeSettings;
using launcher::LoadSettings;

using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::RunResult;
using test_support::WriteBytes;
namespace fs = std::filesystem;

const std::string kLauncher = LAUNCHER_PROGRAM;
const std::string kStampwright = STAMPWRIGHT_PROGRAM;
const std::string kImagepack = IMAGEPACK_PROGRAM;
const fs::path kImages = fs::path(RESOURCES_DIR) / "images";

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher = dir.Path() / "launcher";
    fs::copy_file(kLauncher, launcher);
  }

  RunResult Stamp(std::vector<std::string> options) {
    options.insert(options.begin(), {kStampwright, launcher.string()});
    return RunProgram(options);
  }

  test_support::TempDir dir;
  fs::path launcher;
};

TEST_F(ToolsTest, BuiltLauncherCarriesEverythingButSettings) {
  platform::ResourceArchive archive = platform::ResourceArchive::FromFile(kLauncher);
  ASSERT_EQ(archive.GetState(), platform::ResourceArchive::State::Valid) << archive.Problem();
  using platform::ResourceType;
  EXPECT_TRUE(archive.Find(ResourceType::RcData, uint16_t{1}));
  EXPECT_EQ(archive.Load(ResourceType::RcData, "caladea")->size(),
            fs::file_size("/usr/share/fonts/truetype/crosextra/Caladea-Regular.ttf"));
  EXPECT_TRUE(archive.Find(ResourceType::Design, "TMAINFORM"));
  EXPECT_FALSE(archive.Find(ResourceType::RcData, uint16_t{64832}));
  auto text = [&](uint16_t id) {
    auto bytes = archive.Load(ResourceType::StringTable, id);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  };
  EXPECT_EQ(text(0), "CALADEA|Caladea");
  EXPECT_EQ(text(100), "CALADEA|Caladea");
  EXPECT_EQ(text(4), "Downloading ");
  EXPECT_EQ(text(104), "تحميل %s");
  EXPECT_EQ(text(16).substr(0, 14), "FILE IN USE!\n\n");
  EXPECT_EQ(text(117), "Path is case-sensitive - try to correct it.");
  EXPECT_EQ(text(18), "<missing>");
  EXPECT_EQ(text(118), "<missing>");
  EXPECT_EQ(text(64834), "Play Brindlemoor");
  EXPECT_EQ(text(64837), "system\\Brindlemoor.exe");
}

TEST_F(ToolsTest, StampedSettingsReadBackThroughTheLauncher) {
  RunResult stamp = Stamp({"--address", "http://127.0.0.1:8080/files/", "--game-path", "system\\game.exe",
                           "--shortcut", "Brindlemoor Online", "--make-shortcut", "--extra-text", "note",
                           "--extra-flag", "1"});
  ASSERT_EQ(stamp.exitCode, 0) << Describe(stamp);
  const std::string expected =
      "extraText: note\n"
      "address: http://127.0.0.1:8080/files/\n"
      "shortcutName: Brindlemoor Online\n"
      "skipShortcut: false\n"
      "extraFlag: true\n"
      "gamePath: system\\game.exe\n"
      "forumUrl: https://www.brindlemoor.example/panel/login\n"
      "websiteUrl: https://www.brindlemoor.example/\n"
      "communityUrl: https://discord.gg/brindlemoor\n";
  RunResult show = Stamp({"--show"});
  ASSERT_EQ(show.exitCode, 0) << Describe(show);
  EXPECT_EQ(show.out, expected);

  fs::create_directories(dir.Path() / "system");
  WriteBytes(dir.Path() / "system" / "data.dat", std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8));
  // The launcher's own reader sees the same, with the stored timestamp beside the game.
  ASSERT_TRUE(LoadSettings(platform::ResourceArchive::FromFile(launcher), dir.Path().string() + "/"));
  EXPECT_EQ(DescribeSettings(AppSettings), expected);
  EXPECT_EQ(AppSettings.storedTimestamp.AsDouble(), 1.0);

  // Stamping again with defaults: item 4 "1", item 5 "0", link addresses given.
  ASSERT_EQ(Stamp({"--address", "https://a.example/", "--game-path", "game.exe", "--shortcut", "G",
                   "--website-url", "https://site.example/"})
                .exitCode,
            0);
  show = Stamp({"--show"});
  EXPECT_NE(show.out.find("skipShortcut: true\nextraFlag: false\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("websiteUrl: https://site.example/\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("forumUrl: https://www.brindlemoor.example/panel/login\n"), std::string::npos);
}

// A file without the launcher's resources is never stamped: another program, an empty
// file, a launcher cut short (its archive's trailer is at the very end).
TEST_F(ToolsTest, FilesThatAreNoLauncherAreRefusedAndLeftUntouched) {
  const std::string built = ReadBytes(launcher);
  const std::pair<const char*, std::string> cases[] = {
      {"cut by one byte", built.substr(0, built.size() - 1)},
      {"another program", ReadBytes("/bin/true")},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : cases) {
    const fs::path file = dir.Path() / "candidate";
    WriteBytes(file, bytes);
    RunResult r = RunProgram({kStampwright, file.string(), "--address", "http://h/", "--game-path", "g", "--shortcut", "G"});
    EXPECT_EQ(r.exitCode, 1) << what << "\n" << Describe(r);
    EXPECT_NE(r.err.find("launcher's resources"), std::string::npos) << what << "\n" << Describe(r);
    EXPECT_TRUE(ReadBytes(file) == bytes) << what;
  }
}

TEST_F(ToolsTest, RefusalsLeaveTheLauncherUntouched) {
  ASSERT_EQ(::chmod(launcher.c_str(), 0750), 0);
  const std::string before = ReadBytes(launcher);
  WriteBytes(dir.Path() / "not.png", "plain text");
  WriteBytes(dir.Path() / "bad.pack", std::string(40, 'x'));
  WriteBytes(dir.Path() / "bad.strings", "1 \"unterminated\n");
  const std::vector<std::string> base = {"--game-path", "g.exe", "--shortcut", "G"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {"address without a trailing slash", with({"--address", "http://h/files"}), "must end with \"/\""},
      {"missing shortcut", {"--address", "http://h/", "--game-path", "g"}, "needs --address"},
      {"text longer than an item", with({"--address", "http://h/", "--extra-text", std::string(65536, 'x')}),
       "at most 65535"},
      {"extra flag other than 0 or 1", with({"--address", "http://h/", "--extra-flag", "yes"}), "0 or 1"},
      {"link that is not a web address", with({"--address", "http://h/", "--forum-url", "file:///etc"}),
       "http://"},
      {"picture pack that is not a pack", {"--image-pack", (dir.Path() / "bad.pack").string()}, "not a sound"},
      {"missing pack file", {"--image-pack", (dir.Path() / "none").string()}, "cannot read"},
      {"font that is not a font", {"--font", "X=" + (dir.Path() / "not.png").string()}, "not a TrueType"},
      {"font without a name", {"--font", "=" + (dir.Path() / "not.png").string()}, "NAME=FILE"},
      {"broken strings file", {"--strings", (dir.Path() / "bad.strings").string()}, "line 1"},
      {"unknown option", {"--colour", "red"}, "unknown argument"},
      {"show with stamping", with({"--address", "http://h/", "--show"}), "stand alone"},
      {"nothing to do", {}, "nothing to do"},
  };
  for (const Case& c : cases) {
    RunResult r = Stamp(c.options);
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << Describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << Describe(r);
    EXPECT_EQ(ReadBytes(launcher), before) << c.what;
  }
  EXPECT_EQ(Stamp({"--show"}).exitCode, 1);  // no settings yet
  struct stat st {};
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A successful stamp keeps the permission bits too.
  ASSERT_EQ(Stamp(with({"--address", "http://h/"})).exitCode, 0);
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(ToolsTest, ReplacedResourcesReadBack) {
  const fs::path pack = dir.Path() / "new.pack";
  RunResult built = RunProgram({kImagepack, pack.string(), "-1=" + (kImages / "start_hover.png").string()});
  ASSERT_EQ(built.exitCode, 0) << Describe(built);
  const fs::path font = dir.Path() / "font.ttf";
  WriteBytes(font, std::string("\x00\x01\x00\x00", 4) + std::string(60, 'f'));
  const fs::path strings = dir.Path() / "strings.txt";
  WriteBytes(strings, "# replacement\n0 \"MYFONT|My Face\"\n1 \"Say \\\"hi\\\"\\n\"\n");
  const fs::path design = dir.Path() / "form.design";
  const std::string designText = R"({"form": {"name": "TMainForm", "width": 2, "height": 2}, "controls": []})";
  WriteBytes(design, designText);

  RunResult r = Stamp({"--image-pack", pack.string(), "--font", "MyFont=" + font.string(), "--strings",
                       strings.string(), "--design", design.string()});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);

  platform::ResourceArchive archive = platform::ResourceArchive::FromFile(launcher);
  using platform::ResourceType;
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(archive.Load(ResourceType::RcData, uint16_t{1}), bytes(ReadBytes(pack)));
  EXPECT_EQ(archive.Load(ResourceType::RcData, "MYFONT"), bytes(ReadBytes(font)));
  EXPECT_EQ(archive.Load(ResourceType::Design, "TMAINFORM"), bytes(designText));
  EXPECT_EQ(archive.Load(ResourceType::StringTable, uint16_t{1}), bytes("Say \"hi\"\n"));
  // The old string table is gone as a whole; the old font stays.
  EXPECT_FALSE(archive.Find(ResourceType::StringTable, uint16_t{2}));
  EXPECT_FALSE(archive.Find(ResourceType::StringTable, uint16_t{100}));
  EXPECT_TRUE(archive.Find(ResourceType::RcData, "CALADEA"));

  RunResult list = Stamp({"--list"});
  ASSERT_EQ(list.exitCode, 0) << Describe(list);
  EXPECT_NE(list.out.find("RCDATA   #1"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(std::to_string(fs::file_size(pack))), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("MyFont"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("DESIGN   TMAINFORM"), std::string::npos) << list.out;
}

TEST_F(ToolsTest, LauncherCarriesASoundDefaultPack) {
  auto pack = platform::ResourceArchive::FromFile(launcher).Load(platform::ResourceType::RcData, uint16_t{1});
  ASSERT_TRUE(pack);
  auto listing = platform::imagepack::ListPack(*pack);
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_FALSE(listing->empty());
}

}  // namespace
