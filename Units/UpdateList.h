// The update list files.xml: parsing into an ordered set of File records plus the
// launcher's own entry.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "Units/RunError.h"
#include "Units/file_utils.h"

namespace units {

using FileSet = std::set<File, FileLess>;

// The list's bytes as the parser sees them: a UTF-8, UTF-16LE or UTF-16BE byte-order
// mark selects the encoding and is dropped (UTF-16 is converted to UTF-8); every line,
// ended by CR, LF or CR LF, is followed by one LF.
std::string PrepareListText(std::string_view bytes);

// Parses the downloaded list. On success files holds the list's file entries (first
// occurrence kept per path, case ignored) and selfEntry the launcher's entry (empty path
// when the list names none). An entry's optional "usize" is the file's own size
// (File::usize), its optional "sha256" the SHA-256 of its content (File::sha256), its
// optional "mode" the permission bits it gets (File::mode; anything but 1-4 octal digits
// is ignored). With `removedSha256`, it receives the root's "removed-sha256" attribute
// (the digest of the removal record, Units/Removals.h), empty when the list has none.
//
// On failure files is empty, and the error says what the user sees:
// - a list that is no XML, holds a <timestamp> element, or names a path (file entry or
//   launcher) that is empty, names a folder, is rooted, carries a drive or UNC prefix, or
//   has a ".." component or a NUL (it could lead outside the installation folder): the
//   box captioned "Error in XML file!" (RunError::BoxOnly);
// - a malformed digest (MD5 or SHA-256) or timestamp: the standard error display with
//   "Invalid hash: ", "Invalid sha256: " or the integer reader's text (RunEnd::Abandon).
RunStatus ParseUpdateList(std::string_view listBuffer, FileSet& files, File& selfEntry,
                          std::string* removedSha256 = nullptr);
// The same, releasing the downloaded bytes once they are prepared.
RunStatus ParseUpdateList(std::string&& listBuffer, FileSet& files, File& selfEntry,
                          std::string* removedSha256 = nullptr);
// The same for text that PrepareListText made.
RunStatus ParsePreparedList(std::string text, FileSet& files, File& selfEntry, std::string* removedSha256 = nullptr);

}  // namespace units
