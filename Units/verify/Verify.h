// Verification: which entries of the file list must be fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Units/run/RunContext.h"
#include "Units/list/File.h"
#include "Units/verify/DescriptorBudget.h"
#include "platform/Thread.h"

namespace platform {
class IProgressBar;
}

namespace units {

using platform::IProgressBar;

// Each checker's share of the files the pool may hold open (kOpenFilesForChecking), for
// a pool of `checkers` in a process allowed `descriptorLimit` descriptors.
size_t OpenFilesPerChecker(unsigned checkers, uint64_t descriptorLimit);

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

// The checkers of one verification and everything they share: the entries, the checking
// order and the counter into it, the flags of the entries found current, the count of
// entries checked, the budget of open files (shared out among the checkers when they
// start) and the total bar's progress. The checkers are threads that reference the pool;
// it starts them, waits for them and outlives them.
//
// Each checker takes entries one at a time in CheckingOrder, decides those it can at
// once and reads the files it must hash side by side, one per lane of the MD5 lane
// kernel (platform::MultiFileMd5): a file taken fills a free lane, and the lanes are kept
// full while entries are left. Every entry is taken by one checker exactly once. The bar
// follows the count of entries checked without the checkers ever waiting for the window.
class CheckingPool {
 public:
  // What decides an entry besides its file (see VerifyFiles).
  struct Rules {
    bool quick = false;
    Timestamp storedTimestamp;
  };
  // Where the pool reports: the box of a file that cannot be read, and the bar that
  // shows the entries checked (none when null). Both outlive the pool.
  struct Reporting {
    RunDisplay& display;
    IProgressBar* totalBar = nullptr;
  };

  // A pool over `entries` (no end marker) whose list paths lie in installDir. The
  // checkers ask stopRequested between entries and between reads of a file; once it
  // answers true they take no entry more.
  CheckingPool(std::vector<File> entries, std::string installDir, Rules rules, Reporting reporting,
               std::function<bool()> stopRequested);
  // Waits for checkers still running.
  ~CheckingPool();
  CheckingPool(const CheckingPool&) = delete;
  CheckingPool& operator=(const CheckingPool&) = delete;

  // Runs `checkers` checkers (at least one), which share the files the pool may hold
  // open in a process allowed `descriptorLimit` descriptors (OpenFilesPerChecker), and
  // returns once all have ended: every entry decided, or the stop request seen. Call
  // once, off the window's thread.
  void Check(unsigned checkers, uint64_t descriptorLimit);

  // After Check: the entries decided so far (all of them unless the stop request came
  // first), and whether entries[index] was found current (false for one not decided).
  size_t CheckedCount() const;
  bool IsCurrent(size_t index) const { return current_[index] != 0; }
  // Gives the entries back, in the order they were handed in; IsCurrent still answers.
  std::vector<File> TakeEntries() { return std::move(entries_); }

 private:
  class Checker;
  class BarThrottle;

  // The next entry of the checking order, or nothing when all are handed out.
  std::optional<size_t> Take();
  // Counts `count` more entries as checked and moves the bar to them.
  void Checked(size_t count);

  std::vector<File> entries_;
  const std::vector<size_t> order_;  // CheckingOrder(entries_)
  std::vector<uint8_t> current_;     // one flag per entry, written by the checker that took it
  const std::string installDir_;
  const Rules rules_;
  RunDisplay& display_;
  const std::function<bool()> stopRequested_;
  // The bar's position outlives the pool: a call that shows it may still be waiting.
  std::shared_ptr<BarThrottle> bar_;
  mutable platform::TMutex lock_;
  size_t taken_ = 0;    // entries of order_ handed out; guarded by lock_
  size_t checked_ = 0;  // entries decided; guarded by lock_
  std::vector<std::unique_ptr<Checker>> checkers_;
};

}  // namespace units
