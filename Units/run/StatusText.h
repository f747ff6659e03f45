// The status texts of the window's language block, by name. The status label's Tag holds
// the number of the text it shows, negated when a path follows the text.
#pragma once

namespace units {

// Every line of a block, by its number. The lines marked "shown nowhere" are texts that
// every block carries although nothing shows them: a failed run shows CouldNotUpdate
// ("Could not update files") and its box, never UpdateFailed; the run names a file after
// Downloading alone, and the window has no login. They keep their places so that the
// lines after them keep their numbers in every string table already made.
enum class StatusTextId : int {
  Font = 0,
  CheckingFiles = 1,
  Checking = 2,  // shown nowhere
  CouldNotUpdate = 3,
  Downloading = 4,
  Extracting = 5,  // shown nowhere
  DownloadComplete = 6,
  UpToDate = 7,
  DownloadingList = 8,
  UpdateFailed = 9,  // shown nowhere
  Loading = 10,      // shown nowhere
  FileProgress = 11,
  TotalProgress = 12,
  Login = 13,       // shown nowhere
  Password = 14,    // shown nowhere
  RememberMe = 15,  // shown nowhere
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
