// The permission bits of every file the engine puts in place or mends, decided here and
// nowhere else. A list entry may ask for bits with the optional attribute "mode", octal,
// as `publish` records it ("755", "644"). Only what a game needs is ever applied: the
// owner may always read and write, execute bits and read for group and others come from
// the list, and nothing wider than 0755 (no set-uid, set-gid, sticky or write for group
// and others) is set, whatever the list says; the process's umask narrows it further,
// as it does for every file the engine creates. An entry without a mode keeps the bits
// of the file it replaces or mends, within the same 0755.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace units {

// The bits of a file's data while it is staged, before it is checked: the owner's alone,
// never executable. The finished file gets InstalledMode's bits as it is put in place.
inline constexpr mode_t kStagedMode = 0600;

// The listed mode when `text` is one to four octal digits; -1 (no mode) for anything
// else, an absent attribute included.
int ParseMode(std::string_view text);

// The bits a file of an entry listed with `listed` (>= 0) gets on disk: InstalledMode's
// rule for a listed mode.
mode_t ModeToApply(int listed);

// The bits a file of an entry listed with `listed` (-1: no mode) has in its place.
// `found` is the st_mode of the regular file that stands there (a file being replaced or
// mended); without one, a file without a listed mode gets 0644 less the umask.
mode_t InstalledMode(int listed, std::optional<mode_t> found);

// Gives the file at `path` (a regular file, links not followed) the bits InstalledMode
// decides for it when it has others. True when it has them afterwards; false when the
// bits cannot be changed or `path` is a symbolic link, whose target may lie anywhere (the
// entry is then fetched, and its new file replaces the link). `current` is the file's
// st_mode.
bool MendMode(const std::string& path, mode_t current, int listed);

}  // namespace units
