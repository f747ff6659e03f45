// Generic path services: the running program's file, the launcher's folder, and the
// folder part of a path. The update list's own path rules live in Units/ListPath.h.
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

}  // namespace platform
