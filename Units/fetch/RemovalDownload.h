// The removal record's transfer: removed.xml, taken only when it is the record the list
// in hand names.
#pragma once

#include <optional>
#include <string_view>

#include "Units/list/Removals.h"
#include "Units/run/RunContext.h"

namespace units {

class Transfer;

// Fetches settings.address + kRemovalRecordName (bounded by settings.listLimit) and checks it
// against `sha256` (hexadecimal, either case), the list's "removed-sha256". Nothing, and
// no message, when the transfer fails, the reply is not 2xx, the digest differs or the
// record cannot be parsed: the run then removes nothing.
std::optional<RemovalRecord> DownloadRemovalRecord(const RunContext& run, Transfer& transfer,
                                                   std::string_view sha256);

}  // namespace units
