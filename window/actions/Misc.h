// The launcher's desktop shortcut: a freedesktop desktop entry that starts the launcher
// from its folder, placed on the user's desktop (marked trusted, so the desktop runs it
// on a double click) and in the user's applications folder, so menus list the launcher
// and docks find it for the taskbar progress.
//
// On Windows (win32/Misc.cpp) the shortcut is a shell link "<shortcut name>.lnk" in the
// user's desktop folder, showing the launcher's own icon; there are no applications or
// icon folders, and the functions below marked "freedesktop only" do not exist there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace window {

// Where the entry and its icon go. An empty path means "no such folder": nothing is
// written there.
struct ShortcutFolders {
  std::filesystem::path desktop;       // the user's desktop folder; never created
  std::filesystem::path applications;  // the user's applications folder; created when missing
  std::filesystem::path icons;         // the user's icon folder; the picture goes into its hicolor theme
};

#ifndef _WIN32
// freedesktop only: looks up an environment variable; nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The folders for the current user:
// - desktop: XDG_DESKTOP_DIR when it is an absolute path, else the XDG_DESKTOP_DIR line of
//   the user-dirs setting ($XDG_CONFIG_HOME or ~/.config, file user-dirs.dirs; "$HOME/..."
//   or an absolute path), else ~/Desktop. A desktop that is the home folder itself (the
//   user-dirs way of switching the desktop off) gives none.
// - applications: $XDG_DATA_HOME/applications when XDG_DATA_HOME is absolute, else
//   ~/.local/share/applications; icons: the "icons" folder beside it.
// The home folder is HOME, else the account's home; without one every folder is empty.
ShortcutFolders ResolveShortcutFolders(const EnvironmentLookup& environment);
#endif
// The current user's folders; on Windows the desktop is the known folder FOLDERID_Desktop.
ShortcutFolders ResolveShortcutFolders();

// True when `shortcutName` can name the entry's file: not empty, not "." or "..", no '/'
// or NUL, valid UTF-8 without control characters, and short enough for a file name with
// the ".desktop" suffix.
bool IsUsableShortcutName(std::string_view shortcutName);
// On Windows: a file name with the ".lnk" suffix, so also none of < > : " \ | ? *, no
// trailing dot or space, and no device name (CON, NUL, COM1 and the like).

#ifndef _WIN32
// freedesktop only, the four below.

// The desktop file id under which menus and docks know the entry: the application id
// (ApplicationId, Branding.h) with ".desktop".
std::string DesktopEntryId(std::string_view applicationId);

// The hicolor theme's folder for the launcher's icon, a 256 × 256 picture, below the
// icons folder: hicolor/256x256/apps.
std::filesystem::path IconThemeFolder(const std::filesystem::path& icons);

// The entry's text. Every value is escaped so that no text can end its line or start
// another key; Exec holds the target as one argument quoted by the desktop entry rules.
// StartupWMClass is `applicationId`, the window's class and app id, and the desktop's
// launch feedback is on (StartupNotify). `iconName` is the icon's name in the icon theme;
// empty leaves the Icon key out. Nothing when a path cannot be written into an entry (a
// control character other than tab, newline or carriage return, or invalid UTF-8).
std::optional<std::string> DesktopEntryText(std::string_view shortcutName, std::string_view applicationId,
                                            std::string_view targetPath, std::string_view workingFolder,
                                            std::string_view description, std::string_view iconName);

#endif

// Makes or replaces (each file through a temporary file and a rename) the entry
// "<applicationId>.desktop", named `shortcutName`, in the desktop and applications folders
// of `folders`, and, when `iconPng` is not empty, the picture "<applicationId>.png" in
// the icon theme (IconThemeFolder), which the entry names. The desktop copy is made
// executable and marked trusted through `gio set`, when gio is on the PATH (started
// detached, without a shell). An empty or unusable shortcut name makes nothing; failures
// are silent, as a shortcut is a convenience.
void CreateDesktopIcon(const std::string& targetPath, const std::string& shortcutName,
                       const std::string& applicationId, const std::string& workingFolder,
                       const std::string& description, std::string_view iconPng, const ShortcutFolders& folders);

// The same for the current user's folders.
void CreateDesktopIcon(const std::string& targetPath, const std::string& shortcutName,
                       const std::string& applicationId, const std::string& workingFolder,
                       const std::string& description, std::string_view iconPng = {});

}  // namespace window
