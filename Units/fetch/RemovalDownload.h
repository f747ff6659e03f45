// The removal record's transfer: removed.xml, taken only when it is the record the list
// in hand names.
#pragma once

#include <optional>
#include <string_view>

#include "Units/list/Removals.h"
#include "Units/run/RunContext.h"

namespace units {

class Transfer;

// Fetches settings.address + kRemovalRecordName (compressed if the server likes; the
// decoded bytes bounded by settings.listLimit) and checks it against `sha256`
// (hexadecimal, either case), the list's "removed-sha256". Nothing, and no message, when
// the transfer fails, the reply is not 2xx, the digest differs or the record cannot be
// parsed: the run then removes nothing. With `accepted`, a record taken leaves its bytes
// there.
std::optional<RemovalRecord> DownloadRemovalRecord(const RunContext& run, Transfer& transfer,
                                                   std::string_view sha256, std::string* accepted = nullptr);

// The record in `text` (bytes kept from an earlier run) when it is the one `sha256`
// names and can be parsed; nothing otherwise.
std::optional<RemovalRecord> BoundRemovalRecord(std::string_view text, std::string_view sha256);

}  // namespace units
