// The program's self-update: a self entry of the list that names the running program's
// own file in its own folder replaces that program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Units/run/RunContext.h"
#include "Units/list/File.h"
#include "Units/run/RunError.h"

namespace units {

class Transfer;

enum class SelfUpdateResult {
  Current,   // the running program is current (or its file cannot be read: it keeps running)
  Replaced,  // the new build is in place; the application is ending
};

// Whether selfEntry names `program` (the running program's file, absolute), letter case
// aside, in the program's own folder, with the entry's path taken below installDir.
bool SelfEntryIsThisProgram(const File& selfEntry, const std::string& installDir,
                            const std::filesystem::path& program);

// Fetches the self entry when the running program's digest differs from it. The new
// build is decoded beside the program and checked. With settings.replaceSelfInPlace it
// is renamed over the program file (the caller then starts it in this process's place;
// on Windows, where a running program's file cannot be replaced, it arrives as NAME.new
// and takes the name once the running file has moved aside to NAME.old);
// otherwise it becomes NAME.new, and a script in the program's folder waits for this
// process to end, puts the new file in place and starts it with the original arguments
// (the caller then ends the application): update.sh, or update.bat on Windows, where a
// running program's file cannot be replaced.
// A program file that cannot be read is a box (its path, errno as caption) and keeps the
// program running. Fails when the new build does not arrive whole and right, or when
// the script cannot be written or started (the standard error display).
RunResult<SelfUpdateResult> UpdateSelf(const RunContext& run, Transfer& transfer, const File& selfEntry,
                            const std::filesystem::path& program);

// What update.sh needs to know; names are absolute.
struct ReplacementScript {
  std::string launcherFolder;          // absolute, the script's working directory
  long processId = 0;                  // the running launcher
  std::string runningName;             // the running executable's file
  std::string entryPath;               // the new launcher, '/' separators
  bool renameNew = false;              // entryPath + ".new" exists and takes entryPath's place
  std::vector<std::string> arguments;  // the running launcher's original arguments
};

// The script's text. Every name is single-quoted, so no character of it can change
// what the script runs. The new build starts only once the old process has ended.
std::string ReplacementScriptText(const ReplacementScript& script);

// Quotes a text for the POSIX shell: 'text', with each ' written as '\''.
std::string ShellQuote(const std::string& text);

// What update.bat, the Windows form of the script, needs to know; paths are absolute,
// UTF-8, with backslashes.
struct ReplacementBatch {
  std::string launcherFolder;          // the new build's working directory
  std::string systemFolder;            // where the system's tools are (platform::SystemFolder)
  long processId = 0;                  // the running launcher
  std::string program;                 // the running launcher's file; the new build takes its place
  std::vector<std::string> arguments;  // the running launcher's original arguments
};

// The script's text, plain ASCII with lines ending in CR LF, the same for every
// installation but for the process identifier: the names reach it as environment
// variables (ReplacementBatchEnvironment), which cmd takes as UTF-16 text, whatever code
// page it reads the script in, and never parses as commands. Each stands in quotes, where
// no character but '%' and '"' means anything to cmd, delayed expansion being off ('!',
// platform::StartBatchFile).
//
// It moves program + ".new" over the program, which succeeds only once the running
// launcher has ended (it holds the new build open until then, platform::ExitHold), and
// only then starts the program in its folder with the original arguments. It asks the
// launcher to close after about a second, ends it after about eight, and gives up after
// about a minute, leaving the old launcher in place. It runs nothing but cmd's own
// commands and the system folder's ping and taskkill, by their full paths.
std::string ReplacementBatchText(long processId);

// The script's environment variables (name, value). Fails for a name or argument that
// holds '%', '"' or a control character (a line break among them): no Windows file name
// holds '"' or a control character, and cmd would read a '%' as part of a variable.
platform::Result<std::vector<std::pair<std::string, std::string>>> ReplacementBatchEnvironment(
    const ReplacementBatch& batch);

// An argument quoted for the C runtime of the program that the script starts: "text",
// with the backslashes before the closing quote doubled. Fails as the environment does.
platform::Result<std::string> BatchQuote(std::string_view text);

}  // namespace units
