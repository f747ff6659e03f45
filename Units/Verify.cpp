#include "Units/Verify.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "Units/DownloaderThread.h"
#include "Units/Fetch.h"
#include "Units/FileMode.h"
#include "Units/ListPath.h"
#include "Units/RunDisplay.h"
#include "Units/WindowSide.h"

namespace units {

TCheckerThread::TCheckerThread(IProgressBar* progressBar, Shared shared, bool quick, Timestamp storedTimestamp)
    : progressBar_(progressBar), shared_(shared), quick_(quick), storedTimestamp_(storedTimestamp) {
  Start();
}

TCheckerThread::~TCheckerThread() { WaitFor(); }

void TCheckerThread::ShowIndex(bool wait) {
  if (progressBar_ == nullptr) return;
  IProgressBar* bar = progressBar_;
  int64_t index = currentIndex_;
  auto show = [bar, index] { bar->SetPosition(index); };
  if (wait) {
    Synchronize(show);
  } else {
    Queue(show);
  }
}

bool TCheckerThread::IsCurrent(const File& entry) {
  const std::string& path = entry.path;
  if (!IsSafeListPath(path)) return false;
  const std::filesystem::path disk = InstallPath(shared_.installDir, path, &folderNames_);
  struct stat found {};
  // A folder or anything else in the file's place is no file of the list.
  if (::stat(disk.c_str(), &found) != 0 || !S_ISREG(found.st_mode)) return false;
  // A once entry is the player's after its first fetch, its permission bits too.
  if (entry.once) return true;
  bool current = false;
  if (entry.critical || !quick_) {
    ShowIndex(/*wait=*/true);
    // A file that cannot be read is named in a box and fetched again. A stop request
    // ends the hashing of even a huge file at once (the run shows no box then).
    const platform::TThread& run = *shared_.run;
    const platform::Result<Md5Digest> digest = FileMD5At(disk, path, [&run] { return run.Terminated(); });
    if (!digest) shared_.display->Notify(FileErrorNotice(digest.error()));
    current = digest && *digest == entry.hash;
  } else {
    // A cut file is caught without hashing when the list gives the size; timestamps are
    // compared as numbers: any comparison with a NaN is false, so it is never current.
    current = (entry.usize < 0 || found.st_size == entry.usize) &&
              entry.timestamp.AsDouble() <= storedTimestamp_.AsDouble();
  }
  // Right content with the wrong permission bits is mended here, not fetched again.
  return current && MendMode(disk.c_str(), found.st_mode, entry.mode);
}

void TCheckerThread::Execute() {
  const size_t count = shared_.files->size();
  for (;;) {
    shared_.lock->Acquire();
    size_t index = *shared_.nextIndex;
    currentIndex_ = static_cast<int64_t>(index);
    // The counter stops at the end, so every checker that reaches it stays there.
    if (index < count) ++*shared_.nextIndex;
    ShowIndex(/*wait=*/false);
    shared_.lock->Release();

    if (index >= count || shared_.run->Terminated()) return;
    if (IsCurrent((*shared_.files)[index])) (*shared_.current)[index] = 1;
  }
}

int64_t VerifyFiles(const RunContext& run, std::vector<File>& files, bool quick, Timestamp storedTimestamp) {
  if (run.worker.Terminated()) return 0;

  // An end marker handed in is dropped here and appended again after the reduction.
  if (!files.empty() && IsEndMarker(files.back())) files.pop_back();
  // Critical entries first, so that they are checked first.
  MoveToFront(files, [](const File& f) { return f.critical; });

  run.display.ShowStatus(StatusTextId::CheckingFiles);
  run.display.report.SetTotalMax(static_cast<int64_t>(files.size())).SetTotalPosition(0);
  run.display.Apply();

  platform::TMutex lock;
  size_t nextIndex = 0;
  std::vector<uint8_t> current(files.size(), 0);
  TCheckerThread::Shared shared{&files, &current, &nextIndex, &lock, &run.worker, run.installDir, &run.display};
  {
    std::vector<std::unique_ptr<TCheckerThread>> checkers;
    unsigned count = platform::ProcessorCount();
    for (unsigned i = 0; i < count; ++i) {
      checkers.push_back(std::make_unique<TCheckerThread>(run.settings.totalBar, shared, quick, storedTimestamp));
    }
    while (!checkers.empty()) {
      checkers.back()->WaitFor();
      checkers.pop_back();
    }
  }
  if (run.worker.Terminated()) return 0;

  std::vector<File> remaining;
  int64_t totalBytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (current[i]) continue;
    totalBytes = SaturatingAdd(totalBytes, files[i].size);
    remaining.push_back(std::move(files[i]));
  }
  if (!remaining.empty()) remaining.emplace_back();
  files = std::move(remaining);

  run.display.ClearStatusText();
  return totalBytes;
}

}  // namespace units
