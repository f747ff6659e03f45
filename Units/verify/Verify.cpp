#include "Units/verify/Verify.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <utility>

#include "Units/run/DownloadSettings.h"
#include "Units/list/FileMode.h"
#include "Units/list/ListPath.h"
#include "Units/run/Messages.h"
#include "Units/run/RunDisplay.h"
#include "platform/Clock.h"
#include "platform/FileHandle.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"
#include "platform/MainThread.h"
#include "platform/WindowSide.h"
#include "platform/digest/MultiFileMd5.h"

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

// The total bar's position as the pool moves it. The pool stores the position reached
// and queues a call to show it only when no such call is waiting; the waiting call shows
// the newest position when it runs. The window thus applies one call whenever it gets to
// run, instead of one per file, nobody waits for it, and the last position stored is
// always the one shown in the end. Between the first and the last position, calls are
// queued at most kBarCallsPerSecond times a second: a bar redrawn for every small file
// only wakes the window's thread and takes a core from the hashing. Shared with the
// queued call, which may run after the pool has ended.
class CheckingPool::BarThrottle : public std::enable_shared_from_this<BarThrottle> {
 public:
  explicit BarThrottle(IProgressBar* bar) : bar_(bar) {}

  // Stores the position and queues the call that shows it, unless one is waiting or the
  // last one was queued less than a 60th of a second ago; `last` (every entry checked) is
  // always shown. Called under the pool's lock, so positions stored only grow.
  void Show(int64_t position, bool last) {
    if (bar_ == nullptr) return;
    position_.store(position);
    // A call still waiting reads the position when it runs, so it shows this one too.
    if (queued_.load()) return;
    const int64_t now = platform::QueryPerformanceCounter();
    const int64_t interval = platform::QueryPerformanceFrequency() / kBarCallsPerSecond;
    const int64_t queuedAt = queuedAt_.load();
    if (!last && queuedAt != 0 && now - queuedAt < interval) return;
    if (queued_.exchange(true)) return;
    queuedAt_.store(now);
    platform::GetMainThread().Post([shown = shared_from_this()] {
      // Cleared before the position is read: a position stored after this read finds no
      // call waiting and queues the next one.
      shown->queued_.store(false);
      shown->bar_->SetPosition(shown->position_.load());
    });
  }

 private:
  IProgressBar* const bar_;
  std::atomic<int64_t> position_{0};
  std::atomic<bool> queued_{false};
  std::atomic<int64_t> queuedAt_{0};  // platform::QueryPerformanceCounter of the last call queued
};

// One checker: a thread that takes entries from its pool until none is left or the stop
// request comes, holding at most `openFiles` files open in the lanes of its hasher.
// Starts running at construction; the destructor waits for it.
class CheckingPool::Checker : public platform::TThread {
 public:
  Checker(CheckingPool& pool, size_t openFiles)
      : pool_(pool),
        hasher_(platform::BestMd5LaneKernel(), platform::MultiFileMd5::kDefaultReadSize, openFiles),
        lanes_(hasher_.Lanes()) {
    Start();
  }
  ~Checker() override { WaitFor(); }

 protected:
  void Execute() override;

 private:
  // An entry whose file is being hashed in a lane: what deciding it needs afterwards.
  struct Hashing {
    size_t index = 0;  // into the pool's entries
    std::filesystem::path disk;
    mode_t mode = 0;   // the file's permission bits when it was found
  };

  // Decides the entry at once, or hands its file to a lane and gives nothing.
  std::optional<bool> Begin(size_t index);
  // Decides a hashed entry by its digest.
  bool Finish(const Hashing& hashing, const platform::Result<Md5Digest>& digest);

  CheckingPool& pool_;
  // Each checker its own: nothing creates names while the files are checked.
  FolderNames folderNames_;
  platform::MultiFileMd5 hasher_;
  std::vector<Hashing> lanes_;  // by lane of hasher_
};

std::optional<bool> CheckingPool::Checker::Begin(size_t index) {
  const File& entry = pool_.entries_[index];
  const std::string& path = entry.path;
  if (!IsSafeListPath(path)) return false;
  // The path as listed is tried first: when it names something, every folder on the way
  // exists under its listed name too, which is what the letter-case lookup would keep, so
  // the folders need no looking at one by one.
  std::filesystem::path disk = platform::PathFromUtf8(pool_.installDir_) / platform::PathFromUtf8(SlashedPath(path));
  platform::Result<platform::FileStatus> found = platform::StatusOf(platform::PathToUtf8(disk));
  if (!found) {
    disk = InstallPath(pool_.installDir_, path, &folderNames_);
    found = platform::StatusOf(platform::PathToUtf8(disk));
    if (!found) return false;
  }
  // A folder or anything else in the file's place is no file of the list.
  if (found->kind != platform::FileKind::kRegular) return false;
  // A once entry is the player's after its first fetch, its permission bits too.
  if (entry.once) return true;
  if (!entry.critical && pool_.rules_.quick) {
    // A cut file is caught without hashing when the list gives the size; timestamps are
    // compared as numbers: any comparison with a NaN is false, so it is never current.
    const bool current = (entry.usize < 0 || found->size == static_cast<uint64_t>(entry.usize)) &&
                         entry.timestamp.AsDouble() <= pool_.rules_.storedTimestamp.AsDouble();
    // Right content with the wrong permission bits is mended here, not fetched again.
    return current && MendMode(platform::PathToUtf8(disk), found->mode, entry.mode);
  }
  platform::Result<size_t> lane = hasher_.Add(platform::PathToUtf8(disk));
  if (!lane) return Finish({index, std::move(disk), found->mode}, lane.error());
  lanes_[*lane] = {index, std::move(disk), found->mode};
  return std::nullopt;
}

bool CheckingPool::Checker::Finish(const Hashing& hashing, const platform::Result<Md5Digest>& digest) {
  const File& entry = pool_.entries_[hashing.index];
  // A file that cannot be read is named in a box and fetched again.
  if (!digest) {
    pool_.display_.Notify(FileErrorNotice(platform::Error{ShownPath(entry.path), digest.error().errnum,
                                                          digest.error().systemCode},
                                          messages::kUnreadableFetchedAgain));
    return false;
  }
  return *digest == entry.hash && MendMode(platform::PathToUtf8(hashing.disk), hashing.mode, entry.mode);
}

void CheckingPool::Checker::Execute() {
  std::vector<platform::MultiFileMd5::Finished> finished;
  bool allTaken = false;
  for (;;) {
    // A stop request ends the hashing of even a huge file within one read per lane (the
    // run shows no box then).
    if (pool_.stopRequested_()) return;
    size_t decided = 0;
    while (!allTaken && hasher_.HasFreeLane() && !pool_.stopRequested_()) {
      const std::optional<size_t> index = pool_.Take();
      if (!index) {
        allTaken = true;
        break;
      }
      const std::optional<bool> current = Begin(*index);
      if (!current) continue;
      pool_.current_[*index] = *current ? 1 : 0;
      ++decided;
      // A quick run decides most entries at once: the bar follows them in small steps.
      if (decided == 64) {
        pool_.Checked(decided);
        decided = 0;
      }
    }
    pool_.Checked(decided);
    if (hasher_.Busy() == 0) {
      if (allTaken) return;
      continue;
    }
    finished.clear();
    hasher_.Step(finished);
    for (const platform::MultiFileMd5::Finished& f : finished) {
      const Hashing& hashing = lanes_[f.lane];
      pool_.current_[hashing.index] = Finish(hashing, f.digest) ? 1 : 0;
    }
    pool_.Checked(finished.size());
  }
}

CheckingPool::CheckingPool(std::vector<File> entries, std::string installDir, Rules rules, Reporting reporting,
                           std::function<bool()> stopRequested)
    : entries_(std::move(entries)),
      order_(CheckingOrder(entries_)),
      current_(entries_.size(), 0),
      installDir_(std::move(installDir)),
      rules_(rules),
      display_(reporting.display),
      stopRequested_(std::move(stopRequested)),
      bar_(std::make_shared<BarThrottle>(reporting.totalBar)) {}

// The checkers end before anything they reference goes.
CheckingPool::~CheckingPool() { checkers_.clear(); }

void CheckingPool::Check(unsigned checkers, uint64_t descriptorLimit) {
  const size_t openFiles = OpenFilesPerChecker(checkers, descriptorLimit);
  for (unsigned i = 0; i < std::max(1u, checkers); ++i) checkers_.push_back(std::make_unique<Checker>(*this, openFiles));
  while (!checkers_.empty()) {
    checkers_.back()->WaitFor();
    checkers_.pop_back();
  }
}

size_t CheckingPool::CheckedCount() const {
  platform::TMutexLocker locked(lock_);
  return checked_;
}

std::optional<size_t> CheckingPool::Take() {
  platform::TMutexLocker locked(lock_);
  if (taken_ >= order_.size()) return std::nullopt;
  return order_[taken_++];
}

void CheckingPool::Checked(size_t count) {
  if (count == 0) return;
  platform::TMutexLocker locked(lock_);
  checked_ += count;
  // Positions stored under the lock only grow.
  bar_->Show(static_cast<int64_t>(checked_), checked_ >= order_.size());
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

  CheckingPool pool(std::move(files), run.installDir, {.quick = quick, .storedTimestamp = storedTimestamp},
                    {.display = run.display, .totalBar = run.settings.totalBar},
                    [&worker = run.worker] { return worker.Terminated(); });
  pool.Check(platform::ProcessorCount(), platform::DescriptorLimit());
  // A stop request leaves the list as it was handed in, unreduced.
  std::vector<File> entries = pool.TakeEntries();
  if (run.worker.Terminated()) {
    files = std::move(entries);
    return 0;
  }

  std::vector<File> remaining;
  int64_t totalBytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (pool.IsCurrent(i)) continue;
    totalBytes = SaturatingAdd(totalBytes, entries[i].size);
    remaining.push_back(std::move(entries[i]));
  }
  if (!remaining.empty()) remaining.emplace_back();
  files = std::move(remaining);

  run.display.ClearStatusText();
  return totalBytes;
}

}  // namespace units
