// The permission bits a list entry asks for: the optional attribute "mode", octal, as
// `publish` records it ("755", "644"). Only what a game needs is ever applied: the
// owner may always read and write, execute bits and read for group and others come from
// the list, and nothing wider than 0755 (no set-uid, set-gid, sticky or write for
// others) is set, whatever the list says. The process's umask narrows it further, as it
// does for every file the engine creates.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace units {

// The listed mode when `text` is one to four octal digits; -1 (no mode: the file keeps
// the bits it gets today) for anything else, an absent attribute included.
int ParseMode(std::string_view text);

// The bits a file of an entry listed with `listed` (>= 0) gets on disk.
mode_t ModeToApply(int listed);

// Gives the file at `path` (a regular file, links not followed) the bits of `listed`
// when it has others. True when it has them afterwards; false when the bits cannot be
// changed or `path` is a symbolic link, whose target may lie anywhere (the entry is
// then fetched, and its new file replaces the link). `current` is the file's st_mode.
bool MendMode(const char* path, mode_t current, int listed);

}  // namespace units
