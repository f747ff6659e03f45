// The start-up failures as a player meets them: a copy of the launcher's program entry
// (window_probe) carrying the launcher's resources with one of them spoiled, run as a
// child process; its boxes and exit code are checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/Resources.h"
#include "tests/support/TestServer.h"
#include "tests/window/WindowFixture.h"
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

// Runs program in folder with the offscreen platform; kills it after 20 seconds.
Outcome RunChild(const fs::path& program, const fs::path& folder) {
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
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
  std::ifstream in(errFile);
  o.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return o;
}

struct Case {
  const char* what;
  std::function<void(std::vector<platform::Resource>&, const fs::path& folder)> spoil;
  int exitCode;
  const char* box;  // a line the child must print; empty: none at all
};

class FailureTest : public testing::TestWithParam<Case> {};

TEST_P(FailureTest, ShowsItsBoxAndExits) {
  const Case& c = GetParam();
  test_support::TempDir dir;
  const fs::path probe = dir.Path() / "launcher";
  fs::copy_file(WINDOW_PROBE, probe);
  window_test::StampedSettings settings;
  settings.address = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/";
  std::vector<platform::Resource> resources = window_test::StampedResources(settings);
  c.spoil(resources, dir.Path());
  const platform::Status written = platform::RewriteResources(probe, resources);
  ASSERT_TRUE(written.ok()) << written.error().Message();

  Outcome o = RunChild(probe, dir.Path());
  EXPECT_EQ(o.exitCode, c.exitCode) << c.what << "\n" << o.err;
  std::string boxes;
  std::istringstream lines(o.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) boxes += line + "\n";
  }
  if (*c.box == '\0') {
    EXPECT_EQ(boxes, "") << c.what;
  } else {
    EXPECT_EQ(boxes, std::string(c.box) + "\n") << c.what;
  }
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
  EXPECT_NE(o.err.find(std::string("[Error] ") + window::ResourcesCutOffText + "\n"), std::string::npos) << o.err;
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
             "[Error] No settings. Please use stampwright"},
        Case{"data.dat cannot be read",
             [](auto&, const fs::path& d) {
               // A link that leads to itself: it exists, yet no one (root included) can open it.
               fs::create_directories(d / "bin");
               fs::create_symlink("data.dat", d / "bin" / "data.dat");
             },
             1, ""},
        Case{"address without a trailing slash",
             [](auto& r, auto&) {
               platform::SetResource(r, {ResourceType::RcData, SettingsResourceId,
                                         *EncodeSettings({u"", u"http://127.0.0.1:1", u"", u"1", u"0", u"game"})});
             },
             1, "[Error] Address is not ending with \"/\"! (Did you use Stampwright?)"},
        Case{"no image pack", [](auto& r, auto&) { Remove(r, ResourceType::RcData, window::kPackResourceId); }, 1, ""},
        Case{"damaged image pack",
             [](auto& r, auto&) { Find(r, ResourceType::RcData, window::kPackResourceId)->data[40] ^= 0x5A; }, 1, ""},
        Case{"font resource missing", [](auto& r, auto&) { SetText(r, window::kLanguageBlockStep, "NOSUCHFONT|Caladea"); }, 1,
             "[FindResource] Failure"},
        Case{"font text without a bar", [](auto& r, auto&) { SetText(r, 0, "Caladea"); }, 1, "[FindResource] Failure"},
        Case{"font not installable",
             [](auto& r, auto&) { Find(r, ResourceType::RcData, "CALADEA")->data.assign(64, 7); }, 1,
             "[AddFontMemResourceEx] Failure"},
        Case{"design missing", [](auto& r, auto&) { Remove(r, ResourceType::Design, window::kDesignResourceName); }, 1,
             "[Error] The launcher carries no window design. Please build or stamp it again."},
        Case{"design damaged",
             [](auto& r, auto&) {
               const std::string bad = R"({"form": {"name": "TMainForm", "width": 849, "height": 645}, "controls": 7})";
               Find(r, ResourceType::Design, window::kDesignResourceName)->data.assign(bad.begin(), bad.end());
             },
             1, "[Error] the window design is damaged: the document: \"controls\" must be a list"},
        Case{"design without a control the window needs",
             [](auto& r, auto&) {
               const std::string bad = R"({"form": {"name": "TMainForm", "width": 849, "height": 645}, "controls": []})";
               Find(r, ResourceType::Design, window::kDesignResourceName)->data.assign(bad.begin(), bad.end());
             },
             1, "[Error] the window design is damaged: the controls: the window's control \"background\" is missing"}),
    [](const testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
