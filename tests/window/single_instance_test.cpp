// One launcher per installation folder: a second start raises the first one's window and
// ends at once, and a socket left by a killed launcher does not stand in the way.
#include <signal.h>

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/Paths.h"
#include "tests/support/TestServer.h"
#include "tests/window/LauncherProcess.h"
#include "tests/window/WindowFixture.h"
#include "window/SingleInstance.h"

namespace fs = std::filesystem;
using namespace window_test;
using Clock = std::chrono::steady_clock;

namespace {

TEST(InstanceSocketPathTest, OneFolderOneShortName) {
  test_support::TempDir dir;
  fs::create_directories(dir.Path() / "game");
  fs::create_symlink(dir.Path() / "game", dir.Path() / "link");
  const std::string path = window::InstanceSocketPath(dir.Path() / "game");
  EXPECT_EQ(window::InstanceSocketPath(dir.Path() / "game/"), path);
  EXPECT_EQ(window::InstanceSocketPath(dir.Path() / "link"), path);
  EXPECT_EQ(window::InstanceSocketPath(dir.Path() / "game" / ".." / "game"), path);
  EXPECT_NE(window::InstanceSocketPath(dir.Path()), path);
  // However deep the folder, the name fits a socket address (107 bytes).
  fs::path deep = dir.Path();
  for (int i = 0; i < 20; ++i) deep /= "a-rather-long-folder-name";
  EXPECT_LE(window::InstanceSocketPath(deep).size(), 107u);
}

using SingleInstanceTest = WindowInInstall;

TEST_F(SingleInstanceTest, SecondStartEndsAtOnceAndTheFirstWindowComesBack) {
  // The first launcher: this process's window, minimised, answering for the folder.
  window::SingleInstance::Claim first = window::SingleInstance::ClaimFolder(install.Path(), {});
  ASSERT_FALSE(first.anotherRuns);
  ASSERT_NE(first.instance, nullptr);
  Open(StampedResources(Unreachable()));
  QString received = "none";
  first.instance->SetActivationHandler([&](const QString& token) {
    received = token;
    window_->Activate(token);
  });
  window_->showMinimized();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()) || window_->isMinimized());
  ASSERT_TRUE(window_->isMinimized());

  // The second: a real launcher started in the same folder by a desktop that gave it a
  // token.
  const fs::path program = InstallProbe(install.Path(), Unreachable());
  const auto started = Clock::now();
  LauncherProcess second(program, {{"XDG_ACTIVATION_TOKEN", "token-of-the-second-start"}});
  const std::optional<int> code = second.WaitForExit(std::chrono::seconds(10));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ASSERT_TRUE(code.has_value()) << second.Stderr();
  std::printf("[ measured ] a second start ended %lld ms after it began\n", static_cast<long long>(took.count()));
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(BoxLines(second.Stderr()), "");

  ASSERT_TRUE(PumpUntil([&] { return received != "none"; }, std::chrono::seconds(5)));
  EXPECT_EQ(received, "token-of-the-second-start");
  EXPECT_FALSE(window_->isMinimized());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(qEnvironmentVariable("XDG_ACTIVATION_TOKEN"), "token-of-the-second-start");
  qunsetenv("XDG_ACTIVATION_TOKEN");
}

TEST_F(SingleInstanceTest, ASecondStartWithoutATokenBringsTheWindowBackToo) {
  window::SingleInstance::Claim first = window::SingleInstance::ClaimFolder(install.Path(), {});
  ASSERT_NE(first.instance, nullptr);
  Open(StampedResources(Unreachable()));
  std::optional<QString> received;
  first.instance->SetActivationHandler([&](const QString& token) {
    received = token;
    window_->Activate(token);
  });
  window_->showMinimized();
  ASSERT_TRUE(window_->isMinimized());

  // Started from a terminal: no desktop gave it a token.
  ASSERT_TRUE(qEnvironmentVariableIsEmpty("XDG_ACTIVATION_TOKEN"));
  ASSERT_TRUE(qEnvironmentVariableIsEmpty("DESKTOP_STARTUP_ID"));
  LauncherProcess second(InstallProbe(install.Path(), Unreachable()));
  EXPECT_EQ(second.WaitForExit(std::chrono::seconds(10)), std::optional<int>(0)) << second.Stderr();
  ASSERT_TRUE(PumpUntil([&] { return received.has_value(); }, std::chrono::seconds(5)))
      << "the first launcher ignored a start without a token";
  EXPECT_EQ(*received, QString());
  EXPECT_FALSE(window_->isMinimized());
  EXPECT_TRUE(window_->isVisible());
}

// Two real launchers; the first one is then ended with SIGKILL (its socket stays behind)
// or SIGTERM (it removes it).
TEST(SingleInstanceProcessTest, ASecondLauncherEndsWhileTheFirstRuns) {
  test_support::TempDir install;
  const fs::path program = InstallProbe(install.Path(), Unreachable());
  const fs::path socket = window::InstanceSocketPath(install.Path());
  LauncherProcess first(program);
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(socket); }, std::chrono::seconds(20))) << first.Stderr();

  LauncherProcess second(program);
  EXPECT_EQ(second.WaitForExit(std::chrono::seconds(10)), std::optional<int>(0)) << second.Stderr();
  EXPECT_TRUE(first.Running());

  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitForExit(std::chrono::seconds(10)), std::optional<int>(128 + SIGTERM)) << first.Stderr();
  EXPECT_FALSE(fs::exists(socket)) << "a launcher that ends removes its socket";
}

TEST(SingleInstanceProcessTest, ASocketLeftByAKilledLauncherDoesNotBlockTheNext) {
  test_support::TempDir install;
  const fs::path program = InstallProbe(install.Path(), Unreachable());
  const fs::path socket = window::InstanceSocketPath(install.Path());
  {
    LauncherProcess killed(program);
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(socket); }, std::chrono::seconds(20))) << killed.Stderr();
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.WaitForExit(std::chrono::seconds(10)), std::nullopt);
  }
  ASSERT_TRUE(fs::exists(socket)) << "the killed launcher's socket should still be there";

  LauncherProcess next(program);
  // It stays: it is the folder's launcher now, and answers for it.
  EXPECT_EQ(next.WaitForExit(std::chrono::seconds(2)), std::nullopt) << next.Stderr();
  ASSERT_TRUE(next.Running()) << next.Stderr();
  window::SingleInstance::Claim probe = window::SingleInstance::ClaimFolder(install.Path(), {});
  EXPECT_TRUE(probe.anotherRuns);
  next.Signal(SIGINT);
  EXPECT_EQ(next.WaitForExit(std::chrono::seconds(10)), std::optional<int>(128 + SIGINT)) << next.Stderr();
}

}  // namespace
