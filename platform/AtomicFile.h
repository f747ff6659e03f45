// Replacing a file so that a reader, a crash or a full disk sees either the old content
// or the new one, never a mix: write a temporary file beside the target (a unique name,
// created exclusively), fsync it, rename it over the target, fsync the folder. On any
// failure the temporary file is removed and the target is left as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/Status.h"

namespace platform {

Status ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode = 0644);

// fsync of the folder itself, so that names created or renamed in it are on disk.
Status SyncFolder(const std::string& folder);

}  // namespace platform
