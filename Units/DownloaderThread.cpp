#include "Units/DownloaderThread.h"

#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "Units/fetch/Fetch.h"
#include "Units/install/InstallLock.h"
#include "Units/fetch/ListDownload.h"
#include "Units/list/ListPath.h"
#include "Units/list/Removals.h"
#include "Units/fetch/RemovalDownload.h"
#include "Units/trust/KeptList.h"
#include "Units/trust/ListSignature.h"
#include "Units/run/Messages.h"
#include "Units/install/SelfUpdate.h"
#include "Units/fetch/StagedFile.h"
#include "Units/install/StateCache.h"
#include "Units/list/UpdateList.h"
#include "Units/fetch/ResumableFetch.h"
#include "Units/verify/Verify.h"
#include "platform/AtomicFile.h"
#include "platform/Desktop.h"
#include "platform/FileHandle.h"
#include "platform/FileStatus.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace units {
namespace {

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  std::string absolute = platform::PathToUtf8(std::filesystem::absolute(platform::PathFromUtf8(folder.empty() ? platform::LauncherFolder() : folder), ec));
  // Ended by the system's own separator, so that the paths shown below it read as one.
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  if (absolute.empty() || (absolute.back() != '/' && absolute.back() != kSeparator)) absolute += kSeparator;
  return absolute;
}

DownloadSettings Resolved(DownloadSettings settings) {
  settings.installDir = AbsoluteFolder(settings.installDir);
  if (settings.programPath.empty()) settings.programPath = platform::PathToUtf8(platform::ExecutablePath());
  return settings;
}

// Temporary files of a killed run lie beside the files they were meant to replace, beside
// the state cache, and beside the files kept with it (in a folder of their own where a
// name cannot hold a backslash).
void RemoveStaleFiles(const std::string& installDir, const std::string& stateFolder, const std::string& keptFolder,
                      const FileSet& files, const File& selfEntry) {
  // Many entries share a folder: each listed folder is looked up on disk once.
  std::set<std::string> listFolders;
  auto add = [&](const File& entry) {
    const std::string& path = entry.path;
    if (IsSafeListPath(path)) listFolders.insert(platform::ExtractFilePath(path));
  };
  for (const File& entry : files) add(entry);
  if (!selfEntry.path.empty()) add(selfEntry);
  std::set<std::string> folders{installDir, stateFolder, keptFolder};
  for (const std::string& folder : listFolders) folders.insert(platform::PathToUtf8(InstallPath(installDir, folder)));
  // A large file's resumable pair stays while its entry is listed as it was: the fetch
  // continues it.
  const KeepResumable stillListed = [&files, &installDir](const ResumeRecord& record,
                                                          const std::filesystem::path& data) {
    File probe;
    probe.path = record.listPath;
    auto it = files.find(probe);
    return it != files.end() && ContinuesPair(installDir, *it, record, data);
  };
  for (const std::string& folder : folders) RemoveStaleStagedFiles(folder, stillListed);
  // Earlier versions wrote the state cache through "data.dat.tmp-PID-RANDOM"; a name the
  // list takes is a game file and stays.
  const std::string legacyPrefix = std::string(kStateCacheName) + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(stateFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::PathToUtf8(it->path().filename());
    if (name.compare(0, legacyPrefix.size(), legacyPrefix) != 0 || !it->is_regular_file(ec)) continue;
    const std::string listPath =
        platform::PathToUtf8(std::filesystem::relative(it->path(), platform::PathFromUtf8(installDir), ec));
    if (!ec && !ListTakesPath(files, selfEntry, listPath)) (void)platform::RemoveFile(platform::PathToUtf8(it->path()));
  }
}

// One syncfs of the installation's file system covers the files written and the names
// they were given.
platform::Status SyncInstallation(const std::string& installDir) {
  return platform::SyncFileSystemOf(installDir);
}

}  // namespace

RunStatus CheckAddress(const std::string& address) {
  if (!address.empty() && address.back() == '/') return {};
  return RunError::BoxOnly(Notice{messages::kAddressWithoutSlash, messages::kError, platform::MbIcon::Error});
}

TDownloaderThread::TDownloaderThread(const DownloadSettings& settings, RunHandOver handOver)
    : settings_(Resolved(settings)),
      storedTimestamp_(handOver.storedTimestamp),
      newestRecorded_(std::move(handOver.newestRecorded)),
      display_(settings_, std::move(handOver.taskbar), *this),
      context_{settings_, settings_.installDir, display_, settings_.limits, *this} {}

TDownloaderThread::~TDownloaderThread() {
  // A run destroyed while it still works is asked to stop, then waited for.
  Terminate();
  WaitFor();
}

void TDownloaderThread::ShowUnlessStopped(const std::function<void()>& show) {
  // A run asked to stop belongs to a window that is going away: a box would stand alone.
  // The window asks on its own thread, so the question is settled there, where the box
  // would appear.
  platform::GetMainThread().Send([&] {
    if (!Terminated()) show();
  });
}

void TDownloaderThread::Notify(const Notice& notice) {
  ShowUnlessStopped([&] { platform::MessageBox(notice.text, notice.caption, notice.icon); });
}

void TDownloaderThread::ShowFailure(const RunError& error) {
  if (error.end == RunEnd::Abandon) {
    // The desktop bounds the message: it may quote what the server sent (a digest or a
    // time stamp text).
    ShowUnlessStopped(
        [&] { platform::GetDesktop().ShowException(error.notice ? error.notice->text : messages::kUnknownError); });
    return;
  }
  if (error.notice) Notify(*error.notice);
  if (error.couldNotUpdate) display_.ShowStatus(StatusTextId::CouldNotUpdate);
}

RunOutcome TDownloaderThread::Failed(const RunError& error) {
  // Whatever failed once the stop was asked for failed because of it (an aborted
  // transfer, a lock no longer waited for): the run just ends.
  if (Terminated()) return RunOutcome::Stopped;
  ShowFailure(error);
  switch (error.end) {
    case RunEnd::EndSteps:
      return Ended(RunOutcome::Failed);
    case RunEnd::Close:
      // The window's close button: the process ends here, as a failure (a test host
      // records it).
      platform::GetDesktop().CloseAction(kFailedRunExitCode);
      return RunOutcome::Failed;
    case RunEnd::Abandon:
      // Without the end steps: both buttons stay disabled.
      return RunOutcome::Failed;
  }
  return RunOutcome::Failed;
}

void TDownloaderThread::Execute() {
  RunOutcome outcome = RunOutcome::Failed;
  // The worker's entry: the stages report their errors as values; only the standard
  // library's own exceptions (out of memory above all) arrive here, and end the run as
  // an unexpected error does.
  try {
    RunResult<RunOutcome> ended = ExecuteStages();
    outcome = ended ? *ended : Failed(ended.error());
  } catch (const std::exception& error) {
    outcome = Failed(RunError::Unexpected(error.what()));
  }
  outcome_ = outcome;
}

RunResult<RunOutcome> TDownloaderThread::ExecuteStages() {
  // The program's entry refuses such an address before it starts a run; a run handed one
  // all the same asks nothing of any server.
  TRY(CheckAddress(settings_.address));
  const StopRequested stopRequested = [this] { return Terminated(); };
  std::unique_ptr<Transfer> transfer = Transfer::Create(settings_.limits, stopRequested);
  if (!transfer) return RunError::TransferFailed(nullptr, messages::kTransferNotStarted);
  display_.SetButtonsEnabled(false);

  // One run at a time per installation, from the list's download to the end. While
  // another run (an updater) holds it, the status says so. A folder where no lock file
  // can be made (read-only) is still checked.
  LockWait wait;
  wait.onBusy = [this] { display_.ShowPlainStatus(kWaitingForOtherUpdate); };
  wait.stopRequested = stopRequested;
  platform::Result<InstallLock> lock = InstallLock::Acquire(settings_.installDir, wait);
  if (Terminated()) return RunError::Stopped();

  display_.ShowTransferLabels(true);
  display_.ShowStatus(StatusTextId::DownloadingList);

  FileSet files;
  File selfEntry;
  std::string removedSha256;
  TRY(ReadList(*transfer, files, selfEntry, removedSha256));
  // The state cache never takes the name of a file the list names.
  const StateCacheLocation state = StateCachePathFor(settings_.installDir, settings_.gamePath, files, selfEntry);
  // The record of removed files comes right after the list it belongs to; what the list
  // still names leaves the record while the list is at hand as a set.
  std::optional<RemovalRecord> removals;
  if (!removedSha256.empty()) removals = RemovalRecordFor(*transfer, removedSha256);
  if (removals) KeepListed(*removals, files, settings_.gamePath);
  // Only a killed run leaves temporary files behind; every other run removes its own.
  if (lock && lock->LeftByInterruptedRun()) {
    const std::string keptList = KeptListPath(StateCachePath(settings_.installDir, settings_.gamePath));
    RemoveStaleFiles(settings_.installDir, state.Folder(),
                     platform::PathToUtf8(platform::PathFromUtf8(keptList).parent_path()), files, selfEntry);
  }

  const std::filesystem::path program = platform::PathFromUtf8(settings_.programPath);
  if (!selfEntry.path.empty() && SelfEntryIsThisProgram(selfEntry, settings_.installDir, program)) {
    if (TRY(UpdateSelf(context_, *transfer, selfEntry, program)) == SelfUpdateResult::Replaced) {
      // The new build takes over: beside the program, update.sh starts it once the
      // application has ended.
      if (!settings_.replaceSelfInPlace) platform::GetDesktop().TerminateApplication();
      return RunOutcome::Replaced;
    }
  }
  // The run takes the set's entries over whole: the list is never held twice.
  return UpdateFiles(*transfer, std::move(files).TakeEntries(), state, removals);
}

RunStatus TDownloaderThread::ReadList(Transfer& transfer, FileSet& files, File& selfEntry,
                                     std::string& removedSha256) {
  bool fromKept = false;
  RunStatus read = ReadListOnce(transfer, files, selfEntry, removedSha256, true, fromKept);
  // The kept list passed its checks before it was kept: one that fails now was changed
  // on disk, or the launcher now asks more of a list. The server's own list decides.
  if (!read && fromKept && !Terminated()) {
    files.clear();
    selfEntry = File();
    removedSha256.clear();
    read = ReadListOnce(transfer, files, selfEntry, removedSha256, false, fromKept);
  }
  return read;
}

RunStatus TDownloaderThread::ReadListOnce(Transfer& transfer, FileSet& files, File& selfEntry,
                                         std::string& removedSha256, bool useKept, bool& fromKept) {
  // A signed list is checked before any of it is read, and its time recorded only once
  // it has been read whole.
  const std::string stateCache = StateCachePath(settings_.installDir, settings_.gamePath);
  TrustedList list = TRY(DownloadTrustedList(context_, transfer, stateCache, useKept));
  fromKept = list.fromKept;
  display_.report.SetStatusText("").SetSpeedText("");
  display_.ShowTransferLabels(false);
  display_.Apply();
  TRY(ParseUpdateList(std::move(list.text), files, selfEntry, &removedSha256, this));
  if (list.signedAt) {
    RunStatus bound = EveryEntryHasSha256(files, selfEntry);
    if (bound) bound = RecordSignedTime(context_, *list.signedAt, stateCache);
    if (!bound) {
      files.clear();
      return bound;
    }
  }
  // Kept for the next run's conditional request only: a list that cannot be kept is
  // asked for whole next time, so a failed write changes nothing else.
  if (list.toKeep) (void)WriteKeptList(KeptListPath(stateCache), *list.toKeep);
  return {};
}

std::optional<RemovalRecord> TDownloaderThread::RemovalRecordFor(Transfer& transfer, const std::string& sha256) {
  // The record is bound to the list by its digest: bytes kept by an earlier run that
  // have it are the record, and need no request.
  const std::string keptPath = KeptRemovalRecordPath(StateCachePath(settings_.installDir, settings_.gamePath));
  if (std::optional<std::string> kept = ReadKeptBytes(keptPath, settings_.listLimit)) {
    if (std::optional<RemovalRecord> record = BoundRemovalRecord(*kept, sha256)) return record;
  }
  std::string accepted;
  std::optional<RemovalRecord> record = DownloadRemovalRecord(context_, transfer, sha256, &accepted);
  // As for the kept list, a record not kept is fetched again next time.
  if (record) (void)WriteKeptBytes(keptPath, accepted);
  return record;
}

RunResult<RunOutcome> TDownloaderThread::UpdateFiles(Transfer& transfer, std::vector<File> files,
                                                     const StateCacheLocation& state,
                                                     const std::optional<RemovalRecord>& removals) {
  // What was read at start-up came from a file the list names when the cache had to move:
  // the cache is then the moved one. Either way only a plausible value is trusted.
  const Timestamp stored = PlausibleStoredTimestamp(state.moved ? TRY(ReadStoredTimestamp(state.Path())) : storedTimestamp_,
                                                    NewestTimestamp(files));
  const bool quick = !settings_.fullCheck && stored.AsDouble() != 0.0;
  // Only a contradicting list names these (a file and a folder under one name); found
  // before verification reduces the list to what must be fetched.
  const std::vector<std::string> filesThatAreFolders = FilesThatAreAlsoFolders(files);
  // Large files as listed (and those with a chunk index, which may be fetched like
  // them): one that verification finds current needs its resumable pair no more, nor
  // does one the publisher took out.
  std::vector<std::string> resumablePaths;
  // What the publisher took out may hold the blocks of what it put in (a renamed file).
  std::vector<std::string> formerPaths;
  for (const File& entry : files) {
    if (!IsEndMarker(entry) && (entry.size > LargeFileThreshold || entry.indexSha256)) {
      resumablePaths.push_back(entry.path);
    }
  }
  if (removals) {
    for (const RemovedFile& removed : removals->files) {
      resumablePaths.push_back(removed.path);
      formerPaths.push_back(removed.path);
    }
  }
  const int64_t totalBytes = VerifyFiles(context_, files, quick, stored);
  // A run asked to stop (its window is going away) ends here: the list has not been
  // reduced and closed with an end marker, so nothing later may use it.
  if (Terminated()) return RunOutcome::Stopped;
  DropUnusedResumePairs(settings_.installDir, resumablePaths, files);

  OrderLargeFilesFirst(files);
  const std::optional<Timestamp> newest = NewestTimestamp(files);
  const FetchResult fetched = TRY(FetchFiles(context_, transfer, std::move(files), totalBytes, filesThatAreFolders,
                                                 formerPaths));
  // Only a complete installation loses what the publisher took away, and before data.dat
  // says it is current.
  if (removals) ApplyRemovals(settings_.installDir, *removals);
  if (newest && newest->AsDouble() > stored.AsDouble()) TRY(RecordNewest(*newest, state.Path()));
  return Ended(fetched == FetchResult::Complete ? RunOutcome::Complete : RunOutcome::UpToDate);
}

// Everything this run wrote reaches the disk before data.dat says it is current.
platform::Status TDownloaderThread::RecordNewest(Timestamp newest, const std::string& statePath) {
  if (platform::Status synced = SyncInstallation(settings_.installDir); !synced) {
    return platform::Error{synced.error().Message()};
  }
  TRY(WriteStoredTimestamp(statePath, newest));
  if (newestRecorded_) newestRecorded_(newest);
  return {};
}

RunOutcome TDownloaderThread::Ended(RunOutcome outcome) {
  EndSteps(outcome != RunOutcome::Failed);
  return outcome;
}

void TDownloaderThread::EndSteps(bool succeeded) {
  display_.ShowTransferLabels(false);
  // Full bars say the work is done; after a failure they stay empty beside "Could not
  // update files".
  const int64_t position = succeeded ? 1 : 0;
  display_.report.SetFilePosition(position).SetFileMax(1).SetTotalPosition(position).SetTotalMax(1).SetSizeText(
      "").SetSpeedText("");
  display_.Apply();
  display_.SetTaskbarState(platform::TBPF_NOPROGRESS);
  display_.SetButtonsEnabled(true);
}

void OrderLargeFilesFirst(std::vector<File>& files) {
  MoveToFront(files, [](const File& f) { return f.size > LargeFileThreshold; });
}

std::optional<Timestamp> NewestTimestamp(const std::vector<File>& files) {
  if (files.empty()) return std::nullopt;
  Timestamp newest = files.front().timestamp;
  for (const File& f : files) {
    if (f.timestamp.AsDouble() > newest.AsDouble()) newest = f.timestamp;
  }
  return newest;
}

}  // namespace units
