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

#include "Units/run/DownloadSettings.h"
#include "Units/run/RunContext.h"
#include "Units/list/Removals.h"
#include "Units/run/RunDisplay.h"
#include "Units/run/RunError.h"
#include "Units/trust/Signature.h"
#include "Units/install/StateCache.h"
#include "Units/run/StatusText.h"
#include "Units/fetch/Transfer.h"
#include "Units/list/UpdateList.h"
#include "platform/WindowSide.h"
#include "Units/list/File.h"
#include "platform/Taskbar.h"
#include "platform/Thread.h"

namespace units {

// The address a run needs: it must end with "/". Otherwise the "Error" box that the
// program entry shows before it ends the process with exit code 1.
RunStatus CheckAddress(const std::string& address);

// What the run's owner hands it besides the settings. The run keeps its own copy of each.
struct RunHandOver {
  // data.dat's timestamp as the owner read it at start-up (0 when there is none).
  Timestamp storedTimestamp;
  // Told the newest timestamp once data.dat holds it, on the run's thread, before the
  // end steps; may be empty. The owner reads what it keeps only after the run has ended.
  std::function<void(Timestamp newest)> newestRecorded;
  // The taskbar button whose progress the run shows, shared with the window so that it
  // lives as long as the run may call it; null where there is none.
  std::shared_ptr<platform::ITaskbarList3> taskbar;
};

// The run is the one place where the engine's boxes are shown: the errors its stages
// return (RunError) and the boxes they meet on the way (Noticeboard) become boxes, the
// failure status and the run's end here, in the order they arrive.
class TDownloaderThread : public platform::TThread, public Noticeboard {
 public:
  // Created suspended; the window calls Start(). The address has passed CheckAddress; a
  // run given one that has not ends at once with that box and its end steps.
  TDownloaderThread(const DownloadSettings& settings, RunHandOver handOver);
  // Waits for a worker that is still running, then releases libcurl.
  ~TDownloaderThread() override;

  // How the run ended; Running until then.
  RunOutcome Outcome() const { return outcome_; }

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
  // The list read and checked: conditionally against the list kept by the last run, and
  // once more unconditionally when the kept list, unchanged on the server, fails a check.
  RunStatus ReadList(Transfer& transfer, FileSet& files, File& selfEntry, std::string& removedSha256);
  RunStatus ReadListOnce(Transfer& transfer, FileSet& files, File& selfEntry, std::string& removedSha256, bool useKept,
                         bool& fromKept);
  // The removal record the list names by `sha256`: kept by an earlier run, else fetched
  // (and kept); nothing when there is none to be had.
  std::optional<RemovalRecord> RemovalRecordFor(Transfer& transfer, const std::string& sha256);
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
  const Timestamp storedTimestamp_;
  const std::function<void(Timestamp)> newestRecorded_;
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
