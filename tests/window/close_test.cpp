// Closing the launcher in every phase of a run: the window manager's close and the Close
// button on a window in this process, SIGTERM, SIGINT and SIGHUP on a real launcher
// process, each while a real server holds the run in that phase. Whatever the way, the
// run ends promptly, shows no box, leaves no staged file, releases the lock (the next
// run finds nothing to clean up) and the next run succeeds.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Units/run/EnglishTexts.h"
#include "Units/install/InstallLock.h"
#include "Units/run/StatusText.h"
#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/Paths.h"
#include "tests/support/RunProgram.h"
#include "tests/window/LauncherProcess.h"
#include "tests/window/WindowFixture.h"

namespace fs = std::filesystem;
using namespace window_test;
using Clock = std::chrono::steady_clock;

namespace {

// The served game: a large file (random bytes, fetched by a request of its own) and
// small files (fetched in batches); published once as it is, once with a newer launcher
// beside it. Every case runs in a process of its own, and publishing the large file
// takes seconds: the sites are made once per build of publish, in the build tree, under
// a lock.
struct Sites {
  fs::path plain, withSelf;
};

void Publish(const fs::path& game, const fs::path& www, const std::string& extra) {
  const std::string command =
      std::string(PUBLISH_PROGRAM) + " '" + game.string() + "' '" + www.string() + "'" + extra + " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("publish failed: " + command);
}

Sites MakeSites() {
  const fs::path publish = PUBLISH_PROGRAM;
  const auto built = fs::last_write_time(publish).time_since_epoch().count();
  const fs::path root = fs::path(CLOSE_TEST_SITES) / std::to_string(built);
  const Sites sites{root / "plain", root / "with-self"};
  fs::create_directories(root.parent_path());
  platform::Result<platform::FileHandle> lock =
      platform::FileHandle::Open((root.parent_path() / "lock").string(), O_RDWR | O_CREAT, 0644);
  if (!lock || ::flock(lock->get(), LOCK_EX) != 0) throw std::runtime_error("cannot lock " + root.string());
  if (fs::exists(root / "complete")) return sites;
  fs::remove_all(root.parent_path() / "making");
  const fs::path making = root.parent_path() / "making";
  const fs::path game = making / "game";
  std::mt19937 random(17);
  std::string big(10 << 20, '\0');
  for (char& c : big) c = static_cast<char>(random());
  fs::create_directories(game / "data");
  test_support::WriteBytes(game / "big.bin", big);
  for (int i = 0; i < 12; ++i) {
    test_support::WriteBytes(game / "data" / ("item" + std::to_string(i) + ".txt"), std::string(3000 + i, 'a' + i));
  }
  // Random too, so that its reply is long enough to be held after its first bytes.
  fs::create_directories(making / "new");
  test_support::WriteBytes(making / "new" / "launcher", big.substr(0, 300000));
  Publish(game, making / "plain", "");
  // Unchanged files keep their .bz2: the second site costs no compression.
  fs::copy(making / "plain", making / "with-self", fs::copy_options::recursive);
  Publish(game, making / "with-self", " --self '" + (making / "new" / "launcher").string() + "'");
  fs::remove_all(root);
  fs::create_directories(root);
  fs::rename(making / "plain", sites.plain);
  fs::rename(making / "with-self", sites.withSelf);
  fs::remove_all(making);
  test_support::WriteBytes(root / "complete", "");
  return sites;
}

const Sites& SharedSites() {
  static const Sites sites = MakeSites();
  return sites;
}

enum class Phase { List, Verification, LargeFile, Batch, SelfUpdate, LockWait };

const char* Name(Phase phase) {
  switch (phase) {
    case Phase::List: return "List";
    case Phase::Verification: return "Verification";
    case Phase::LargeFile: return "LargeFile";
    case Phase::Batch: return "Batch";
    case Phase::SelfUpdate: return "SelfUpdate";
    case Phase::LockWait: return "LockWait";
  }
  return "";
}

// A server that holds the run in `phase`: the reply of that phase stops after a few
// bytes, and the server makes `mark` when it does. The other phases are served whole.
std::unique_ptr<test_support::TestServer> HoldingServer(Phase phase, const fs::path& mark) {
  const Sites& sites = SharedSites();
  std::string route;
  const std::string pause = R"("pause_after": 100, "pause_mark": ")" + mark.string() + "\"";
  switch (phase) {
    case Phase::List: route = R"("/files.xml": {"body_file": "files.xml", )" + pause + "},"; break;
    case Phase::LargeFile: route = R"("/big.bin.bz2": {"body_file": "big.bin.bz2", )" + pause + "},"; break;
    case Phase::Batch: route = R"("POST /download.php": {"batch": true, )" + pause + "},"; break;
    case Phase::SelfUpdate: route = R"("/launcher.bz2": {"body_file": "launcher.bz2", )" + pause + "},"; break;
    case Phase::Verification:
    case Phase::LockWait: break;
  }
  test_support::TestServer::Options options;
  options.root = phase == Phase::SelfUpdate ? sites.withSelf : sites.plain;
  if (phase != Phase::Batch) route += R"("POST /download.php": {"batch": true})";
  if (route.ends_with(',')) route.pop_back();
  options.scriptJson = "{\"routes\": {" + route + "}}";
  return std::make_unique<test_support::TestServer>(options);
}

// What a closed run must leave: no staged file anywhere, no new launcher waiting, the
// lock released by its holder (the next run finds nothing left behind), and a next run
// that brings the installation up to date.
void ExpectCleanAndUsable(const fs::path& install, const std::string& address) {
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(platform::kTemporaryNamePrefix)) << "staged file left: " << entry.path();
    EXPECT_FALSE(name.ends_with(".new")) << "new launcher left: " << entry.path();
  }
  EXPECT_FALSE(fs::exists(install / units::kInstallLockName)) << "the lock file was not released";
  {
    platform::Result<units::InstallLock> lock = units::InstallLock::Acquire(install.string());
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    EXPECT_FALSE(lock->LeftByInterruptedRun());
  }
  const test_support::RunResult next = test_support::RunProgram({UPDATER_PROGRAM, "--address", address, "--dir", install.string()});
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_EQ(test_support::ReadBytes(install / "big.bin").size(), size_t{10} << 20);
}

bool WaitForFile(const fs::path& path, std::chrono::seconds limit) {
  return PumpUntil([&] { return fs::exists(path); }, limit);
}

// Prepares the installation so that the run spends long in `phase` where no server can
// hold it: a huge file to hash (sparse, so it costs no disk), or the lock held here.
void PrepareInstall(Phase phase, const fs::path& install) {
  if (phase == Phase::Verification) {
    std::ofstream(install / "big.bin").close();
    fs::resize_file(install / "big.bin", uint64_t{3} << 30);
  }
  if (phase == Phase::SelfUpdate) test_support::WriteBytes(install / "launcher", "the running launcher's build");
}

// --- The window in this process: the window manager's close and the Close button ---

enum class Way { CloseEvent, CloseButton };

struct WindowCase {
  Phase phase;
  Way way;
};

class WindowCloseTest : public WindowInInstall, public testing::WithParamInterface<WindowCase> {};

TEST_P(WindowCloseTest, StopsTheRunCleanlyAndShowsNothing) {
  const WindowCase c = GetParam();
  test_support::TempDir marks;
  const fs::path mark = marks.Path() / "held";
  std::unique_ptr<test_support::TestServer> server = HoldingServer(c.phase, mark);
  PrepareInstall(c.phase, install.Path());
  std::optional<platform::Result<units::InstallLock>> heldHere;
  if (c.phase == Phase::LockWait) heldHere.emplace(units::InstallLock::Acquire(install.Path().string()));

  const size_t boxesBefore = Recorder().Boxes().size();
  const size_t errorsBefore = Recorder().Errors().size();
  Open(StampedResources(AddressedTo(server->Url("/"))));
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  window::TMainForm& fg = *window_->MainFormFG();

  // Held in the phase: by the server, by the file being hashed, by the lock.
  const QString checking = QString::fromStdString(units::EnglishTexts()[1]);
  switch (c.phase) {
    case Phase::Verification:
      ASSERT_TRUE(PumpUntil([&] { return fg.lblStatus->CaptionText() == checking; })) << "verification never began";
      break;
    case Phase::LockWait:
      ASSERT_TRUE(PumpUntil([&] { return fg.lblStatus->CaptionText() == units::kWaitingForOtherUpdate; }))
          << fg.lblStatus->CaptionText().toStdString();
      break;
    default: ASSERT_TRUE(WaitForFile(mark, std::chrono::seconds(60))) << "the server never held the run";
  }
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_FALSE(fg.Run()->Finished()) << "the run ended before it was closed";

  const auto closed = Clock::now();
  if (c.way == Way::CloseEvent) {
    window_->close();
  } else {
    QTest::mouseClick(fg.CloseBtn, Qt::LeftButton);
  }
  EXPECT_FALSE(window_->isVisible());
  ASSERT_TRUE(PumpUntil([&] { return fg.Run()->Finished(); }, std::chrono::seconds(10))) << "the run did not stop";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
  std::printf("[ measured ] %s, %s: the run stopped %lld ms after the close\n", Name(c.phase),
              c.way == Way::CloseEvent ? "closeEvent" : "Close button", static_cast<long long>(took.count()));
  EXPECT_EQ(fg.Run()->Outcome(), units::RunOutcome::Stopped);
  EXPECT_EQ(Recorder().Boxes().size(), boxesBefore) << Recorder().Boxes().back().caption << ": "
                                                     << Recorder().Boxes().back().text;
  EXPECT_EQ(Recorder().Errors().size(), errorsBefore);
  window_.reset();
  heldHere.reset();

  if (c.phase == Phase::Verification) fs::remove(install.Path() / "big.bin");
  server.reset();
  std::unique_ptr<test_support::TestServer> whole = HoldingServer(Phase::LockWait, mark);
  ExpectCleanAndUsable(install.Path(), whole->Url("/"));
}

std::vector<WindowCase> WindowCases() {
  std::vector<WindowCase> cases;
  for (Phase phase : {Phase::List, Phase::Verification, Phase::LargeFile, Phase::Batch, Phase::SelfUpdate, Phase::LockWait}) {
    for (Way way : {Way::CloseEvent, Way::CloseButton}) cases.push_back({phase, way});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, WindowCloseTest, testing::ValuesIn(WindowCases()),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                           return std::string(Name(info.param.phase)) +
                                  (info.param.way == Way::CloseEvent ? "_CloseEvent" : "_CloseButton");
                         });

// --- Waiting for an updater that holds the installation ---

TEST_F(WindowInInstall, WaitsForAnUpdaterThatHoldsTheLockThenContinues) {
  test_support::TempDir marks;
  const fs::path mark = marks.Path() / "held";
  test_support::TestServer::Options options;
  options.root = SharedSites().plain;
  // The first request for the large file (the updater's) stops halfway; the next (the
  // window's) is served whole.
  options.scriptJson = R"({"routes": {"/big.bin.bz2": [{"body_file": "big.bin.bz2", "pause_after": 4000000, "pause_mark": ")" +
                       mark.string() + R"("}, {"body_file": "big.bin.bz2"}], "POST /download.php": {"batch": true}}})";
  test_support::TestServer server(options);
  LauncherProcess updater(UPDATER_PROGRAM, {}, {"--address", server.Url("/"), "--dir", install.Path().string()});
  ASSERT_TRUE(WaitForFile(mark, std::chrono::seconds(60))) << updater.Stderr();

  const size_t boxesBefore = Recorder().Boxes().size();
  Open(StampedResources(AddressedTo(server.Url("/"))));
  window::TMainForm& fg = *window_->MainFormFG();
  ASSERT_TRUE(PumpUntil([&] { return fg.lblStatus->CaptionText() == units::kWaitingForOtherUpdate; }))
      << fg.lblStatus->CaptionText().toStdString();
  // It keeps waiting while the updater works.
  PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(fg.lblStatus->CaptionText(), units::kWaitingForOtherUpdate);
  EXPECT_FALSE(fg.Run()->Finished());

  // The updater stops cleanly on SIGTERM and releases the lock; the window goes on.
  updater.Signal(SIGTERM);
  EXPECT_EQ(updater.WaitForExit(std::chrono::seconds(10)), std::optional<int>(128 + SIGTERM)) << updater.Stderr();
  EXPECT_NE(updater.Stderr().find("updater: stopped by SIGTERM"), std::string::npos) << updater.Stderr();
  ASSERT_TRUE(PumpUntil([&] { return fg.Run()->Finished(); }, std::chrono::seconds(60)));
  EXPECT_EQ(fg.Run()->Outcome(), units::RunOutcome::Complete);
  EXPECT_EQ(fg.lblStatus->CaptionText().toStdString(), units::EnglishTexts()[6]);
  EXPECT_EQ(Recorder().Boxes().size(), boxesBefore);
  EXPECT_EQ(test_support::ReadBytes(install.Path() / "big.bin").size(), size_t{10} << 20);
}

// --- A launcher process and the signals that end it ---

struct SignalCase {
  Phase phase;
  int signal;
};

class SignalCloseTest : public testing::TestWithParam<SignalCase> {};

// Whether process `pid`, running `program`, has `path` open: how a test sees a launcher
// that hashes a file or waits on the lock file, which no server can show. (Until its
// exec, a child holds what this process holds.)
bool HasOpen(pid_t pid, const fs::path& program, const fs::path& path) {
  std::error_code ec;
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::weakly_canonical(program, ec)) return false;
  const fs::path wanted = fs::weakly_canonical(path, ec);
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code unreadable;
    if (fs::read_symlink(it->path(), unreadable) == wanted) return true;
  }
  return false;
}

TEST_P(SignalCloseTest, EndsTheProcessCleanlyWithTheSignalsExitStatus) {
  const SignalCase c = GetParam();
  test_support::TempDir install, marks;
  const fs::path mark = marks.Path() / "held";
  std::unique_ptr<test_support::TestServer> server = HoldingServer(c.phase, mark);
  StampedSettings settings;
  settings.address = server->Url("/");
  const fs::path program = InstallProbe(install.Path(), settings);
  // The probe itself is the running build that the self-update would replace.
  if (c.phase != Phase::SelfUpdate) PrepareInstall(c.phase, install.Path());
  std::optional<platform::Result<units::InstallLock>> heldHere;
  if (c.phase == Phase::LockWait) heldHere.emplace(units::InstallLock::Acquire(install.Path().string()));
  LauncherProcess launcher(program);
  switch (c.phase) {
    case Phase::Verification:
      ASSERT_TRUE(PumpUntil([&] { return HasOpen(launcher.Pid(), program, install.Path() / "big.bin"); }, std::chrono::seconds(60)))
          << "verification never began\n" << launcher.Stderr();
      break;
    case Phase::LockWait:
      ASSERT_TRUE(PumpUntil([&] { return HasOpen(launcher.Pid(), program, install.Path() / units::kInstallLockName); },
                            std::chrono::seconds(60)))
          << "the launcher never waited for the lock\n" << launcher.Stderr();
      break;
    default:
      ASSERT_TRUE(WaitForFile(mark, std::chrono::seconds(60))) << "the server never held the run\n" << launcher.Stderr();
  }
  ASSERT_TRUE(launcher.Running()) << launcher.Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto signalled = Clock::now();
  launcher.Signal(c.signal);
  const std::optional<int> code = launcher.WaitForExit(std::chrono::seconds(10));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  ASSERT_TRUE(code.has_value()) << "the launcher did not end after " << sigabbrev_np(c.signal) << "\n" << launcher.Stderr();
  std::printf("[ measured ] %s, SIG%s: the process ended %lld ms after the signal\n", Name(c.phase),
              sigabbrev_np(c.signal), static_cast<long long>(took.count()));
  EXPECT_EQ(*code, 128 + c.signal);
  EXPECT_EQ(BoxLines(launcher.Stderr()), "");
  heldHere.reset();
  if (c.phase == Phase::Verification) fs::remove(install.Path() / "big.bin");

  server.reset();
  // The launcher's own file stays the probe: the next run is updater's.
  std::unique_ptr<test_support::TestServer> whole = HoldingServer(Phase::LockWait, mark);
  ExpectCleanAndUsable(install.Path(), whole->Url("/"));
}

std::vector<SignalCase> SignalCases() {
  std::vector<SignalCase> cases;
  for (Phase phase : {Phase::List, Phase::Verification, Phase::LargeFile, Phase::Batch, Phase::SelfUpdate, Phase::LockWait}) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) cases.push_back({phase, signal});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, SignalCloseTest, testing::ValuesIn(SignalCases()),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                           return std::string(Name(info.param.phase)) + "_SIG" + sigabbrev_np(info.param.signal);
                         });

}  // namespace
