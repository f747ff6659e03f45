// The start-up failures as a player meets them: a copy of the launcher's program entry
// (window_probe, whose boxes are answered at once) carrying the launcher's resources with
// one of them spoiled, run as a child process; its exit code and the boxes it wrote to
// standard error are checked. The same for a failed update, and the launcher itself,
// whose boxes wait for a player, for what it writes to standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/format/Resources.h"
#include "tests/support/TestServer.h"
#include "tests/window/LauncherProcess.h"
#include "tests/window/WindowFixture.h"
#include "window/AppSettings.h"
#include "window/PackContents.h"
#include "window/Settings.h"

namespace fs = std::filesystem;

namespace {

using window::EncodeSettings;
using window::SettingsResourceId;

struct Outcome {
  int exitCode = -1;  // -1: killed after the time limit or by a signal
  std::string err;
};

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs program in folder with the offscreen platform until it ends, or until `until`
// holds for what it wrote to stderr so far; kills it then, or after 20 seconds.
Outcome RunChild(const fs::path& program, const fs::path& folder,
                 const std::function<bool(const std::string& err)>& until = {}) {
  const fs::path errFile = folder / "stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Outcome o;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline || (until && until(ReadAll(errFile)))) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
  o.err = ReadAll(errFile);
  return o;
}

// Every "{dir}" in text replaced with the folder.
std::string WithFolder(std::string text, const fs::path& folder) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
    text.replace(at, 5, folder.string());
  }
  return text;
}

struct Case {
  const char* what;
  std::function<void(std::vector<platform::Resource>&, const fs::path& folder)> spoil;
  int exitCode;
  // The box as one line of stderr, "CAPTION: TEXT" with line feeds as "\n"; "{dir}"
  // stands for the launcher's folder.
  const char* box;
};

class FailureTest : public testing::TestWithParam<Case> {};

// No start-up failure ends the launcher silently: each exits 1 after its box, which
// says what is missing or damaged and where.
TEST_P(FailureTest, ShowsItsBoxAndExits) {
  const Case& c = GetParam();
  test_support::TempDir dir;
  std::vector<platform::Resource> resources = window_test::StampedResources(window_test::Unreachable());
  c.spoil(resources, dir.Path());
  const fs::path probe = window_test::InstallProbe(dir.Path(), resources);

  Outcome o = RunChild(probe, dir.Path());
  EXPECT_EQ(o.exitCode, c.exitCode) << c.what << "\n" << o.err;
  const std::vector<std::string> lines = Lines(o.err);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), WithFolder(c.box, dir.Path())), 1) << c.what << "\n" << o.err;
}

// strip cuts off the whole archive: the launcher has not even its texts, and says so.
TEST(ResourcesCutOffTest, ShowsWhatHappenedAndTheFix) {
  test_support::TempDir dir;
  const fs::path probe = dir.Path() / "launcher";
  fs::copy_file(WINDOW_PROBE, probe);
  const platform::ResourceArchive archive = platform::ResourceArchive::FromFile(probe);
  fs::resize_file(probe, archive.ProgramSize());

  Outcome o = RunChild(probe, dir.Path());
  EXPECT_EQ(o.exitCode, 1) << o.err;
  EXPECT_NE(o.err.find(std::string("Error: ") + window::ResourcesCutOffText + "\n"), std::string::npos) << o.err;
}

void Remove(std::vector<platform::Resource>& r, platform::ResourceType type, const platform::ResourceName& name) {
  std::erase_if(r, [&](const platform::Resource& x) { return x.type == type && x.name.Matches(name); });
}

platform::Resource* Find(std::vector<platform::Resource>& r, platform::ResourceType type,
                         const platform::ResourceName& name) {
  for (auto& x : r) {
    if (x.type == type && x.name.Matches(name)) return &x;
  }
  return nullptr;
}

void SetText(std::vector<platform::Resource>& r, uint16_t id, const std::string& text) {
  platform::SetResource(r, {platform::ResourceType::StringTable, id, std::vector<uint8_t>(text.begin(), text.end())});
}

using platform::ResourceType;

INSTANTIATE_TEST_SUITE_P(
    StartUp, FailureTest,
    testing::Values(
        Case{"no settings", [](auto& r, auto&) { Remove(r, ResourceType::RcData, SettingsResourceId); }, 1,
             "Error: No settings. Please use stampwright"},
        Case{"damaged settings",
             [](auto& r, auto&) {
               platform::SetResource(r, {ResourceType::RcData, SettingsResourceId, std::vector<uint8_t>{1, 2, 3}});
             },
             1, "Error: The launcher's settings are damaged. Please stamp the launcher again with stampwright"},
        Case{"data.dat cannot be read",
             [](auto&, const fs::path& d) {
               // A link that leads to itself: it exists, yet no one (root included) can open it.
               fs::create_directories(d / "bin");
               fs::create_symlink("data.dat", d / "bin" / "data.dat");
             },
             1,
             "Error: Cannot open file \"{dir}/bin/data.dat\". Too many levels of symbolic links\\nThe launcher "
             "keeps the time of the last update there. Remove the file or make it readable, then start the launcher "
             "again."},
        Case{"address without a trailing slash",
             [](auto& r, auto&) {
               platform::SetResource(r, {ResourceType::RcData, SettingsResourceId,
                                         *EncodeSettings({u"", u"http://127.0.0.1:1", u"", u"1", u"0", u"game"})});
             },
             1, "Error: Address is not ending with \"/\"! (Did you use Stampwright?)"},
        Case{"no image pack", [](auto& r, auto&) { Remove(r, ResourceType::RcData, window::kPackResourceId); }, 1,
             "Error: The launcher carries no image pack (its pictures): {dir}/launcher.\\nPlease stamp the launcher "
             "again with a complete image pack (stampwright --image-pack)."},
        Case{"damaged image pack",
             [](auto& r, auto&) { Find(r, ResourceType::RcData, window::kPackResourceId)->data[40] ^= 0x5A; }, 1,
             "Error: The launcher's image pack (its pictures) is damaged: {dir}/launcher.\\nPlease stamp the "
             "launcher again with a complete image pack (stampwright --image-pack)."},
        Case{"font resource missing", [](auto& r, auto&) { SetText(r, window::kLanguageBlockStep, "NOSUCHFONT|Caladea"); }, 1,
             "FindResource: Failure\\nThe font \"NOSUCHFONT\" is missing from {dir}/launcher."},
        Case{"font text without a bar", [](auto& r, auto&) { SetText(r, 0, "Caladea"); }, 1,
             "FindResource: Failure\\nThe language text \"Caladea\" in {dir}/launcher names no font resource (it "
             "reads RESOURCE|Face name)."},
        Case{"font not installable",
             [](auto& r, auto&) { Find(r, ResourceType::RcData, "CALADEA")->data.assign(64, 7); }, 1,
             "AddFontMemResourceEx: Failure\\nThe font \"CALADEA\" in {dir}/launcher cannot be installed: it is no "
             "usable font file."},
        Case{"design missing", [](auto& r, auto&) { Remove(r, ResourceType::Design, window::kDesignResourceName); }, 1,
             "Error: The launcher carries no window design. Please build or stamp it again."},
        Case{"design damaged",
             [](auto& r, auto&) {
               const std::string bad = R"({"form": {"name": "TMainForm", "width": 849, "height": 645}, "controls": 7})";
               Find(r, ResourceType::Design, window::kDesignResourceName)->data.assign(bad.begin(), bad.end());
             },
             1, "Error: the window design is damaged: the document: \"controls\" must be a list"},
        Case{"design without a control the window needs",
             [](auto& r, auto&) {
               const std::string bad = R"({"form": {"name": "TMainForm", "width": 849, "height": 645}, "controls": []})";
               Find(r, ResourceType::Design, window::kDesignResourceName)->data.assign(bad.begin(), bad.end());
             },
             1, "Error: the window design is damaged: the controls: the window's control \"background\" is missing"}),
    [](const testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

// A failed fetch shows its box, then the window closes: a failure, never success.
TEST(FailedUpdateTest, BoxThenTheWindowClosesWithExitCodeOne) {
  test_support::TempDir dir;
  // The list names a file the server does not have: the batch answers "Missing".
  test_support::TempDir www;
  www.Write("files.xml", "<files><normal path=\"data\\gone.txt\" size=\"30\" hash=\"" + std::string(32, 'a') +
                             "\" timestamp=\"5\"/></files>");
  test_support::TestServer server({.root = www.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  const fs::path probe = window_test::InstallProbe(dir.Path(), window_test::AddressedTo(server.Url("/")));

  Outcome o = RunChild(probe, dir.Path());
  EXPECT_EQ(o.exitCode, 1) << o.err;
  const std::vector<std::string> lines = Lines(o.err);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Unable to download...: data/gone.txt\\nPath is case-sensitive - try to correct it."),
            1)
      << o.err;
  EXPECT_FALSE(fs::exists(dir.Path() / "bin" / "data.dat"));
}

// The launcher itself, whose boxes wait for a player: each box is on stderr before it
// shows, a start-up box and a run's box alike, with the reason the run failed.
TEST(LauncherStandardErrorTest, EveryBoxIsWrittenBeforeItShows) {
  struct Case {
    const char* what;
    bool withSettings;
    const char* line;
  } cases[] = {
      {"no settings", false, "Error: No settings. Please use stampwright"},
      {"no server", true, "Unable to download...: files.xml: Couldn't connect to server: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    std::vector<platform::Resource> resources = window_test::StampedResources(window_test::Unreachable());
    if (!c.withSettings) Remove(resources, ResourceType::RcData, SettingsResourceId);
    const fs::path launcher = window_test::InstallProbe(dir.Path(), resources, LAUNCHER_PROGRAM);

    const std::string expected = std::string(c.line) + "\n";
    Outcome o = RunChild(launcher, dir.Path(), [&](const std::string& err) { return err.find(expected) != std::string::npos; });
    // Still waiting for its box to be dismissed when the line was there.
    EXPECT_EQ(o.exitCode, -1) << o.err;
    EXPECT_NE(o.err.find(expected), std::string::npos) << o.err;
  }
}

}  // namespace
