// List paths on disk. List paths are relative to the installation folder and use
// backslashes; on disk they use '/', and an existing file or folder whose name differs
// only in letter case is reused, as the Windows file system does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace units {

// True when a list path stays inside the installation folder: not rooted, no drive or
// UNC prefix, no ".." component, no NUL. An empty path names the folder itself.
bool IsSafeListPath(std::string_view utf8_path);

// The names in folders, each folder read once. For a stretch of work during which
// nothing else creates names that a lookup could be after: a fetch phase, whose entries
// never differ from each other only in letter case, so a file it puts in place never
// answers another entry's lookup. Not thread-safe.
class FolderNames {
 public:
  // The name in `folder` that equals `name` ignoring letter case; none when the folder
  // holds no such name or cannot be read.
  std::optional<std::string> FindIgnoringCase(const std::filesystem::path& folder, std::string_view name);

 private:
  std::unordered_map<std::string, std::vector<std::string>> listings_;
};

// Maps a path (UTF-8, backslashes or slashes) to the path to use on disk; a relative
// path stays relative to the current directory, an absolute one keeps its root.
// Separators become '/', and each component that does not exist under its exact name but
// exists under a name differing only in letter case is replaced by that existing name.
std::filesystem::path DiskPath(std::string_view utf8_path);

// The same for a path below `base`, which is used as it is (its own name may hold
// backslashes or letters of either case): base / DiskPath(path) as seen from inside
// `base`. An absolute path ignores base.
// With `names`, folders are read through it instead of afresh.
std::filesystem::path DiskPathUnder(const std::filesystem::path& base, std::string_view utf8_path,
                                    FolderNames* names = nullptr);

// The file a list path names, in one spelling: split at either separator, without empty
// or "." components, joined with '/', letter case folded (platform::FoldCase). Two list
// paths with the same key name one file on disk; "d\x.txt", "d/X.txt", ".\d\.\x.txt"
// and "d\\x.txt" all give "d/x.txt".
std::string SameFileKey(std::string_view listPath);

// A list path with its backslashes turned into '/', the separator on disk, in addresses
// and in what players read. Letter case and everything else stay as listed.
std::string SlashedPath(std::string_view listPath);

// A path as the list gives it, in the form the engine keeps it: UTF-8 as it comes back
// from UTF-16 (a malformed sequence becomes U+FFFD). The path fields hold 4095 bytes: a
// path of that many bytes or more is `tooLong`, which the list's reader reports with the
// "Too long" warning, and a longer one is cut to 4095 bytes or fewer, never inside a
// character.
struct ListPathText {
  std::string path;
  bool tooLong = false;
};
ListPathText ReadListPath(std::string_view listBytes);

// A list path as players read it, in the window, its boxes and the updater's output.
inline std::string ShownPath(std::string_view listPath) { return SlashedPath(listPath); }

// A list path below the installation folder `installDir` (absolute), as DiskPath maps
// it. The caller has checked the path with IsSafeListPath.
std::filesystem::path InstallPath(const std::string& installDir, std::string_view listPath,
                                  FolderNames* names = nullptr);

}  // namespace units
