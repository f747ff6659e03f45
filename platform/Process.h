// Processes: the arguments the process was started with, and starting another program
// detached from this one (own session, not waited for), as the self-update's
// replacement script needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Status.h"

namespace platform {

// main's arguments without the program name, as UTF-8. On Windows they are read again
// from the wide command line (GetCommandLineW), since main's argv holds them in the ANSI
// code page there; argc and argv are then unused.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// The process's original arguments (without the program name). The host sets them once
// at start-up, before any worker starts; the window sets none.
void SetCommandLineArguments(std::vector<std::string> arguments);
const std::vector<std::string>& CommandLineArguments();

// Starts program with arguments in a new session, working directory workingDirectory
// (unchanged when empty), standard streams on /dev/null; does not wait for it, and the
// started program is never a zombie of this process. The error names the program and
// carries the errno of the failed step (fork, or the program's exec). On Windows the
// program starts in a process group of its own without a console (so without standard
// streams) and inherits no handle; its command line quotes each argument so that the C
// runtime's parsing gives them back unchanged.
Status StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& workingDirectory = {});

// This process's identifier.
long CurrentProcessId();

// Whether a running program's file can be replaced by renaming another file over it:
// POSIX replaces the name and the program runs on from its old file; Windows refuses.
#ifdef _WIN32
inline constexpr bool kRunningProgramFileReplaceable = false;
#else
inline constexpr bool kRunningProgramFileReplaceable = true;
#endif

// Puts `newBuild` in the place of `program`, the file of a running program (this one):
// a rename over it on POSIX. Windows renames a running program's file but replaces none:
// the running one moves aside to NAME.old (one left by an earlier replacement is removed
// first, where no program runs from it any more) and the new build takes its name; when
// that fails, the old one moves back. The error names the step.
Status ReplaceRunningProgram(const std::filesystem::path& program, const std::filesystem::path& newBuild);

#ifdef _WIN32
// The folder of the system's own programs (cmd.exe, ping.exe, taskkill.exe), as the
// system names it (GetSystemDirectoryW).
std::filesystem::path SystemFolder();

// Runs the batch file `scriptName` in `folder` (its working directory) with the
// system's own cmd.exe, without the AutoRun commands of the registry (/D) and with
// delayed expansion off (/V:OFF), so that a '!' in the script is a letter; `variables`
// (name, value; UTF-8) are added to the environment it inherits, replacing any of the
// same name. It gets a console of its own whose window is never shown, inherits no
// handle and is not waited for. The error names the script and carries the system's
// error.
Status StartBatchFile(const std::filesystem::path& folder, const std::string& scriptName,
                      const std::vector<std::pair<std::string, std::string>>& variables);

// A file held open for reading with no sharing but reading: while it is held no process
// can write, rename or delete the file. KeepUntilExit hands the handle to the process:
// the system closes it when the process ends, and not before. Otherwise it is closed
// when the object goes.
class ExitHold {
 public:
  static Result<ExitHold> Open(const std::filesystem::path& file);
  ExitHold(ExitHold&& other) noexcept;
  ExitHold& operator=(ExitHold&&) = delete;
  ExitHold(const ExitHold&) = delete;
  ~ExitHold();
  void KeepUntilExit() &&;

 private:
  explicit ExitHold(void* handle) : handle_(handle) {}
  void* handle_;
};
#endif

// Runs `program` in this process's place with `arguments`, the same folder and standard
// streams, so that its output and exit code are this process's: execv(2), which returns
// only when it fails (the error then carries its errno). Windows has no such call: the
// program is started with this console and these standard handles, waited for, and this
// process ends with its exit code.
Status RunInstead(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The first executable regular file called `name` in the folders of the PATH variable, as
// a shell would find it; nothing when there is none. On Windows the folders are separated
// by ';' and a name without one of PATHEXT's extensions is tried with each of them.
std::optional<std::filesystem::path> FindOnPath(std::string_view name);

}  // namespace platform
