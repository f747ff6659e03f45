// The update list's transfer: files.xml into memory, with its progress shown on both
// bars, bounded in size, and only from a reply that says it succeeded (2xx).
#pragma once

#include <cstdint>
#include <string>

#include "Units/RunContext.h"

namespace units {

class Transfer;

// Downloads settings.address + "files.xml" into `list`. False after a failure that has
// been reported (a box, then the status "Could not update files"): a failed transfer, a
// list larger than settings.listLimit, or a reply whose HTTP status is outside 2xx.
bool DownloadList(const RunContext& run, Transfer& transfer, std::string& list);

}  // namespace units
