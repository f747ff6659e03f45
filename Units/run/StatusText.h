// The status texts of the window's language block, by name. The status label's Tag holds
// the number of the text it shows, negated when a path follows the text.
#pragma once

namespace units {

enum class StatusTextId : int {
  Font = 0,
  CheckingFiles = 1,
  Checking = 2,
  CouldNotUpdate = 3,
  Downloading = 4,
  Extracting = 5,
  DownloadComplete = 6,
  UpToDate = 7,
  DownloadingList = 8,
  UpdateFailed = 9,
  Loading = 10,
  FileProgress = 11,
  TotalProgress = 12,
  Login = 13,
  Password = 14,
  RememberMe = 15,
  FileInUse = 16,
  PathCaseSensitive = 17,
};

// Shown while another run (an updater) holds the installation's lock. It is no text of
// the language blocks: the status label's Tag is 0 meanwhile, so a language switch
// leaves it as it is.
inline constexpr char kWaitingForOtherUpdate[] = "Waiting for another update to finish";

// How a run ended, for the updater's exit code and for the window.
enum class RunOutcome {
  Running,   // not ended yet
  UpToDate,  // nothing needed fetching
  Complete,  // every missing file arrived and was checked
  Failed,    // reported to the user; the installation may still need an update
  Replaced,  // the program itself was replaced; the new build takes over
  Stopped,   // the run was asked to stop before it ended
};

}  // namespace units
