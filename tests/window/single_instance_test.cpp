// One launcher per installation folder: a second start raises the first one's window and
// ends at once, and a socket left by a killed launcher does not stand in the way. Without
// a runtime folder the socket lives in a folder of the player's own in the temporary
// folder, which nobody else can have prepared; whatever listens as another user gets
// nothing; and a start that holds the lock does not hold the next one for ever.
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/Paths.h"
#include "tests/support/RunProgram.h"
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

// No runtime folder: the system's temporary folder (a folder of the test's own here)
// holds the player's folder for the socket.
class WithoutRuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", temp.Path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // The folder a launcher of this user keeps its socket in.
  fs::path OwnFolder() const { return temp.Path() / ("brindlemoor-launcher-" + std::to_string(::geteuid())); }

  std::set<std::string> Names(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename().string());
    return names;
  }

  test_support::TempDir temp;  // made before TMPDIR points at it
  test_support::TempDir install;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(WithoutRuntimeFolder, TheSocketLivesInAFolderOnlyThePlayerMayEnter) {
  const fs::path socket = window::InstanceSocketPath(install.Path());
  EXPECT_EQ(socket.parent_path(), OwnFolder());
  window::SingleInstance::Claim claim = window::SingleInstance::ClaimFolder(install.Path(), {});
  ASSERT_NE(claim.instance, nullptr);
  struct stat folder {};
  ASSERT_EQ(::lstat(OwnFolder().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_TRUE(fs::is_socket(socket));
  // Nothing of the launcher's lies in the temporary folder itself.
  EXPECT_EQ(Names(temp.Path()), std::set<std::string>{OwnFolder().filename().string()});

  // A second claim of the same folder finds the first.
  EXPECT_TRUE(window::SingleInstance::ClaimFolder(install.Path(), {}).anotherRuns);
}

// Someone made the name first: a link, a folder others may enter, another user's folder,
// a file. The launcher then works on its own and puts nothing there.
TEST_F(WithoutRuntimeFolder, AFolderPreparedBySomeoneElseIsNotUsed) {
  const fs::path linked = temp.Path() / "linked";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool needsRoot = false;
  } cases[] = {
      {"a link to a private folder",
       [&](const fs::path& own) {
         fs::create_directory(linked);
         fs::permissions(linked, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(linked, own);
       }},
      {"a folder everyone may write",
       [](const fs::path& own) {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::all, fs::perm_options::replace);
       }},
      {"a folder others may enter",
       [](const fs::path& own) {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::replace);
       }},
      {"another user's private folder",
       [](const fs::path& own) {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
         ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0) << std::strerror(errno);
       },
       true},
      {"a file", [](const fs::path& own) { test_support::WriteBytes(own, "squatted"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("[ skipped  ] %s: only root can give a folder to another user\n", c.name);
      continue;
    }
    fs::remove_all(OwnFolder());
    fs::remove_all(linked);
    c.prepare(OwnFolder());
    struct stat before {};
    ASSERT_EQ(::lstat(OwnFolder().c_str(), &before), 0);

    window::SingleInstance::Claim claim = window::SingleInstance::ClaimFolder(install.Path(), {});
    EXPECT_FALSE(claim.anotherRuns);
    EXPECT_EQ(claim.instance, nullptr);

    struct stat after {};
    ASSERT_EQ(::lstat(OwnFolder().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (fs::is_directory(OwnFolder())) {
      EXPECT_TRUE(Names(OwnFolder()).empty());
    }
    EXPECT_EQ(Names(temp.Path()).size(), fs::exists(linked) ? 2u : 1u);
  }
}

// Something listens on the player's socket as another user (a process that bound the
// name and then became nobody): the start hands it nothing and takes the name over.
TEST_F(WithoutRuntimeFolder, AListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a listener that runs as another user";
  // The player's folder, made as a launcher makes it.
  window::SingleInstance::ClaimFolder(install.Path(), {});
  const std::string socketPath = window::InstanceSocketPath(install.Path());
  ASSERT_FALSE(fs::exists(socketPath));

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // Only system calls from here: the child of a threaded process.
    ::alarm(30);
    ::close(report[0]);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 4) != 0) {
      ::_exit(2);
    }
    const char ready = 'r';
    if (::write(report[1], &ready, 1) != 1) ::_exit(3);
    const int peer = ::accept(listener, nullptr, nullptr);
    char got[512];
    ssize_t total = 0;
    for (ssize_t n; peer >= 0 && (n = ::read(peer, got, sizeof got)) > 0;) total += n;
    const unsigned char count = static_cast<unsigned char>(total > 255 ? 255 : total);
    if (::write(report[1], &count, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1) << "the squatter could not listen";

  window::SingleInstance::Claim claim = window::SingleInstance::ClaimFolder(install.Path(), "secret-token");
  EXPECT_FALSE(claim.anotherRuns);
  EXPECT_NE(claim.instance, nullptr);

  pollfd wait{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 20000), 1) << "the squatter was never connected to";
  unsigned char received = 255;
  ASSERT_EQ(::read(report[0], &received, 1), 1);
  EXPECT_EQ(received, 0) << "bytes handed to another user's listener";
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The name is the player's launcher's now: the next start finds it.
  EXPECT_TRUE(window::SingleInstance::ClaimFolder(install.Path(), {}).anotherRuns);
}

// A start as another user that reaches the socket all the same (here through a second
// name of it, made by root) is answered with nothing and raises no window.
TEST_F(WithoutRuntimeFolder, AStartOfAnotherUserCannotRaiseTheWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a client that runs as another user";
  window::SingleInstance::Claim claim = window::SingleInstance::ClaimFolder(install.Path(), {});
  ASSERT_NE(claim.instance, nullptr);
  QString received = "none";
  claim.instance->SetActivationHandler([&](const QString& token) { received = token; });
  const fs::path open = temp.Path() / "open", alias = open / "socket";
  fs::permissions(temp.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all, fs::perm_options::replace);
  fs::create_hard_link(window::InstanceSocketPath(install.Path()), alias);
  fs::permissions(alias, fs::perms::all, fs::perm_options::replace);

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t intruder = ::fork();
  ASSERT_GE(intruder, 0);
  if (intruder == 0) {
    // Only system calls from here: the child of a threaded process.
    ::alarm(30);
    ::close(report[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, alias.c_str(), sizeof address.sun_path - 1);
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    constexpr char kRequest[] = "activate from-another-user\n";
    // The launcher may close the connection before the request is written: that refusal
    // must not end this process with SIGPIPE.
    const ssize_t sent = ::send(peer, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof kRequest - 1) && !(sent < 0 && (errno == EPIPE || errno == ECONNRESET))) {
      ::_exit(4);
    }
    char got[64];
    ssize_t total = 0;
    for (ssize_t n; (n = ::read(peer, got, sizeof got)) > 0;) total += n;
    const unsigned char count = static_cast<unsigned char>(total > 255 ? 255 : total);
    if (::write(report[1], &count, 1) != 1) ::_exit(5);
    ::_exit(0);
  }
  ::close(report[1]);
  // The launcher answers on its event loop.
  ASSERT_TRUE(PumpUntil(
      [&] {
        pollfd wait{report[0], POLLIN, 0};
        return ::poll(&wait, 1, 0) == 1;
      },
      std::chrono::seconds(20)));
  unsigned char answered = 255;
  const bool reported = ::read(report[0], &answered, 1) == 1;
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(intruder, &status, 0), intruder);
  ASSERT_TRUE(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answered, 0) << "the launcher answered another user";
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(received, "none");
}

// A start that took the lock and never lets go (hung, or stopped in a debugger) delays
// the next start by the lock's bound only: it then claims the folder all the same.
TEST_F(WithoutRuntimeFolder, AHeldLockIsWaitedForOnlySoLong) {
  window::SingleInstance::ClaimFolder(install.Path(), {});  // makes the player's folder
  const std::string lockPath = window::InstanceSocketPath(install.Path()) + ".lock";

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, letGo = false, released = false;
  std::thread holder([&] {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    std::unique_lock<std::mutex> lock(mutex);
    held = locked;
    changed.notify_all();
    // Without a bound the claim below would wait until this lets go.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return letGo; });
    if (fd >= 0) ::close(fd);
    released = true;
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held || released; });
  }
  ASSERT_TRUE(held);

  window::SingleInstance::Claim claim =
      window::SingleInstance::ClaimFolder(install.Path(), {}, std::chrono::milliseconds(300));
  bool stillHeld;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stillHeld = !released;
    letGo = true;
    changed.notify_all();
  }
  holder.join();
  EXPECT_TRUE(stillHeld) << "the claim waited until the lock was let go";
  EXPECT_FALSE(claim.anotherRuns);
  EXPECT_NE(claim.instance, nullptr);
}

}  // namespace
