// The launcher's self-update.
#pragma once

#include "Units/file_utils.h"

namespace units {

class TDownloaderThread;

// 0: the running launcher is current. 1: the new launcher has arrived, the replacement
// script runs and the application is ending (the run's handle is released). -1: the
// fetch failed and has been reported.
int UpdateLauncher(TDownloaderThread& run, const File& selfEntry);

}  // namespace units
