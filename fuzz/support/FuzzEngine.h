// An update run for fuzz targets: a headless main thread on the fuzzing thread (so the
// run's reports apply at once), a desktop that answers every box silently, and a
// private installation folder that the run resolves every list path against. Made once
// per process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Units/DownloaderThread.h"
#include "Units/host/HeadlessHost.h"
#include "Units/host/HeadlessMainThread.h"
#include "platform/Desktop.h"
#include "platform/Thread.h"

namespace fuzz_engine {

struct Engine {
  Engine() {
    platform::InstallMainThread(&mainThread);
    platform::InstallDesktop(&desktop);
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_engine_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    folder = pattern;
    units::DownloadSettings settings = window.Settings("http://127.0.0.1:1/", "", false);
    settings.installDir = folder.string();
    run = std::make_unique<units::TDownloaderThread>(settings, units::RunHandOver{});
  }
  ~Engine() {
    run.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  units::HeadlessMainThread mainThread;
  platform::SilentDesktop desktop;
  units::HeadlessWindow window;
  std::filesystem::path folder;
  std::unique_ptr<units::TDownloaderThread> run;
};

inline Engine& Get() {
  static Engine engine;
  return engine;
}

// Stops the fuzzer at a broken guarantee.
inline void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace fuzz_engine
