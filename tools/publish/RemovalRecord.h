// What `publish` remembers of files it once published and no longer does: removed.xml
// beside files.xml, which launchers use to remove those files from installations (only
// where the installed file is one of the recorded versions), and the digests of earlier
// versions of the files still published (the list entries' "earlier" attribute), which
// become part of the record once their path leaves the list.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "tools/publish/Publish.h"

namespace publish {

inline constexpr const char* kRemovalRecordName = "removed.xml";

// Digests kept per path: earlier versions of a published file, and versions of a removed one.
inline constexpr size_t kEarlierKept = 8;
inline constexpr size_t kRemovedKept = 16;

struct RemovedFile {
  std::string path;                 // list path, backslashes
  std::vector<std::string> hashes;  // MD5, lower-case hex, newest first
};

struct RemovalRecord {
  std::vector<RemovedFile> files;    // in list order (letter case ignored)
  std::vector<std::string> folders;  // folders that held published files and hold none now
  bool Empty() const { return files.empty() && folders.empty(); }
};

// <removed> with one <file path=".." hashes="MD5 MD5"/> per file, then one
// <folder path=".."/> per folder; "&" in paths written as "&amp;".
std::string FormatRemovalRecord(const RemovalRecord& record);

// Reads a removed.xml written earlier; an absent file gives an empty record. An error
// when the file cannot be read or is not a removal record.
platform::Result<RemovalRecord> ReadRemovalRecord(const std::filesystem::path& file);

// Fills the `earlier` digests of every entry of `list` from the previous list (and, for
// a path published again, from the previous record), then returns the new record: the
// previous record and every entry of the previous list, less what `list` names (letter
// case ignored), with their digests merged; and the folders of those paths that hold no
// entry of `list`. The launcher's own entry is never recorded.
RemovalRecord CarryHistory(const UpdateList& previous, const RemovalRecord& previous_record, UpdateList& list);

}  // namespace publish
