// The launcher's self-update.
#pragma once

#include <string>
#include <vector>

#include "Units/file_utils.h"

namespace units {

class TDownloaderThread;

// 0: the running launcher is current. 1: the new launcher has arrived, the replacement
// script runs and the application is ending (the run's handle is released). -1: the
// fetch failed and has been reported.
//
// The new launcher is written beside the running one (its own file name gets ".new"),
// then update.sh in the launcher's folder waits for this process to end, puts the new
// file in place and starts it with this process's original arguments.
int UpdateLauncher(TDownloaderThread& run, const File& selfEntry);

// Whether selfEntry names the running executable's own file (letter case aside) and the
// launcher's folder is the one the executable lives in.
bool SelfEntryIsThisProgram(const File& selfEntry);

// What update.sh needs to know; every name is relative to the launcher's folder.
struct ReplacementScript {
  std::string launcherFolder;          // absolute, the script's working directory
  long processId = 0;                  // the running launcher
  std::string runningName;             // the running executable's file name
  std::string entryPath;               // the new launcher, '/' separators
  bool renameNew = false;              // entryPath + ".new" exists and takes entryPath's place
  std::vector<std::string> arguments;  // the running launcher's original arguments
};

// The script's text. Every name is single-quoted, so no character of it can change
// what the script runs.
std::string ReplacementScriptText(const ReplacementScript& script);

// Quotes a text for the POSIX shell: 'text', with each ' written as '\''.
std::string ShellQuote(const std::string& text);

}  // namespace units
