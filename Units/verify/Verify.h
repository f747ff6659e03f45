// Verification: which entries of the file list must be fetched.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Units/run/RunContext.h"
#include "Units/list/ListPath.h"
#include "Units/list/File.h"
#include "platform/digest/MultiFileMd5.h"
#include "platform/Thread.h"

namespace platform {
class IProgressBar;
}

namespace units {

using platform::IProgressBar;

// Files the verification pool holds open at most, over all its checkers: each checker
// has its share of them as lanes. A process allowed few descriptors (RLIMIT_NOFILE)
// gives the pool a quarter of them, and each checker one file at least.
inline constexpr int kOpenFilesForChecking = 256;
// Each checker's share of the files the pool may hold open, for a pool of `checkers`
// in a process allowed `descriptorLimit` descriptors.
size_t OpenFilesPerChecker(unsigned checkers, uint64_t descriptorLimit);
// The descriptor table a program that runs the engine reserves while it has one thread
// (platform::ReserveDescriptorTable): the pool's files and the run's own, with room.
inline constexpr int kDescriptorsToReserve = 2 * kOpenFilesForChecking;

// Reduces files to the entries that need fetching, in order, followed by one end marker
// (or to nothing), and returns the sum of their sizes (saturating: a list may name any
// sizes). Critical entries are checked first and keep their order ahead of the others.
//
// An entry is current when its file exists as a regular file (links followed) and: it is
// a once entry; or it is critical, or the run is not quick, and the file's MD5 equals the
// listed one; or the run is quick, the file has the listed size ("usize", when given) and
// the entry's timestamp is not greater than storedTimestamp (as binary64 numbers, so a
// NaN is never current). A listed size of 0 is no end: such entries are checked and kept
// like any other. A current file, once entries aside, is given the permission bits
// FileMode.h decides for it (its listed mode, or its own bits within 0755) here without
// being fetched; one whose bits cannot be changed is fetched.
//
// Returns 0 at once, leaving files untouched, when the run has been asked to terminate;
// a request that arrives while checking stops the checkers early and leaves files
// unreduced.
int64_t VerifyFiles(const RunContext& run, std::vector<File>& files, bool quick, Timestamp storedTimestamp);

// The order in which the checkers take the entries, as indices into files: critical
// entries first, then the others; within each group the largest files first (the listed
// file size, else the listed compressed size), equal sizes in list order. With the large
// files taken first, the pool ends on small ones, so no checker is left hashing a large
// file alone while the others have run out of work.
std::vector<size_t> CheckingOrder(const std::vector<File>& files);

// One checker of the verification pool. Takes entries one at a time in CheckingOrder
// from the shared counter (guarded by lock, as is the count of entries checked), marks
// those it finds current, and moves the window's total bar to the number of entries
// checked so far. The files it must hash are read side by side, one per lane of the MD5
// lane kernel (platform::MultiFileMd5), so it holds up to that many entries at a time:
// a file taken fills a free lane, and the lanes are kept full while entries are left.
// Starts running at construction; the destructor waits for it.
class TCheckerThread : public platform::TThread {
 public:
  // The total bar's position as the pool moves it. Each checker stores the position it
  // reached and queues a call to show it only when no such call is waiting; the waiting
  // call shows the newest position when it runs. The window thus applies one call
  // whenever it gets to run, instead of one per file, nobody waits for it, and the last
  // position stored is always the one shown in the end. Between the first and the last
  // position, calls are queued at most 60 times a second: a bar redrawn for every
  // small file only wakes the window's thread and takes a core from the hashing. Shared
  // with the queued call, which may run after the pool has ended.
  struct BarPosition {
    IProgressBar* bar = nullptr;
    std::atomic<int64_t> position{0};
    std::atomic<bool> queued{false};
    std::atomic<int64_t> queuedAt{0};  // platform::QueryPerformanceCounter of the last call queued
  };

  struct Shared {
    const std::vector<File>* files = nullptr;  // the entries, without end marker
    const std::vector<size_t>* order = nullptr;  // CheckingOrder(*files)
    std::vector<uint8_t>* current = nullptr;   // one flag per entry, written by its checker
    size_t* taken = nullptr;                   // entries of order handed out; guarded by lock
    size_t* checked = nullptr;                 // entries decided; guarded by lock
    platform::TMutex* lock = nullptr;
    const platform::TThread* run = nullptr;    // its termination request stops the pool
    std::string installDir;                    // where the list's paths lie
    RunDisplay* display = nullptr;             // shows the box of a file that cannot be read
    std::shared_ptr<BarPosition> barPosition;  // the total bar's, shared by the pool
  };

  // The checker holds at most `openFiles` files open (OpenFilesPerChecker).
  TCheckerThread(Shared shared, bool quick, Timestamp storedTimestamp, size_t openFiles);
  ~TCheckerThread() override;

 protected:
  void Execute() override;

 private:
  // An entry whose file is being hashed in a lane: what deciding it needs afterwards.
  struct Hashing {
    size_t index = 0;  // into files
    std::filesystem::path disk;
    mode_t mode = 0;   // the file's st_mode when it was found
  };

  // The next entry of the checking order, or nothing when all are handed out.
  std::optional<size_t> Take();
  // Counts `count` entries as checked and moves the bar to them.
  void Checked(size_t count);
  // Decides the entry at once, or hands its file to a lane and gives nothing.
  std::optional<bool> Begin(size_t index);
  // Decides a hashed entry by its digest.
  bool Finish(const Hashing& hashing, const platform::Result<Md5Digest>& digest);
  // Stores the position and queues the call that shows it, unless one is waiting or the
  // last one was queued less than a 60th of a second ago; `last` (every entry checked) is
  // always shown.
  void ShowPosition(int64_t position, bool last);

  Shared shared_;
  bool quick_;
  Timestamp storedTimestamp_;
  // Each checker its own: nothing creates names while the files are checked.
  FolderNames folderNames_;
  platform::MultiFileMd5 hasher_;
  std::vector<Hashing> lanes_;  // by lane of hasher_
};

}  // namespace units
