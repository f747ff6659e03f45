// Replacing a file so that a reader, a crash or a full disk sees either the old content
// or the new one, never a mix: write a temporary file beside the target (a unique name,
// created exclusively), fsync it, rename it over the target, fsync the folder. On any
// failure the temporary file is removed and the target is left as it was.
//
// Every program that replaces a file goes through TemporaryFile: the whole-content
// helper below, the engine's staged downloads, the state cache, the desktop entry and
// publish's staged .bz2 files.
//
// On Windows the rename is MoveFileExW with write-through, which also stands for the
// folder's flush, and files have no permission bits to set (win32/AtomicFile.cpp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace platform {

// The name every temporary file starts with unless its owner picks another. It holds a
// backslash, which update lists use as their separator: no listed file can carry such a
// name on disk, so a temporary file never takes the place of a game file, and the engine
// can remove what a killed run left by this prefix alone.
// The mark inside the other names a program keeps for itself beside game files (the
// engine's lock and its resumable downloads), for joining into literals: the backslash
// on POSIX, for the reason above; '~' on Windows, as below.
#ifdef _WIN32
#define PLATFORM_OWN_NAME_MARK "~"
#else
#define PLATFORM_OWN_NAME_MARK "\\"
#endif

#ifdef _WIN32
// A Windows name cannot hold a backslash either (it separates folders there too): the
// prefix ends in '~' instead, a name that a listed file could carry in principle.
inline constexpr const char* kTemporaryNamePrefix = ".updating~";
#else
inline constexpr const char* kTemporaryNamePrefix = ".updating\\";
#endif

// Calls `make` with `folder` / (prefix + 16 random hex digits) until it succeeds, and
// returns the name it succeeded with. `make` creates something under the name
// exclusively and reports EEXIST when the name is taken: another name is then tried (16
// at most). Any other error is returned as `make` gave it.
Result<std::filesystem::path> MakeUnderUnusedName(const std::filesystem::path& folder, std::string_view prefix,
                                                  const std::function<Status(const std::filesystem::path&)>& make);

// A new file written beside `target`, in the same folder (so the rename stays on one file
// system), under an unused name that starts with `prefix`. Commit() renames it over the
// target; until then the target is untouched, and a file that is discarded, or whose
// owner goes away first, is removed.
class TemporaryFile {
 public:
  // Creates the file exclusively with open(2)'s `mode` (the umask applies).
  static Result<TemporaryFile> CreateBeside(const std::filesystem::path& target,
                                            std::string_view prefix = kTemporaryNamePrefix, mode_t mode = 0644);

  // The file at `path` (beside `target`, under a name its owner chose) opened with
  // open(2)'s `flags` (O_CREAT and O_TRUNC as the caller needs), as a temporary file of
  // `target`: for one that a later attempt continues (see Keep).
  static Result<TemporaryFile> OpenNamed(const std::filesystem::path& target, const std::filesystem::path& path,
                                         int flags, mode_t mode = 0644);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { Discard(); }

  // The open file, for writing; closed once Close() or Commit() ran.
  FileHandle& File() { return file_; }
  const FileHandle& File() const { return file_; }
  // Gives the file exactly these permission bits (no umask), which it keeps when renamed:
  // the target never appears without them.
  Status SetMode(mode_t mode);
  // fsync(2) of what was written.
  Status Sync();
  // Closes the file, reporting close(2)'s error (a late write error on some file
  // systems); the file stays, waiting for Commit(). On error it is removed.
  Status Close();
  // Closes the file if still open and renames it over the target (a symbolic link in the
  // target's place is replaced itself, not followed). On any error the temporary file is
  // removed and the target is as it was; the error of a failed rename reads
  // "cannot replace TARGET". The folder itself is not flushed (see SyncFolder).
  Status Commit();
  // Removes the file; nothing once it is committed or gone.
  void Discard();
  // Closes the file and leaves it where it is: the owner no longer removes it.
  void Keep();

  // Empty once committed or discarded.
  const std::filesystem::path& Path() const { return path_; }
  const std::filesystem::path& Target() const { return target_; }

 private:
  TemporaryFile(std::filesystem::path target, std::filesystem::path path, FileHandle file);

  std::filesystem::path target_;
  std::filesystem::path path_;
  FileHandle file_;
};

// Replaces the file at `path` with `contents` and exactly the permission bits `mode`:
// a TemporaryFile written, flushed, renamed over it, then the folder flushed. Errors name
// the step and the path.
Status ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode = 0644);

// rename(2): `from` takes the name `to` (both on one file system), replacing a file
// there in one step. The error reads "cannot rename FROM to TO". On Windows a file there
// that another handle holds open is replaced only where the system renames with POSIX
// semantics (Windows 10 1709 and later, on NTFS); elsewhere, Wine 8 too, that is EACCES.
Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// fsync of the folder itself, so that names created or renamed in it are on disk.
Status SyncFolder(const std::string& folder);

// Everything written to the file system that holds `folder` reaches the disk: the files
// and the names they were given (syncfs(2)). On Windows only the folder is checked: a
// volume is flushed only by an administrator, and each replacement there was written
// through already.
Status SyncFileSystemOf(const std::string& folder);

}  // namespace platform
