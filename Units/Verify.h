// Verification: which entries of the file list must be fetched.
#pragma once

#include <cstdint>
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

// One checker of the verification pool. Takes entries one at a time from the shared
// index (guarded by lock, nothing else is), marks those it finds current, and moves
// the window's bar to the index it took. Starts running at construction; the
// destructor waits for it.
class TCheckerThread : public platform::TThread {
 public:
  struct Shared {
    const std::vector<File>* files = nullptr;  // the entries, without end marker
    std::vector<uint8_t>* current = nullptr;   // one flag per entry, written by its checker
    size_t* nextIndex = nullptr;               // guarded by lock
    platform::TMutex* lock = nullptr;
    const platform::TThread* run = nullptr;    // its termination request stops the pool
    std::string installDir;                    // where the list's paths lie
    RunDisplay* display = nullptr;             // shows the box of a file that cannot be read
  };

  TCheckerThread(IProgressBar* progressBar, Shared shared, bool quick, Timestamp storedTimestamp);
  ~TCheckerThread() override;

 protected:
  void Execute() override;

 private:
  bool IsCurrent(const File& entry);
  void ShowIndex(bool wait);

  IProgressBar* progressBar_;
  Shared shared_;
  bool quick_;
  Timestamp storedTimestamp_;
  // Each checker its own: nothing creates names while the files are checked.
  FolderNames folderNames_;
  int64_t currentIndex_ = 0;
};

}  // namespace units
