// What `publish` remembers of files it once published and no longer does: the removal
// record beside files.xml (Units/list/Removals.h reads it, for launchers and publish
// alike), which launchers use to remove those files from installations (only where the
// installed file is one of the recorded versions), and the digests of earlier versions
// of the files still published (the list entries' "earlier" attribute), which become
// part of the record once their path leaves the list.
#pragma once

#include <cstddef>
#include <string>

#include "Units/list/Removals.h"
#include "tools/publish/Publish.h"

namespace publish {

// Digests kept per path: earlier versions of a published file, and versions of a removed one.
inline constexpr size_t kEarlierKept = 8;
inline constexpr size_t kRemovedKept = 16;

// <removed> with one <file path=".." hashes="MD5 MD5"/> per file (lower-case hex), then
// one <folder path=".."/> per folder; "&" in paths written as "&amp;".
std::string FormatRemovalRecord(const units::RemovalRecord& record);

// Fills the `earlier` digests of every entry of `list` from the previous list (and, for
// a path published again, from the previous record), then returns the new record: the
// previous record and every entry of the previous list, less what `list` names (letter
// case ignored), with their digests merged, newest first; and the folders of those paths
// that hold no entry of `list`. Files and folders come in list order (letter case
// ignored). The launcher's own entry is never recorded.
units::RemovalRecord CarryHistory(const UpdateList& previous, const units::RemovalRecord& previous_record,
                                  UpdateList& list);

}  // namespace publish
