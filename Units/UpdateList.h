// The update list files.xml: parsing into an ordered set of File records plus the
// launcher's own entry.
#pragma once

#include <set>
#include <string_view>

#include "Units/file_utils.h"

namespace units {

using FileSet = std::set<File, FileLess>;

// Parses the downloaded list. True: files holds the list's file entries (first
// occurrence kept per path, case ignored) and selfEntry the launcher's entry (empty path
// when the list names none). False: the list is unusable and the user has been told
// with a box captioned "Error in XML file!"; files is empty. Throws platform::Exception
// for a malformed digest and platform::EConvertError for a malformed timestamp.
bool ParseUpdateList(std::string_view listBuffer, FileSet& files, File& selfEntry);

}  // namespace units
