// The check a run makes on the update list when its launcher trusts a publisher's key:
// files.xml.minisig must be a valid signature of the list's exact bytes by that key, its
// signed time must not be older than the newest one this installation has accepted, and
// every entry must carry a SHA-256. Each failure is a box (RunError); nothing is written
// then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Units/run/RunContext.h"
#include "Units/run/RunError.h"
#include "Units/trust/Signature.h"
#include "Units/list/UpdateList.h"

namespace units {

class Transfer;

inline constexpr char kSignatureFailedCaption[] = "Update list not trusted";
inline constexpr char kOlderListCaption[] = "Older update list refused";

// Fetches and checks the list's signature before anything of the list is read. Its
// signed time when the list may be used; the record of accepted times lies beside
// `stateCachePath`. A refusal is a box under one of the captions above, then the status
// "Could not update files".
RunResult<uint64_t> CheckListSignature(const RunContext& run, Transfer& transfer, const PublicKey& key,
                                       std::string_view list, const std::string& stateCachePath);

// Once the list has been read and found whole: records its signed time when it is newer
// than the one recorded. Fails as a refusal when the record cannot be written.
RunStatus RecordSignedTime(uint64_t signedAt, const std::string& stateCachePath);

// A signed list binds every file by its SHA-256 (the launcher's own entry too): fails
// with the "Error in XML file!" box naming the first entry without one otherwise.
RunStatus EveryEntryHasSha256(const FileSet& files, const File& selfEntry);

}  // namespace units
