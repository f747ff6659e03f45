// Files and folders as the update list names them. List paths are relative to the
// installation folder and use backslashes; on disk they use '/', and an existing file or
// folder whose name differs only in letter case is reused, as the Windows file system
// does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The running executable's full path (/proc/self/exe).
std::filesystem::path ExecutablePath();

// The folder that plays the launcher's folder, with a trailing '/': the executable's
// folder unless SetLauncherFolder() chose another one at start-up (the headless updater's
// --dir). Set once, before any worker starts.
std::string LauncherFolder();
void SetLauncherFolder(const std::string& folder);

// The folder part of a path: everything up to and including the last backslash, slash
// or colon; empty when there is none.
std::string ExtractFilePath(std::string_view path);

// True when a list path stays inside the installation folder: not rooted, no drive or
// UNC prefix, no ".." component, no NUL. An empty path names the folder itself.
bool IsSafeListPath(std::string_view utf8_path);

// Maps a list path (UTF-8, backslashes or slashes) to the path to use on disk, relative
// to the current directory (an absolute path starting with '/' keeps its root):
// separators become '/', and each component that does not
// exist under its exact name but exists under a name differing only in letter case is
// replaced by that existing name.
std::filesystem::path DiskPath(std::string_view utf8_path);

// The same for a list path below `base` (used as it is, whatever characters it holds):
// base / DiskPath(utf8_path) as seen from inside `base`. An absolute utf8_path ignores base.
std::filesystem::path DiskPathUnder(const std::filesystem::path& base, std::string_view utf8_path);

}  // namespace platform
