// The check a run makes on the update list when its launcher trusts a publisher's key:
// files.xml.minisig must be a valid signature of the list's exact bytes by that key, for
// the launcher's channel, its signed time must not be older than the newest one this
// installation has accepted nor than the launcher's stamped floor, and every entry must
// carry a SHA-256. Each failure is a box (RunError); nothing is written then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Units/run/RunContext.h"
#include "Units/run/RunError.h"
#include "Units/trust/KeptList.h"
#include "Units/trust/Signature.h"
#include "Units/list/UpdateList.h"

namespace units {

class Transfer;

inline constexpr char kSignatureFailedCaption[] = "Update list not trusted";
inline constexpr char kOlderListCaption[] = "Older update list refused";
inline constexpr char kDamagedRecordCaption[] = "Record of accepted lists damaged";

// The list as it arrived, and with a key the signing time its signature carries.
struct TrustedList {
  std::string text;
  std::optional<uint64_t> signedAt;
  // `text` is the kept list (KeptList.h), which the server said is unchanged.
  bool fromKept = false;
  // What to keep once the list has been read and accepted; nothing when what is kept
  // already is this list with its signature, or the server said nothing to ask with.
  std::optional<KeptList> toKeep;
};

// Downloads files.xml; with the publisher's key (settings.publicKey) also
// files.xml.minisig, both at once, and checks the pair before anything of the list is
// read. A publish replaces the two files one after the other, so a pair that does not
// match is fetched once more after settings.listRetryPause, the signature both before and
// after the list; the list is then taken when a signature fetched signs it. The record of
// accepted times lies beside `stateCachePath`; a damaged one is named in a box and taken
// as absent. A refusal is a box under one of the captions above, then the status "Could
// not update files".
//
// With `useKept`, a list kept beside `stateCachePath` makes both requests conditional:
// what the server says is unchanged is taken from the keep and checked as if it had just
// arrived. Kept bytes that fail a check are dropped without a word, and both are fetched
// again unconditionally.
RunResult<TrustedList> DownloadTrustedList(const RunContext& run, Transfer& transfer,
                                           const std::string& stateCachePath, bool useKept = true);

// Once the list has been read and found whole: records its signed time when it is newer
// than the one recorded. A record that cannot be written is a write failure
// (WriteFailureNotice naming the record), then the status "Could not update files".
RunStatus RecordSignedTime(const RunContext& run, uint64_t signedAt, const std::string& stateCachePath);

// A signed list binds every file by its SHA-256 (the launcher's own entry too): fails
// with the "Error in XML file!" box naming the first entry without one otherwise.
RunStatus EveryEntryHasSha256(const FileSet& files, const File& selfEntry);

}  // namespace units
