// The window's actions on Windows, in real folders: the game started through
// CreateProcessW, the desktop shortcut as a shell link read back through the shell, and
// the addresses the shell may be handed.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "tests/support/TempDir.h"
#include "window/actions/GameStart.h"
#include "window/actions/Misc.h"
#include "window/actions/OpenAddress.h"

using namespace window;
namespace fs = std::filesystem;
using Outcome = GameStartResult::Outcome;

namespace {

// Binary mode keeps carriage returns as they were written; Lines strips them later. A file that
// cannot be opened reads as an empty string, not as an error.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to ten seconds for the file a started program writes. (A bound on a wait,
// not a speed check.)
std::optional<std::string> WaitForFile(const fs::path& path) {
  // Finding the file counts as finding all of it: the helper renames a finished file into place,
  // so a half-written marker is never seen here. The error_code overload makes a failed lookup
  // count as "not there yet" instead of throwing.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::exists(path, ec)) return ReadText(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Splits at newlines and drops one carriage return from each line's end. A final newline adds no
// empty line, so the helper's "0\nFOLDER\nGAME\n" gives exactly three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The test game, built beside this program.
fs::path GameHelper() { return platform::ExecutablePath().parent_path() / "windows_game_helper.exe"; }

// The marker's path reaches the game through this process's environment, which the started game
// has to inherit; what the game writes there is the only evidence of how it was started.
class GameStartOnWindows : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a helper that was not built shows
    // up as that and not as a failed start.
    ASSERT_TRUE(fs::exists(GameHelper())) << platform::PathToUtf8(GameHelper());
    ::SetEnvironmentVariableW(L"GAME_MARKER", marker_.c_str());
  }
  void TearDown() override { ::SetEnvironmentVariableW(L"GAME_MARKER", nullptr); }

  // Creates the missing folders above the game and replaces a file already there.
  void PlaceGame(const fs::path& at) const {
    fs::create_directories(at.parent_path());
    fs::copy_file(GameHelper(), at, fs::copy_options::overwrite_existing);
  }

  // Has to stay the first member: the two paths below are built from it, and members are
  // initialised in the order of their declaration.
  test_support::TempDir temp_;
  const fs::path marker_ = temp_.Path() / "marker";
  const fs::path launcher_ = temp_.Path() / "launcher.exe";
};

TEST_F(GameStartOnWindows, StartsTheGameInTheLauncherFolderWithoutArgumentsWhateverItsPathHolds) {
  struct Case {
    std::string folder;     // the launcher's folder under the temporary folder (UTF-8)
    std::string on_disk;    // the game below it, as it is on disk
    std::string game_path;  // the configured game path
  };
  // The path on disk and the configured path differ in the last three cases only: in letter case,
  // by a leading separator and in the kind of separator. The others use one spelling for both and
  // test the characters in it.
  const std::vector<Case> cases = {
      {"plain", "game.exe", "game.exe"},
      {"with spaces\\and more", "bin dir\\the game.exe", "bin dir\\the game.exe"},
      {"q'uote $HOME %PATH% ;&^", "b$x\\g(a)me 1.exe", "b$x\\g(a)me 1.exe"},
      {"Spiel \xc3\xbc\xc3\x9f", "\xe6\xb8\xb8\xe6\x88\x8f\\game.exe", "\xe6\xb8\xb8\xe6\x88\x8f\\game.exe"},
      {"letter case", "Bin\\Game.EXE", "bin\\game.exe"},
      {"leading separator", "game.exe", "\\game.exe"},
      {"forward slashes", "bin\\game.exe", "bin/game.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The previous case's marker would satisfy WaitForFile at once and hide a game that did not
    // start.
    fs::remove(marker_);
    const fs::path folder = temp_.Path() / platform::PathFromUtf8(c.folder);
    const fs::path game = folder / platform::PathFromUtf8(c.on_disk);
    PlaceGame(game);
    // The folder carries a trailing separator here and none in RefusesWhatCannotBeTheGame, so both
    // forms are covered.
    const GameStartResult result = StartGame(platform::PathToUtf8(folder) + "\\", c.game_path, launcher_);
    ASSERT_EQ(result.outcome, Outcome::Started) << result.reason;
    const std::optional<std::string> seen = WaitForFile(marker_);
    ASSERT_TRUE(seen) << "the game did not run";
    const std::vector<std::string> lines = Lines(*seen);
    ASSERT_EQ(lines.size(), 3u) << *seen;
    EXPECT_EQ(lines[0], "0") << "the game got arguments";
    // Compares which file or folder the paths lead to, not their text, so "bin\game.exe" and
    // "Bin\Game.EXE" count as the same game.
    EXPECT_TRUE(fs::equivalent(platform::PathFromUtf8(lines[1]), folder)) << lines[1];
    EXPECT_TRUE(fs::equivalent(platform::PathFromUtf8(lines[2]), game)) << lines[2];
  }
}

TEST_F(GameStartOnWindows, RefusesWhatCannotBeTheGame) {
  const fs::path folder = temp_.Path() / "install";
  fs::create_directories(folder / "data");
  // The launcher is a copy of the helper too, so starting it by mistake would write the marker
  // that the end of the test looks for.
  PlaceGame(launcher_);
  fs::copy_file(launcher_, folder / "launcher.exe");
  struct Case {
    std::string game_path;
    fs::path launcher;
    Outcome outcome;
    std::string reason_start;
  };
  const std::vector<Case> cases = {
      {"bin\\game.exe", launcher_, Outcome::Failed, kGameNotInstalled},
      {"data", launcher_, Outcome::Failed, kGameNotExecutable},
      {"launcher.exe", folder / "launcher.exe", Outcome::LauncherItself, ""},
      {"LAUNCHER.EXE", folder / "launcher.exe", Outcome::LauncherItself, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game_path);
    const GameStartResult result = StartGame(platform::PathToUtf8(folder), c.game_path, c.launcher);
    EXPECT_EQ(result.outcome, c.outcome);
    // Compares only as many characters as reason_start has, so a reason may go on with details
    // after the fixed text.
    EXPECT_EQ(result.reason.substr(0, c.reason_start.size()), c.reason_start) << result.reason;
    if (c.outcome == Outcome::Failed) {
      EXPECT_EQ(GameStartFailureText(result), platform::PathToUtf8(result.path) + "\n" + result.reason);
    }
  }
  // A start would have written the marker by now (the game takes milliseconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker_)) << "something was started";
}

// COM for the calling thread during a test.
class ComThread {
 public:
  ComThread() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComThread() {
    // Every successful CoInitializeEx needs its own CoUninitialize, also when it reports that COM
    // was already initialised on the thread. A failed one must not be balanced.
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }

 private:
  HRESULT result_;
};

// Lets unique_ptr give back a COM reference instead of deleting the object. unique_ptr does not
// call it for a null pointer.
struct ComRelease {
  void operator()(IUnknown* object) const { object->Release(); }
};

struct LinkFields {
  std::wstring target, working_folder, description;
};

// Reads a shell link back through the shell.
std::optional<LinkFields> ReadLink(const fs::path& file) {
  IShellLinkW* raw = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&raw)))) {
    return std::nullopt;
  }
  const std::unique_ptr<IShellLinkW, ComRelease> link(raw);
  IPersistFile* raw_file = nullptr;
  // The same object seen through its file interface: Load on it fills the fields that link returns
  // below. QueryInterface adds a reference of its own, so both pointers release one.
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&raw_file)))) return std::nullopt;
  const std::unique_ptr<IPersistFile, ComRelease> persist(raw_file);
  if (FAILED(persist->Load(file.c_str(), STGM_READ))) return std::nullopt;
  // One buffer serves all three reads. Assigning from c_str() stops at the terminating null;
  // copying the buffer itself would give strings of 32768 characters that equal no expected value.
  std::wstring buffer(32768, L'\0');
  LinkFields fields;
  if (FAILED(link->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, SLGP_RAWPATH))) return std::nullopt;
  fields.target = buffer.c_str();
  if (FAILED(link->GetWorkingDirectory(buffer.data(), static_cast<int>(buffer.size())))) return std::nullopt;
  fields.working_folder = buffer.c_str();
  if (FAILED(link->GetDescription(buffer.data(), static_cast<int>(buffer.size())))) return std::nullopt;
  fields.description = buffer.c_str();
  return fields;
}

// Bare file names in no particular order, so callers compare only with an empty list or a single
// entry. Throws when the folder does not exist.
std::vector<fs::path> Entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename());
  return entries;
}

// com_ comes first, so COM is ready before a test body runs and is given up after the other
// members are gone. The folders are only named here; each test creates the ones it needs, and no
// file is ever put at target_.
class ShortcutOnWindows : public testing::Test {
 protected:
  ComThread com_;
  test_support::TempDir temp_;
  const fs::path desktop_ = temp_.Path() / "Desktop";
  const fs::path install_ = temp_.Path() / platform::PathFromUtf8("Spiele \xc3\xbc\\Brindlemoor");
  const std::string target_ = platform::PathToUtf8(install_ / "launcher.exe");
};

TEST_F(ShortcutOnWindows, PutsALinkToTheLauncherOnTheDesktopAndReplacesAnOlderOne) {
  fs::create_directories(desktop_);
  fs::create_directories(install_);
  const std::string name = "Brindlemoor \xc3\x9c";
  const ShortcutFolders folders{desktop_, {}, {}};
  // Both rounds use the same name, so the second finds the first one's link in place and has to
  // replace it; the description tells which of them was read back.
  for (const std::string description : {"Play the game", "The launcher, newer"}) {
    SCOPED_TRACE(description);
    CreateDesktopIcon(target_, name, "org.example.brindlemoor", platform::PathToUtf8(install_), description, "png",
                      folders);
    const fs::path link = desktop_ / platform::PathFromUtf8(name + ".lnk");
    ASSERT_EQ(Entries(desktop_), std::vector<fs::path>{link.filename()}) << "exactly the link, no temporary file";
    const std::optional<LinkFields> fields = ReadLink(link);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->target, platform::PathFromUtf8(target_).native());
    EXPECT_EQ(fields->working_folder, install_.native());
    EXPECT_EQ(fields->description, platform::PathFromUtf8(description).native());
  }
}

TEST_F(ShortcutOnWindows, MakesNothingWithoutADesktopOrWithAnUnusableName) {
  CreateDesktopIcon(target_, "Brindlemoor", "id", platform::PathToUtf8(install_), "d", {}, ShortcutFolders{desktop_, {}, {}});
  EXPECT_FALSE(fs::exists(desktop_)) << "the desktop folder is not created";

  fs::create_directories(desktop_);
  // Characters Windows forbids in names, trailing dots and spaces, device names in any letter case
  // or with an extension, and bytes that are not UTF-8. The last is a matter of length: 252
  // characters and ".lnk" make 256, one more than a file name may have.
  const std::vector<std::string> unusable = {
      "", ".", "..", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "tab\there",
      "trailing.", "trailing ", "con", "CON", "nul.txt", "Com1", "lpt9.lnk", "\xff\xfe", "\xc3",
      std::string(252, 'x'),
  };
  for (const std::string& name : unusable) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsUsableShortcutName(name));
    CreateDesktopIcon(target_, name, "id", platform::PathToUtf8(install_), "d", {}, ShortcutFolders{desktop_, {}, {}});
  }
  EXPECT_TRUE(Entries(desktop_).empty());
  for (const std::string name : {"Brindlemoor", "com10", "a.b", "Spiel \xc3\xbc", "console"}) {
    EXPECT_TRUE(IsUsableShortcutName(name)) << name;
  }
  // The longest name that fits: 251 + 4 = 255.
  EXPECT_TRUE(IsUsableShortcutName(std::string(251, 'x')));
}

TEST(OpenAddressOnWindows, OnlyWebAddressesReachTheShell) {
  for (const char* refused : {"", "file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe", "ftp://example.com/",
                              "javascript:alert(1)", "http://", "mailto:a@example.com", "\\\\server\\share\\x.exe"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(OpenableWebAddress(QString::fromUtf8(refused)));
    EXPECT_FALSE(OpenWithDesktop(QString::fromUtf8(refused)));
  }
  for (const char* accepted : {"http://example.com", "HTTPS://example.com/forum?x=1&y=2", "https://127.0.0.1:8080/a"}) {
    // Accepted addresses go through the check alone, never to OpenWithDesktop, so the test opens
    // no browser.
    EXPECT_TRUE(OpenableWebAddress(QString::fromUtf8(accepted))) << accepted;
  }
}

}  // namespace
