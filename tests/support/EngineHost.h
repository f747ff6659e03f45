// A window and a desktop for engine tests: a headless main thread owned by the test's
// thread, controls that record what the run showed, boxes answered at once, and an
// installation folder of its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Units/DownloaderThread.h"
#include "Units/host/HeadlessHost.h"
#include "Units/host/HeadlessMainThread.h"
#include "platform/Desktop.h"
#include "platform/Taskbar.h"
#include "tests/support/TestServer.h"

namespace engine_test {

// Records the taskbar calls in order as text, e.g. "value 5/100", "state 0".
class RecordingTaskbar : public platform::ITaskbarList3 {
 public:
  void SetProgressValue(uint64_t completed, uint64_t total) override {
    calls.push_back("value " + std::to_string(completed) + "/" + std::to_string(total));
  }
  void SetProgressState(platform::TbpFlag state) override {
    calls.push_back("state " + std::to_string(static_cast<int>(state)));
  }
  std::vector<std::string> calls;
};

struct EngineHost {
  EngineHost() {
    platform::InstallMainThread(&mainThread);
    platform::InstallDesktop(&desktop);
    window.lblStatus.onCaption = [this](const std::string& c) { statusCaptions.push_back(c); };
    window.downloadStatus.onCaption = [this](const std::string& c) {
      sizeCaptions.push_back({c, window.file_progress.Position(), window.file_progress.Max(),
                              window.total_progress.Position(), window.total_progress.Max()});
    };
  }
  ~EngineHost() {
    platform::InstallDesktop(nullptr);
    platform::InstallMainThread(nullptr);
  }

  std::unique_ptr<units::TDownloaderThread> MakeRun(const std::string& address, bool fullCheck = false,
                                                    const std::string& gamePath = "") {
    units::DownloadSettings settings = window.Settings(address, gamePath, fullCheck);
    settings.installDir = installDir;
    return MakeRun(settings);
  }
  std::unique_ptr<units::TDownloaderThread> MakeRun(units::DownloadSettings settings) {
    settings.limits.retryPauses = retryPauses;
    units::RunHandOver handOver{.storedTimestamp = stored,
                                .newestRecorded = [this](units::Timestamp newest) { stored = newest; },
                                .taskbar = withTaskbar ? taskbar : nullptr};
    return std::make_unique<units::TDownloaderThread>(settings, std::move(handOver));
  }
  // A large file's failed transfer is asked again after these pauses: short ones, so
  // that a server fault that repeats fails a test run quickly.
  std::vector<std::chrono::milliseconds> retryPauses{4, std::chrono::milliseconds(20)};

  // Starts the run and serves its window calls until it has ended.
  void RunToEnd(units::TDownloaderThread& run) {
    run.Start();
    mainThread.PumpUntil([&] { return run.Finished(); });
  }

  struct SizeShown {
    std::string text;
    int64_t filePosition, fileMax, totalPosition, totalMax;
  };

  // The installation folder of runs made with an address: a fresh one unless a test
  // chooses another.
  test_support::TempDir ownFolder;
  std::string installDir = ownFolder.Path().string();

  units::HeadlessMainThread mainThread;
  units::RecordingDesktop desktop;
  units::HeadlessWindow window;
  std::shared_ptr<RecordingTaskbar> taskbar = std::make_shared<RecordingTaskbar>();
  bool withTaskbar = true;  // runs made from now on get the taskbar
  // Handed to runs made from now on; a run's newest recorded timestamp comes back here.
  units::Timestamp stored;
  std::vector<std::string> statusCaptions;
  std::vector<SizeShown> sizeCaptions;
};

}  // namespace engine_test
