// Verification: which entries of the file list must be fetched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Units/RunContext.h"
#include "Units/ListPath.h"
#include "Units/File.h"
#include "platform/Thread.h"

namespace units {

class IProgressBar;

// Reduces files to the entries that need fetching, in order, followed by one end marker
// (or to nothing), and returns the sum of their sizes (saturating: a list may name any
// sizes). Critical entries are checked first and keep their order ahead of the others.
//
// An entry is current when its file exists as a regular file (links followed) and: it is
// a once entry; or it is critical, or the run is not quick, and the file's MD5 equals the
// listed one; or the run is quick, the file has the listed size ("usize", when given) and
// the entry's timestamp is not greater than storedTimestamp (as binary64 numbers, so a
// NaN is never current). A listed size of 0 is no end: such entries are checked and kept
// like any other. A current file of an entry that lists a mode (File::mode), once entries
// aside, is given those permission bits here without being fetched; one whose bits
// cannot be changed is fetched.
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
// from the shared counter (guarded by lock, nothing else is), marks those it finds
// current, and moves the window's total bar to the number of entries taken so far.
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
    platform::TMutex* lock = nullptr;
    const platform::TThread* run = nullptr;    // its termination request stops the pool
    std::string installDir;                    // where the list's paths lie
    RunDisplay* display = nullptr;             // shows the box of a file that cannot be read
    std::shared_ptr<BarPosition> barPosition;  // the total bar's, shared by the pool
  };

  TCheckerThread(Shared shared, bool quick, Timestamp storedTimestamp);
  ~TCheckerThread() override;

 protected:
  void Execute() override;

 private:
  bool IsCurrent(const File& entry);
  // Stores the position and queues the call that shows it, unless one is waiting or the
  // last one was queued less than a 60th of a second ago; `last` (every entry taken) is always
  // shown.
  void ShowPosition(int64_t position, bool last);

  Shared shared_;
  bool quick_;
  Timestamp storedTimestamp_;
  // Each checker its own: nothing creates names while the files are checked.
  FolderNames folderNames_;
  // Files are read through one buffer per checker, in blocks large enough that the read
  // calls cost little next to hashing, and small enough to stay in the core's cache
  // between the copy and the hashing.
  std::unique_ptr<char[]> readBuffer_;
};

}  // namespace units
