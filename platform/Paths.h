// Generic path services: the running program's file, the launcher's folder, and the
// folder part of a path. The update list's own path rules live in Units/ListPath.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A path from UTF-8 text, and a path as UTF-8 text. Every path the program holds as text
// is UTF-8; on Windows std::filesystem::path's std::string constructor and string() use
// the ANSI code page instead, so a text becomes a path, and a path a text, only through
// these two. On POSIX they take and give the bytes as they are.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);

// The running executable's full path (/proc/self/exe; on Windows GetModuleFileNameW).
std::filesystem::path ExecutablePath();

// The folder that plays the launcher's folder, as UTF-8 ending in a separator ('/'; on
// Windows '\\' or '/', a drive's root keeping its own): the executable's folder unless
// SetLauncherFolder() chose another one at start-up (the headless updater's --dir). Set
// once, before any worker starts.
std::string LauncherFolder();
void SetLauncherFolder(const std::string& folder);

// The folder part of a path: everything up to and including the last backslash, slash
// or colon; empty when there is none.
std::string ExtractFilePath(std::string_view path);

}  // namespace platform
