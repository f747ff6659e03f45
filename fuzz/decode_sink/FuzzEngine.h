// An update run for fuzz targets: a headless main thread on the fuzzing thread (so the
// run's reports apply at once), a desktop that answers every box silently, and a
// private installation folder, which is the current directory while an input is handled
// (libFuzzer itself keeps using the directory it was started in). Made once per process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Units/DownloaderThread.h"
#include "Units/HeadlessHost.h"
#include "platform/Desktop.h"
#include "platform/HeadlessMainThread.h"
#include "platform/Thread.h"

namespace fuzz_engine {

struct Engine {
  Engine() {
    platform::InstallMainThread(&mainThread);
    platform::InstallDesktop(&desktop);
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_engine_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    folder = pattern;
    run = std::make_unique<units::TDownloaderThread>(window.Settings("http://127.0.0.1:1/", "", false), &stored,
                                                     &taskbar);
  }
  ~Engine() {
    run.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  platform::HeadlessMainThread mainThread;
  platform::SilentDesktop desktop;
  units::HeadlessWindow window;
  units::Timestamp stored;
  platform::ITaskbarList3* taskbar = nullptr;
  std::filesystem::path folder;
  std::unique_ptr<units::TDownloaderThread> run;
};

inline Engine& Get() {
  static Engine engine;
  return engine;
}

// The installation folder as the current directory for one input.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// Stops the fuzzer at a broken guarantee.
inline void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace fuzz_engine
