#include "Units/Verify.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "Units/DownloaderThread.h"
#include "Units/WindowSide.h"
#include "platform/Paths.h"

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
  std::string path = ToUtf8(entry.path);
  std::error_code ec;
  if (!platform::IsSafeListPath(path) || !std::filesystem::exists(platform::DiskPath(path), ec)) return false;
  if (entry.once) return true;
  if (entry.critical || !quick_) {
    ShowIndex(/*wait=*/true);
    Md5Digest digest{};
    return FileMD5(entry.path, digest) && digest == entry.hash;
  }
  // Compared as numbers: any comparison with a NaN is false, so it is never current.
  return entry.timestamp.AsDouble() <= storedTimestamp_.AsDouble();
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

namespace {

// Moves the critical entries to the front, keeping their order; the others end in the
// order the exchanges leave.
void CriticalFirst(std::vector<File>& files) {
  size_t i = 0;
  while (i < files.size() && files[i].critical) ++i;
  for (size_t j = i + 1; j < files.size(); ++j) {
    if (files[j].critical) std::swap(files[i++], files[j]);
  }
}

}  // namespace

void VerifyFiles(TDownloaderThread& run, std::vector<File>& files, bool quick, Timestamp storedTimestamp) {
  if (run.Terminated()) return;

  // An end marker handed in is dropped here and appended again after the reduction.
  if (!files.empty() && files.back().path.empty() && files.back().size == 0) files.pop_back();
  CriticalFirst(files);

  run.SetStatusTag(1);
  run.report.SetStatusText(run.StatusText(1))
      .SetTotalMax(static_cast<int64_t>(files.size()))
      .SetTotalPosition(0);
  run.Apply();

  platform::TMutex lock;
  size_t nextIndex = 0;
  std::vector<uint8_t> current(files.size(), 0);
  TCheckerThread::Shared shared{&files, &current, &nextIndex, &lock, &run};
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
  if (run.Terminated()) return;

  std::vector<File> remaining;
  run.totalBytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (current[i]) continue;
    run.totalBytes += files[i].size;
    remaining.push_back(std::move(files[i]));
  }
  if (!remaining.empty()) remaining.emplace_back();
  files = std::move(remaining);

  run.report.SetStatusText("");
  run.Apply();
}

}  // namespace units
