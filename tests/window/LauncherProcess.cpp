/*
 * Copies a program with stamped resources into a folder, then runs it as a child whose stderr goes
 * to a temporary file. The constructor forks and execs; Running is the one place that polls the
 * child and stores how it ended, and WaitForExit loops over it. Stderr names a killing signal only
 * once Running has seen the end. The destructor kills and reaps a child not yet reaped, then
 * deletes the file.
 */
#include "tests/window/LauncherProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/RunProgram.h"

namespace fs = std::filesystem;

namespace window_test {

fs::path InstallProbe(const fs::path& folder, const StampedSettings& settings) {
  return InstallProbe(folder, StampedResources(settings));
}

fs::path InstallProbe(const fs::path& folder, const std::vector<platform::Resource>& resources, const fs::path& program) {
  const fs::path copy = folder / "launcher";
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  const platform::Status written = platform::RewriteResources(copy, resources);
  if (!written) throw std::runtime_error(written.error().Message());
  return copy;
}

LauncherProcess::LauncherProcess(const fs::path& program, const std::map<std::string, std::string>& environment,
                                 const std::vector<std::string>& arguments) {
  std::string errTemplate = (fs::temp_directory_path() / "launcher-stderr-XXXXXX").string();
  const int errFd = ::mkstemp(errTemplate.data());
  if (errFd < 0) throw std::runtime_error("cannot make a file for stderr");
  stderrPath_ = errTemplate;
  const std::string folder = program.parent_path().string();
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of texts, so texts must be complete before this loop and outlive
  // the exec.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The folder changes before the exec, so a relative program path would be looked up from the
    // new folder. A failed chdir or exec ends the child with 127.
    if (::chdir(folder.c_str()) != 0) _exit(127);
    ::dup2(errFd, 2);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Set after the platform variable and overwriting, so the caller's environment can replace
    // offscreen.
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(errFd);
}

LauncherProcess::~LauncherProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove(stderrPath_, ignored);
}

void LauncherProcess::Signal(int signal) const { ::kill(pid_, signal); }

bool LauncherProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  // A child can be reaped only once; the flag makes later calls answer from the stored result.
  reaped_ = true;
  if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) killedBy_ = WTERMSIG(status);
  return false;
}

std::optional<int> LauncherProcess::WaitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Empty when a signal killed the child, as Running then sets killedBy_ alone. A timeout leaves
  // the child running.
  return exitCode_;
}

std::string LauncherProcess::Stderr() const {
  std::string err = test_support::ReadBytes(stderrPath_);
  if (killedBy_ != 0) err += std::string("(killed by SIG") + sigabbrev_np(killedBy_) + ")\n";
  return err;
}

std::string BoxLines(const std::string& err) {
  std::string boxes;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) boxes += line + "\n";
  }
  return boxes;
}

}  // namespace window_test
