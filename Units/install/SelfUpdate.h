// The program's self-update: a self entry of the list that names the running program's
// own file in its own folder replaces that program.
#pragma once

#include <filesystem>
#include <string>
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
// is renamed over the program file (the caller then starts it in this process's place);
// otherwise it becomes NAME.new, and update.sh in the program's folder waits for this
// process to end, puts the new file in place and starts it with the original arguments
// (the caller then ends the application).
// A program file that cannot be read is a box (its path, errno as caption) and keeps the
// program running. Fails when the new build does not arrive whole and right, or when
// update.sh cannot be written or started (the standard error display).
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

}  // namespace units
