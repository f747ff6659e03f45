// Verification: which entries of the file list must be fetched.
#pragma once

#include <vector>

#include "Units/file_utils.h"

namespace units {

class TDownloaderThread;

// Reduces files to the entries that need fetching, in order, followed by one end marker
// (or to nothing), and sets run.totalBytes to the sum of their sizes. Returns at once,
// leaving files untouched, when the run has been asked to terminate.
void VerifyFiles(TDownloaderThread& run, std::vector<File>& files, bool quick, Timestamp storedTimestamp);

}  // namespace units
