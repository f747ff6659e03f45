// Which relative paths a Windows client can write into its installation folder.
#pragma once

#include <string>
#include <string_view>

namespace publish {

// Why a client on Windows could not create the file at `relative_path` (components
// separated by "/", UTF-8), or the empty text when it can. Checks reserved device
// names, characters Windows refuses, trailing dots and spaces, backslashes (which the
// client reads as separators), component and path lengths, and UTF-8 validity.
std::string WindowsPathProblem(std::string_view relative_path);

}  // namespace publish
