// One launcher per folder on Windows: the claim through the named mutex, the request over
// the pipe, and the name that every spelling of a folder shares.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Paths.h"
#include "tests/support/TempDir.h"
#include "window/SingleInstance.h"

namespace fs = std::filesystem;
using window::InstanceSocketPath;
using window::SingleInstance;

namespace {

TEST(WindowsInstanceName, OneFolderOneNameWhateverItsSpelling) {
  const test_support::TempDir dir;
  const fs::path game = dir.Path() / "Game";
  fs::create_directories(game);
  const std::string name = InstanceSocketPath(game);
  EXPECT_EQ(name.rfind("brindlemoor-launcher-", 0), 0u) << name;
  std::wstring upper = game.native();
  for (wchar_t& c : upper) c = static_cast<wchar_t>(::towupper(c));
  std::wstring slashed = game.native();
  for (wchar_t& c : slashed) c = c == L'\\' ? L'/' : c;
  for (const fs::path& spelling : {fs::path(upper), fs::path(slashed), fs::path(game.native() + L"\\"),
                                   game / ".." / "Game" / "."}) {
    EXPECT_EQ(InstanceSocketPath(spelling), name) << platform::PathToUtf8(spelling);
  }
  EXPECT_NE(InstanceSocketPath(dir.Path() / "Other"), name);
}

// Runs the event loop until `done` or ten seconds have passed. (A bound, not a speed check.)
template <typename Done>
bool PumpUntil(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

TEST(WindowsSingleInstance, ALaterStartHandsItsTokenToTheFirstAndTheClaimEndsWithIt) {
  int argc = 1;
  char name[] = "window_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const test_support::TempDir dir;
  const fs::path game = dir.Path() / "Game";
  fs::create_directories(game);

  SingleInstance::Claim first = SingleInstance::ClaimFolder(game, {});
  ASSERT_FALSE(first.anotherRuns);
  ASSERT_TRUE(first.instance);
  QString received = "(none)";
  first.instance->SetActivationHandler([&](const QString& token) { received = token; });

  // The later start waits on the pipe, so it runs beside this thread's event loop.
  std::atomic<bool> finished = false;
  bool another_runs = false;
  bool got_instance = true;
  std::thread later([&] {
    SingleInstance::Claim claim = SingleInstance::ClaimFolder(game / ".." / "GAME", "token-42");
    another_runs = claim.anotherRuns;
    got_instance = claim.instance != nullptr;
    finished = true;
  });
  const bool handed = PumpUntil([&] { return finished && received == "token-42"; });
  later.join();
  EXPECT_TRUE(handed) << received.toStdString();
  EXPECT_TRUE(another_runs);
  EXPECT_FALSE(got_instance);

  // Another folder is claimed apart.
  SingleInstance::Claim other = SingleInstance::ClaimFolder(dir.Path() / "Other", {});
  EXPECT_FALSE(other.anotherRuns);
  EXPECT_TRUE(other.instance);

  // The first launcher ends: the folder is free again.
  first.instance.reset();
  SingleInstance::Claim next = SingleInstance::ClaimFolder(game, {}, std::chrono::milliseconds(0));
  EXPECT_FALSE(next.anotherRuns);
  EXPECT_TRUE(next.instance);
}

}  // namespace
