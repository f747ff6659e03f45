// A stamped copy of the launcher's program entry (window_probe, which prints every box on
// stderr as "[caption] text") started as a child process in its own installation folder
// on the offscreen platform, for the tests that close, signal or start it twice.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/window/WindowFixture.h"

namespace window_test {

// Copies the probe to folder/launcher with these settings stamped in.
std::filesystem::path InstallProbe(const std::filesystem::path& folder, const StampedSettings& settings);
// Copies `program` (the probe unless said otherwise) to folder/launcher carrying exactly
// these resources.
std::filesystem::path InstallProbe(const std::filesystem::path& folder, const std::vector<platform::Resource>& resources,
                                   const std::filesystem::path& program = WINDOW_PROBE);

class LauncherProcess {
 public:
  // Starts `program` with `arguments` in its folder, with QT_QPA_PLATFORM=offscreen and
  // `environment` added.
  explicit LauncherProcess(const std::filesystem::path& program,
                           const std::map<std::string, std::string>& environment = {},
                           const std::vector<std::string>& arguments = {});
  // Kills a child still running.
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;
  // Waits until the child has ended, at most `limit`, serving the Qt event loop
  // meanwhile; its exit code, or nothing when it did not exit by itself in time (or was
  // killed by a signal).
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  bool Running();
  // What it wrote on stderr so far, and the signal that killed it, if one did.
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exitCode_;
  int killedBy_ = 0;
  std::filesystem::path stderrPath_;
};

// The lines of a probe's stderr that are boxes ("[caption] text").
std::string BoxLines(const std::string& err);

}  // namespace window_test
