// Shared pieces of the window tests: the launcher's own default resources with chosen
// settings, a host that records what the window asks of the desktop, pumping the event
// loop until a condition holds, and a published sample game served on 127.0.0.1.
#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Units/host/HeadlessHost.h"
#include "platform/format/Resources.h"
#include "tests/support/TestServer.h"
#include "window/MainWnd.h"

namespace window_test {

// The desktop that main() installs: records boxes, errors and close requests.
units::RecordingDesktop& Recorder();

// The resources that build/bin/launcher carries.
std::vector<platform::Resource> LauncherResources();

struct StampedSettings {
  std::string address = "http://127.0.0.1:1/";
  std::string gamePath = "bin\\game.sh";
  std::string shortcutName;
  bool makeShortcut = false;
  std::vector<std::string> links;  // forum, website, community; empty: not stamped
};

// Settings with this address and nothing else stamped.
StampedSettings AddressedTo(std::string address);
// Settings whose address no server answers (a port nothing listens on).
StampedSettings Unreachable();

// The launcher's resources with these settings stamped in.
std::vector<platform::Resource> StampedResources(const StampedSettings& settings);

// Runs the event loop until done() holds or the time is up; returns done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A host over the given resources whose outside effects are recorded; the game is
// started for real.
struct RecordingHost {
  explicit RecordingHost(std::vector<platform::Resource> resources, const std::filesystem::path& launcherFolder);

  platform::ResourceArchive archive;
  window::LauncherHost host;
  std::vector<QString> openedUrls;
  bool browserOpens = true;  // what the desktop answers for an address
  struct Shortcut {
    std::string target, name, folder, description, iconPng;
  };
  std::vector<Shortcut> shortcuts;
};

// A small game published with the publish tool into a served folder.
struct PublishedGame {
  PublishedGame();
  test_support::TempDir game, www;
  std::unique_ptr<test_support::TestServer> server;
  std::string Address() const { return server->Url("/"); }
};

// The stored design that the launcher carries, parsed.
const window::FormDesign& LauncherDesign();

// A window of this process whose installation folder (and working folder) is a fresh
// one for the test's length; the window goes first, so a run still going ends inside it.
class WindowInInstall : public testing::Test {
 protected:
  WindowInInstall();
  ~WindowInInstall() override;

  // Builds the window over these resources, the launcher's folder being `launcherFolder`
  // (the installation folder unless said otherwise).
  window::TLauncherWindow& Open(std::vector<platform::Resource> resources);
  window::TLauncherWindow& Open(std::vector<platform::Resource> resources, const std::filesystem::path& launcherFolder);

  test_support::TempDir install;
  std::unique_ptr<RecordingHost> host_;
  std::unique_ptr<window::TLauncherWindow> window_;

 private:
  std::filesystem::path previous_;
};

}  // namespace window_test
