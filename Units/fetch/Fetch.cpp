#include "Units/fetch/Fetch.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "Units/fetch/BatchFetch.h"
#include "Units/fetch/DecodePhase.h"
#include "Units/fetch/KeptBlocks.h"
#include "Units/run/DownloadSettings.h"
#include "Units/list/ListPath.h"
#include "Units/run/Messages.h"
#include "Units/fetch/ResumableFetch.h"
#include "Units/run/RunDisplay.h"
#include "Units/fetch/Transfer.h"
#include "platform/DiskSpace.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"
#include "platform/Taskbar.h"
#include "platform/Text.h"
#include "platform/Thread.h"

namespace units {
namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// A failed fetch: the box, the status "Could not update files", then the process ends.
RunError FetchFailure(std::string text) {
  return RunError::Box(Notice{std::move(text), messages::kUnableToDownload, platform::MbIcon::Error}).Closing();
}

// The files about to be fetched must fit: checked before anything is written, from the
// listed file sizes (entries without one count nothing). A large file that continues
// what an earlier attempt staged needs room only for the rest.
RunStatus EnoughFreeSpace(const RunContext& run, const std::vector<File>& files) {
  int64_t needed = BytesNeeded(files);
  FolderNames names;
  for (const File& entry : files) {
    if (IsEndMarker(entry) || entry.usize <= 0 || entry.size <= LargeFileThreshold || !IsSafeListPath(entry.path)) {
      continue;
    }
    needed -= std::min(entry.usize, ResumableBytes(InstallPath(run.installDir, entry.path, &names), entry));
  }
  if (needed == 0) return {};
  const platform::Result<uint64_t> free = platform::AvailableBytes(run.installDir);
  if (!free) return {};
  const uint64_t available = *free;
  if (available >= static_cast<uint64_t>(needed)) return {};
  return FetchFailure(messages::kNotEnoughSpace + platform::Megabytes(static_cast<double>(needed), 0) + " MB needed, " +
                      platform::Megabytes(static_cast<double>(available), 0) + " MB free.");
}

// The large entries, one request each, then the small ones in batches; the final status.
class Fetcher {
 public:
  Fetcher(const RunContext& run, DecodePhase& phase, const std::vector<std::string>& formerPaths)
      : run_(run), phase_(phase), formerPaths_(formerPaths) {}

  RunStatus FetchLarge();
  RunResult<FetchResult> Finish(bool batchDigestMismatch);

 private:
  const File& EntryAt(size_t i) const { return phase_.Entries()[i]; }

  const RunContext& run_;
  DecodePhase& phase_;
  const std::vector<std::string>& formerPaths_;
};

RunStatus Fetcher::FetchLarge() {
  auto ownRequest = [this](const File& entry) {
    return entry.size > LargeFileThreshold || MayHoldKeptBlocks(run_.installDir, entry, formerPaths_);
  };
  while (!IsEndMarker(EntryAt(phase_.Cursor())) && ownRequest(EntryAt(phase_.Cursor()))) {
    // Only the blocks that no local file holds, where the list names an index.
    const std::vector<std::filesystem::path> sources = KeptBlockSources(phase_, run_.installDir, formerPaths_);
    if (TRY(FetchWithKeptBlocks(run_, phase_, sources)) == KeptBlocksOutcome::Placed) continue;
    // Staged in whole blocks, asked again from the last one when a transfer fails.
    TRY(FetchLargeEntry(run_, phase_));
  }
  return {};
}

// Every stream has been delivered. A file that arrived with the wrong content makes it a
// failed fetch, so that the newest timestamp is not recorded and the next run fetches the
// file again.
RunResult<FetchResult> Fetcher::Finish(bool batchDigestMismatch) {
  if (phase_.DigestMismatchSeen() || batchDigestMismatch) return RunError::StatusOnly().Closing();
  run_.display.ShowStatus(StatusTextId::DownloadComplete);
  return FetchResult::Complete;
}

}  // namespace

int64_t BytesNeeded(const std::vector<File>& files) {
  int64_t needed = 0;
  for (const File& f : files) {
    if (f.usize > 0) needed = SaturatingAdd(needed, f.usize);
  }
  return needed;
}

std::string ReplyFailureReason(const TransferResult& result, const DecodePhase& phase, bool decoded) {
  std::string reason = FailureReason(result);
  if (phase.ReplyWasNotBzip2()) {
    // An error page sent with a success status: its start tells the admin what it is.
    return (reason.empty() ? std::string() : reason + "\n") + messages::kReplyNotCompressed +
           platform::BoundedText(phase.ServerText(), 200);
  }
  // The transfer ended well and nothing failed while decoding, but the file's stream did
  // not end: the reply was cut short.
  if (reason.empty() && result.ok && decoded) return messages::kReplyCut;
  return reason;
}

std::string PerFileAddress(const std::string& address, std::string_view path) {
  std::string url = address + PercentEncode(SlashedPath(path)) + ".bz2";
  ReplaceAll(url, "%2F", "/");
  return url;
}

std::string CompressText(std::string_view text) {
  unsigned capacity = static_cast<unsigned>(static_cast<double>(text.size()) * 1.01 + 1) + 600;
  std::string out(capacity, '\0');
  std::string source(text);
  int result = BZ2_bzBuffToBuffCompress(out.data(), &capacity, source.data(),
                                        static_cast<unsigned>(source.size()), 9, 0, 0);
  if (result != BZ_OK) {
    std::fprintf(stderr, "Assertion failed: BZ2_bzBuffToBuffCompress(...) == BZ_OK\n");
    std::abort();
  }
  out.resize(capacity);
  return out;
}

platform::Status CreateFolders(const std::string& installDir, const std::vector<File>& files,
                               const std::vector<std::string>& listedFiles) {
  std::set<std::string> folders;  // plain byte order: every folder before its subfolders
  for (const File& entry : files) {
    if (IsEndMarker(entry)) continue;
    const std::string& path = entry.path;
    // Never outside the installation folder, whatever the list says.
    if (!IsSafeListPath(path)) continue;
    std::string folder = platform::ExtractFilePath(path);
    for (size_t pos = folder.find_first_of("\\/"); pos != std::string::npos;
         pos = folder.find_first_of("\\/", pos + 1)) {
      folders.insert(folder.substr(0, pos));
    }
  }
  auto listedAsFile = [&](const std::string& name) {
    for (const std::string& file : listedFiles) {
      if (platform::CompareIgnoreCase(std::string_view(file), std::string_view(name)) == 0) return true;
    }
    return false;
  };
  for (const std::string& name : folders) {
    if (name.empty() || !IsSafeListPath(name)) continue;
    std::filesystem::path disk = InstallPath(installDir, name);
    std::error_code ec;
    if (std::filesystem::is_directory(disk, ec)) continue;
    // A file of an earlier version where the list now has a folder is obsolete: it goes,
    // as a package manager replaces it. One the list still names as a file stays.
    const std::string folder = platform::PathToUtf8(disk);
    platform::Status created = platform::CreateFolder(folder);
    if (created) continue;
    if (created.error().errnum != EEXIST) return platform::Error{name, created.error().errnum};
    if (listedAsFile(name)) return platform::Error{name, EEXIST};
    if (platform::Status removed = platform::RemoveFile(folder); !removed) return platform::Error{name, removed.error().errnum};
    if (created = platform::CreateFolder(folder); !created) return platform::Error{name, created.error().errnum};
  }
  return {};
}

std::vector<std::string> FilesThatAreAlsoFolders(const std::vector<File>& list) {
  std::vector<std::string> found;
  std::string_view previousFolder;
  File probe;
  for (const File& entry : list) {
    const std::string_view path = entry.path;
    const size_t last = path.find_last_of("\\/");
    if (last == std::string_view::npos) continue;
    // Entries of one folder mostly follow each other: each folder is looked up once.
    const std::string_view folder = path.substr(0, last);
    if (platform::CompareIgnoreCase(folder, previousFolder) == 0) continue;
    previousFolder = folder;
    for (size_t end = folder.find_first_of("\\/");; end = folder.find_first_of("\\/", end + 1)) {
      probe.path = std::string(folder.substr(0, end));
      auto it = std::lower_bound(list.begin(), list.end(), probe, FileLess());
      if (it != list.end() && !probe.path.empty() &&
          platform::CompareIgnoreCase(std::string_view(it->path), std::string_view(probe.path)) == 0) {
        found.push_back(it->path);
      }
      if (end == std::string_view::npos) break;
    }
  }
  return found;
}

RunResult<FetchResult> FetchFiles(const RunContext& run, Transfer& /*transfer*/, std::vector<File> files,
                                  int64_t totalBytes, const std::vector<std::string>& listedFiles,
                                  const std::vector<std::string>& formerPaths) {
  if (platform::Status created = CreateFolders(run.installDir, files, listedFiles); !created) {
    // The run ends through its end steps, releasing what it holds; nothing was fetched.
    return RunError::Box(WriteFailureNotice(run.display.Text(StatusTextId::FileInUse),
                                            platform::PathToUtf8(InstallPath(run.installDir, created.error().context)),
                                            created.error().errnum, platform::MbIcon::None));
  }
  if (files.empty()) {
    run.display.ShowStatus(StatusTextId::UpToDate);
    return FetchResult::UpToDate;
  }

  std::string gameFolder = platform::ExtractFilePath(run.settings.gamePath);
  if (!gameFolder.empty()) {
    std::error_code ec;
    // Folders that exist under another letter case are reused, as for the list's paths.
    std::filesystem::create_directories(InstallPath(run.installDir, gameFolder), ec);
    if (ec) run.display.Notify(Notice{messages::kGameFolderNotCreated, "", platform::MbIcon::Error});
  }
  TRY(EnoughFreeSpace(run, files));

  run.display.SetTaskbarState(platform::TBPF_NORMAL);
  // Smaller files whose blocks a local file may hold come next, one request each.
  MoveKeptBlockEntriesForward(files, run.installDir, formerPaths);
  DecodePhase phase(std::move(files), run.installDir, run.display, totalBytes);
  run.display.report.SetTotalPosition(0).SetTotalMax(totalBytes);
  run.display.Apply();

  Fetcher fetcher(run, phase, formerPaths);
  TRY(fetcher.FetchLarge());
  const bool batchDigestMismatch = TRY(FetchBatchesInFlight(run, phase));
  return fetcher.Finish(batchDigestMismatch);
}

}  // namespace units
