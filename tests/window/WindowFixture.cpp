/*
 * Prepares what a window test needs: resources with chosen settings, a recording host, a published
 * game on a local server and a temporary installation folder. Settings are encoded into one
 * resource of the launcher's own set; Open packs that set into an archive inside a RecordingHost
 * and builds the window over it with the launcher's design. The fixture changes the working folder
 * and the launcher folder for the whole process, and puts back the former and clears the latter at
 * the end.
 */
#include "tests/window/WindowFixture.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdlib>
#include <stdexcept>

#include "platform/Paths.h"
#include "platform/Text.h"
#include "window/actions/GameStart.h"
#include "window/Settings.h"

namespace window_test {

using window::EncodeSettings;
using window::SettingsResourceId;

units::RecordingDesktop& Recorder() {
  // One desktop for the whole process: its records carry over between tests, so a test compares
  // counts with those taken before its own actions.
  static units::RecordingDesktop desktop;
  return desktop;
}

std::vector<platform::Resource> LauncherResources() {
  platform::ResourceArchive archive = platform::ResourceArchive::FromFile(LAUNCHER_PROGRAM);
  std::optional<std::vector<platform::Resource>> all = archive.LoadAll();
  if (!all || all->empty()) throw std::runtime_error("the launcher carries no resources: " LAUNCHER_PROGRAM);
  return *all;
}

std::vector<platform::Resource> StampedResources(const StampedSettings& s) {
  std::vector<platform::Resource> resources = LauncherResources();
  // Positions carry the meaning: address at 1, shortcut name at 2, game path at 5, links from 6
  // on. Item 3 is inverted: makeShortcut true gives "0". Three links make nine items, no links
  // six.
  std::vector<std::u16string> items = {u"", platform::Utf8ToUtf16(s.address), platform::Utf8ToUtf16(s.shortcutName),
                                       s.makeShortcut ? u"0" : u"1", u"0", platform::Utf8ToUtf16(s.gamePath)};
  for (const std::string& link : s.links) items.push_back(platform::Utf8ToUtf16(link));
  platform::SetResource(resources, {platform::ResourceType::RcData, SettingsResourceId, *EncodeSettings(items)});
  return resources;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

RecordingHost::RecordingHost(std::vector<platform::Resource> resources, const std::filesystem::path& launcherFolder) {
  const std::vector<uint8_t> bytes = platform::BuildResourceArchive(resources);
  archive = platform::ResourceArchive::FromBytes(bytes);
  // The host points at this object's archive and its callbacks capture this, so a RecordingHost
  // must stay at one address; the fixture keeps it behind a unique_ptr.
  host.resources = &archive;
  host.launcherFolder = launcherFolder.string();
  if (!host.launcherFolder.ends_with('/')) host.launcherFolder += '/';
  host.executablePath = launcherFolder / "launcher";
  host.startGame = window::StartGame;
  // browserOpens is read at each call, so a test can change the answer after construction.
  host.openUrl = [this](const QString& url) {
    openedUrls.push_back(url);
    return browserOpens;
  };
  host.createDesktopIcon = [this](const std::string& target, const std::string& name, const std::string& folder,
                                  const std::string& description, const std::string& iconPng) {
    shortcuts.push_back({target, name, folder, description, iconPng});
  };
}

PublishedGame::PublishedGame() {
  game.Write("bin/game.sh", "#!/bin/sh\necho started > \"$(dirname \"$0\")/../started.txt\"\n");
  game.Write("data/notes.txt", "a small file\n");
  std::string big;
  // Rows 0 to 19999 come to 188890 bytes: 88890 digits plus five other characters in each row.
  for (int i = 0; i < 20000; ++i) big += "row " + std::to_string(i) + "\n";
  game.Write("data/rows.txt", big);
  // The quotes keep paths with spaces whole for the shell; a path containing a single quote would
  // break the command.
  const std::string command =
      std::string(PUBLISH_PROGRAM) + " '" + game.Path().string() + "' '" + www.Path().string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("publish failed: " + command);
  test_support::TestServer::Options options;
  options.root = www.Path();
  options.scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})";
  server = std::make_unique<test_support::TestServer>(options);
}

const window::FormDesign& LauncherDesign() {
  // Read and parsed on the first call only; later windows share the result.
  static const window::FormDesign design = [] {
    platform::ResourceArchive archive = platform::ResourceArchive::FromFile(LAUNCHER_PROGRAM);
    auto bytes = archive.Load(platform::ResourceType::Design, window::kDesignResourceName);
    if (!bytes) throw std::runtime_error("the launcher carries no design");
    return window::ParseDesign(QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())))
        .value();
  }();
  return design;
}

StampedSettings AddressedTo(std::string address) {
  StampedSettings settings;
  settings.address = std::move(address);
  return settings;
}

StampedSettings Unreachable() { return AddressedTo("http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/"); }

WindowInInstall::WindowInInstall() : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(install.Path());
  platform::SetLauncherFolder(install.Path().string() + "/");
}

WindowInInstall::~WindowInInstall() {
  // The window has to go before the folders are restored and before host_, over which it was
  // built, is destroyed.
  window_.reset();  // waits for a run still going
  std::filesystem::current_path(previous_);
  platform::SetLauncherFolder("");
}

window::TLauncherWindow& WindowInInstall::Open(std::vector<platform::Resource> resources) {
  return Open(std::move(resources), install.Path());
}

window::TLauncherWindow& WindowInInstall::Open(std::vector<platform::Resource> resources,
                                               const std::filesystem::path& launcherFolder) {
  // The host comes first because the window's constructor takes it.
  host_ = std::make_unique<RecordingHost>(std::move(resources), launcherFolder);
  window_ = std::make_unique<window::TLauncherWindow>(LauncherDesign(), host_->host);
  return *window_;
}

}  // namespace window_test
