// One update run: the worker thread that fetches the update list, lets the program
// replace itself, verifies the installed files, fetches what is missing and records the
// newest timestamp applied. It changes the window only through its RunDisplay, applied on
// the window's thread while the worker waits, and ends with a RunOutcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Units/RunContext.h"
#include "Units/Removals.h"
#include "Units/RunDisplay.h"
#include "Units/RunError.h"
#include "Units/Signature.h"
#include "Units/StateCache.h"
#include "Units/StatusText.h"
#include "Units/Transfer.h"
#include "Units/UpdateList.h"
#include "Units/WindowSide.h"
#include "Units/File.h"
#include "platform/Taskbar.h"
#include "platform/Thread.h"

namespace units {

// An entry is large when its compressed size is strictly greater: it gets a request of
// its own and goes first.
constexpr int64_t LargeFileThreshold = 9'437'184;
// A batch request is sent as soon as its entries' sizes add up to more than this.
constexpr int64_t BatchLimit = 18'874'368;
// ... or as soon as it names this many files, or its names text (before compression)
// reaches this many bytes. The request body then stays below 1 MiB even for names that
// do not compress (the percent-encoded bzip2 of 260 KiB is at most about 800 kB), under
// what common servers accept by default (nginx 1 MiB, PHP 8 MiB), and download.php
// refuses more names than this.
constexpr size_t BatchNameLimit = 5'000;
constexpr size_t BatchNamesTextLimit = 256 * 1024;

// The exit status of a program whose update run failed, the window's and the updater's.
inline constexpr int kFailedRunExitCode = 1;

// The window's hand-over to a run; copied by the run. The controls and the list stay
// the window's and outlive every run.
struct DownloadSettings {
  std::string address;   // base address, UTF-8, must end with "/"
  std::string gamePath;  // game executable relative to the installation folder
  bool fullCheck = false;
  ILabel* statusLabel = nullptr;
  ILabel* sizeLabel = nullptr;
  ILabel* speedLabel = nullptr;
  IProgressBar* fileBar = nullptr;
  IProgressBar* totalBar = nullptr;
  IButton* startButton = nullptr;
  IButton* fullCheckButton = nullptr;
  TextList* texts = nullptr;

  // The installation folder every list path resolves against; empty: the launcher's
  // folder (platform::LauncherFolder()).
  std::string installDir;
  // The running program's file, which a self entry must name to apply; empty: the
  // executable of this process.
  std::string programPath;
  // The headless updater renames its new build over its own file and starts it in its
  // own place; the launcher window leaves it beside itself for update.sh.
  bool replaceSelfInPlace = false;
  // Bounds of every transfer, and of the update list.
  TransferLimits limits;
  int64_t listLimit = int64_t{64} << 20;
  // The publisher's key: with one, the list must come with its signature by that key
  // (Units/ListSignature.h); without one, lists are taken as they come.
  std::optional<PublicKey> publicKey;
};

// The address a run needs: it must end with "/". Otherwise the "Error" box that the
// program entry shows before it ends the process with exit code 1.
RunStatus CheckAddress(const std::string& address);

// The run is the one place where the engine's boxes are shown: the errors its stages
// return (RunError) and the boxes they meet on the way (Noticeboard) become boxes, the
// failure status and the run's end here, in the order they arrive.
class TDownloaderThread : public platform::TThread, public Noticeboard {
 public:
  // Created suspended; the window calls Start(). The address has passed CheckAddress; a
  // run given one that has not ends at once with that box and its end steps.
  TDownloaderThread(const DownloadSettings& settings, Timestamp* storedTimestamp,
                    platform::ITaskbarList3** taskbar);
  // Waits for a worker that is still running, then releases libcurl.
  ~TDownloaderThread() override;

  // How the run ended; Running until then.
  RunOutcome Outcome() const { return outcome_; }
  // The end steps ran: both buttons are enabled again.
  bool done = false;

  const DownloadSettings& Settings() const { return settings_; }
  RunDisplay& Display() { return display_; }
  const RunContext& Context() const { return context_; }

  // Shows a box at once, from any thread, and returns once it is dismissed.
  void Notify(const Notice& notice) override;
  // Shows what a failed stage owes the user: its box, then the status "Could not
  // update files" when due. (How the run ends after it is the run's own business.)
  void ShowFailure(const RunError& error);

 protected:
  void Execute() override;

 private:
  // The stages; each returns how the run ended, or the error that ended it.
  RunResult<RunOutcome> ExecuteStages();
  RunStatus ReadList(Transfer& transfer, FileSet& files, File& selfEntry, std::string& removedSha256);
  RunResult<RunOutcome> UpdateFiles(Transfer& transfer, std::vector<File> files, const StateCacheLocation& state,
                                    const std::optional<RemovalRecord>& removals);
  platform::Status RecordNewest(Timestamp newest, const std::string& statePath);
  // Runs show (which shows a box) on the window's thread unless the run has been asked
  // to stop by then.
  void ShowUnlessStopped(const std::function<void()>& show);
  // A failed stage: its box and status, then the end it asks for.
  RunOutcome Failed(const RunError& error);
  // Runs the end steps (both buttons enabled again) and passes the outcome on.
  RunOutcome Ended(RunOutcome outcome);
  // Both bars full after a run that succeeded, empty after one that failed.
  void EndSteps(bool succeeded);

  DownloadSettings settings_;
  CurlLibrary curl_;
  platform::ITaskbarList3** taskbar_;  // may designate a null pointer
  Timestamp* storedTimestamp_;
  RunDisplay display_;
  RunContext context_;
  std::atomic<RunOutcome> outcome_{RunOutcome::Running};
};

// Moves the large entries to the front, keeping their order; the end marker stays last.
void OrderLargeFilesFirst(std::vector<File>& files);

// The largest timestamp of the list read as binary64, end marker included: the first
// entry's stands until a greater one follows, and a NaN pattern is never greater.
// Nothing for an empty list.
std::optional<Timestamp> NewestTimestamp(const std::vector<File>& files);

}  // namespace units
