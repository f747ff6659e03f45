#include "Units/verify/Verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "Units/run/DownloadSettings.h"
#include "Units/list/FileMode.h"
#include "Units/list/ListPath.h"
#include "Units/run/Messages.h"
#include "Units/run/RunDisplay.h"
#include "platform/WindowSide.h"
#include "platform/Clock.h"

namespace units {

namespace {

// How often the pool moves the total bar at most: smoother than the eye follows.
constexpr int64_t kBarCallsPerSecond = 60;

// The size that orders an entry for checking: its own size when listed, else the
// compressed one, which grows with it.
int64_t ExpectedSize(const File& entry) { return entry.usize >= 0 ? entry.usize : entry.size; }

}  // namespace

std::vector<size_t> CheckingOrder(const std::vector<File>& files) {
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&files](size_t a, size_t b) {
    if (files[a].critical != files[b].critical) return files[a].critical;
    return ExpectedSize(files[a]) > ExpectedSize(files[b]);
  });
  return order;
}

size_t OpenFilesPerChecker(unsigned checkers, uint64_t descriptorLimit) {
  const uint64_t pool = std::min<uint64_t>(kOpenFilesForChecking, descriptorLimit / 4);
  return std::max<size_t>(1, static_cast<size_t>(pool / std::max(1u, checkers)));
}

TCheckerThread::TCheckerThread(Shared shared, bool quick, Timestamp storedTimestamp, size_t openFiles)
    : shared_(std::move(shared)),
      quick_(quick),
      storedTimestamp_(storedTimestamp),
      hasher_(platform::BestMd5LaneKernel(), platform::MultiFileMd5::kDefaultReadSize, openFiles),
      lanes_(hasher_.Lanes()) {
  Start();
}

TCheckerThread::~TCheckerThread() { WaitFor(); }

void TCheckerThread::ShowPosition(int64_t position, bool last) {
  const std::shared_ptr<BarPosition>& shown = shared_.barPosition;
  if (shown->bar == nullptr) return;
  shown->position.store(position);
  // A call still waiting reads the position when it runs, so it shows this one too.
  if (shown->queued.load()) return;
  const int64_t now = platform::QueryPerformanceCounter();
  const int64_t interval = platform::QueryPerformanceFrequency() / kBarCallsPerSecond;
  const int64_t queuedAt = shown->queuedAt.load();
  if (!last && queuedAt != 0 && now - queuedAt < interval) return;
  if (shown->queued.exchange(true)) return;
  shown->queuedAt.store(now);
  Queue([shown] {
    // Cleared before the position is read: a position stored after this read finds no
    // call waiting and queues the next one.
    shown->queued.store(false);
    shown->bar->SetPosition(shown->position.load());
  });
}

std::optional<size_t> TCheckerThread::Take() {
  platform::TMutexLocker locked(*shared_.lock);
  if (*shared_.taken >= shared_.order->size()) return std::nullopt;
  return (*shared_.order)[(*shared_.taken)++];
}

void TCheckerThread::Checked(size_t count) {
  if (count == 0) return;
  platform::TMutexLocker locked(*shared_.lock);
  *shared_.checked += count;
  // Positions stored under the lock only grow.
  ShowPosition(static_cast<int64_t>(*shared_.checked), *shared_.checked >= shared_.order->size());
}

std::optional<bool> TCheckerThread::Begin(size_t index) {
  const File& entry = (*shared_.files)[index];
  const std::string& path = entry.path;
  if (!IsSafeListPath(path)) return false;
  // The path as listed is tried first: when it names something, every folder on the way
  // exists under its listed name too, which is what the letter-case lookup would keep, so
  // the folders need no looking at one by one.
  std::filesystem::path disk = std::filesystem::path(shared_.installDir) / SlashedPath(path);
  struct stat found {};
  if (::stat(disk.c_str(), &found) != 0) {
    disk = InstallPath(shared_.installDir, path, &folderNames_);
    if (::stat(disk.c_str(), &found) != 0) return false;
  }
  // A folder or anything else in the file's place is no file of the list.
  if (!S_ISREG(found.st_mode)) return false;
  // A once entry is the player's after its first fetch, its permission bits too.
  if (entry.once) return true;
  if (!entry.critical && quick_) {
    // A cut file is caught without hashing when the list gives the size; timestamps are
    // compared as numbers: any comparison with a NaN is false, so it is never current.
    const bool current = (entry.usize < 0 || found.st_size == entry.usize) &&
                         entry.timestamp.AsDouble() <= storedTimestamp_.AsDouble();
    // Right content with the wrong permission bits is mended here, not fetched again.
    return current && MendMode(disk.c_str(), found.st_mode, entry.mode);
  }
  platform::Result<size_t> lane = hasher_.Add(disk.string());
  if (!lane) return Finish({index, std::move(disk), found.st_mode}, lane.error());
  lanes_[*lane] = {index, std::move(disk), found.st_mode};
  return std::nullopt;
}

bool TCheckerThread::Finish(const Hashing& hashing, const platform::Result<Md5Digest>& digest) {
  const File& entry = (*shared_.files)[hashing.index];
  // A file that cannot be read is named in a box and fetched again.
  if (!digest) {
    shared_.display->Notify(FileErrorNotice(platform::Error{ShownPath(entry.path), digest.error().errnum},
                                            messages::kUnreadableFetchedAgain));
    return false;
  }
  return *digest == entry.hash && MendMode(hashing.disk.c_str(), hashing.mode, entry.mode);
}

void TCheckerThread::Execute() {
  std::vector<platform::MultiFileMd5::Finished> finished;
  bool allTaken = false;
  for (;;) {
    // A stop request ends the hashing of even a huge file within one read per lane (the
    // run shows no box then).
    if (shared_.run->Terminated()) return;
    size_t decided = 0;
    while (!allTaken && hasher_.HasFreeLane() && !shared_.run->Terminated()) {
      const std::optional<size_t> index = Take();
      if (!index) {
        allTaken = true;
        break;
      }
      const std::optional<bool> current = Begin(*index);
      if (!current) continue;
      (*shared_.current)[*index] = *current ? 1 : 0;
      ++decided;
      // A quick run decides most entries at once: the bar follows them in small steps.
      if (decided == 64) {
        Checked(decided);
        decided = 0;
      }
    }
    Checked(decided);
    if (hasher_.Busy() == 0) {
      if (allTaken) return;
      continue;
    }
    finished.clear();
    hasher_.Step(finished);
    for (const platform::MultiFileMd5::Finished& f : finished) {
      const Hashing& hashing = lanes_[f.lane];
      (*shared_.current)[hashing.index] = Finish(hashing, f.digest) ? 1 : 0;
    }
    Checked(finished.size());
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
  size_t taken = 0;
  size_t checked = 0;
  const std::vector<size_t> order = CheckingOrder(files);
  std::vector<uint8_t> current(files.size(), 0);
  auto barPosition = std::make_shared<TCheckerThread::BarPosition>();
  barPosition->bar = run.settings.totalBar;
  TCheckerThread::Shared shared{&files,      &order,         &current,     &taken,     &checked,
                                &lock,       &run.worker,    run.installDir, &run.display, barPosition};
  {
    std::vector<std::unique_ptr<TCheckerThread>> checkers;
    const unsigned count = platform::ProcessorCount();
    const size_t openFiles = OpenFilesPerChecker(count, platform::DescriptorLimit());
    for (unsigned i = 0; i < count; ++i) {
      checkers.push_back(std::make_unique<TCheckerThread>(shared, quick, storedTimestamp, openFiles));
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
