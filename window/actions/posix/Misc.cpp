#include "window/actions/Misc.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace window {
namespace {

constexpr std::string_view kEntrySuffix = ".desktop";
constexpr std::string_view kIconSuffix = ".png";

std::string HomeFolder(const EnvironmentLookup& environment) {
  if (std::optional<std::string> home = environment("HOME"); home && !home->empty() && home->front() == '/') {
    return *home;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// An XDG base folder from the environment: only an absolute path counts.
std::optional<fs::path> AbsoluteVariable(const EnvironmentLookup& environment, const char* name) {
  std::optional<std::string> value = environment(name);
  if (value && !value->empty() && value->front() == '/') return fs::path(*value);
  return std::nullopt;
}

// The XDG_DESKTOP_DIR line of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop" or an
// absolute path in double quotes, with backslash escapes. Nothing when absent or malformed.
std::optional<fs::path> UserDirsDesktop(const fs::path& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> result;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest = std::string_view(line).substr(start);
    constexpr std::string_view key = "XDG_DESKTOP_DIR";
    if (rest.substr(0, key.size()) != key) continue;
    rest.remove_prefix(key.size());
    size_t eq = rest.find_first_not_of(" \t");
    if (eq == std::string_view::npos || rest[eq] != '=') continue;
    rest.remove_prefix(eq + 1);
    size_t quote = rest.find_first_not_of(" \t");
    if (quote == std::string_view::npos || rest[quote] != '"') continue;
    rest.remove_prefix(quote + 1);
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    if (!closed) continue;
    constexpr std::string_view home_prefix = "$HOME";
    if (value.compare(0, home_prefix.size(), home_prefix) == 0 &&
        (value.size() == home_prefix.size() || value[home_prefix.size()] == '/')) {
      if (home.empty()) continue;
      result = fs::path(home + value.substr(home_prefix.size()));
    } else if (!value.empty() && value.front() == '/') {
      result = fs::path(value);
    }
    // The last valid line wins, as the user-dirs tools read it.
  }
  return result;
}

bool SameFolder(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() / "" == b.lexically_normal() / "";
}

bool IsValidUtf8WithoutControls(std::string_view text, bool allowLineControls) {
  std::optional<std::u32string> decoded = platform::DecodeUtf8Strict(text);
  if (!decoded) return false;
  for (char32_t c : *decoded) {
    bool line_control = c == U'\t' || c == U'\n' || c == U'\r';
    if ((c < 0x20 && !(allowLineControls && line_control)) || c == 0x7F) return false;
  }
  return true;
}

// A string value of a desktop entry: the escapes \s, \n, \t, \r and \\ keep the value on
// its line; a leading space is written \s so that it is not taken for padding.
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: in double quotes, with '"', '`', '$' and '\' preceded by
// a backslash, and '%' doubled so that it is not read as a field code.
std::string QuoteExecArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Text for a display value (Name, Comment): control characters other than the line ones
// become spaces, invalid sequences U+FFFD; the line ones are escaped by EscapeValue.
std::string DisplayText(std::string_view text) {
  std::string out;
  std::u16string wide = platform::Utf8ToUtf16(text);
  for (char16_t& c : wide) {
    if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0x7F) c = u' ';
  }
  return platform::Utf16ToUtf8(wide);
}

}  // namespace

ShortcutFolders ResolveShortcutFolders(const EnvironmentLookup& environment) {
  ShortcutFolders folders;
  const std::string home = HomeFolder(environment);

  if (std::optional<fs::path> desktop = AbsoluteVariable(environment, "XDG_DESKTOP_DIR")) {
    folders.desktop = *desktop;
  } else if (!home.empty()) {
    fs::path config = AbsoluteVariable(environment, "XDG_CONFIG_HOME").value_or(fs::path(home) / ".config");
    folders.desktop = UserDirsDesktop(config / "user-dirs.dirs", home).value_or(fs::path(home) / "Desktop");
  }
  if (!folders.desktop.empty() && !home.empty() && SameFolder(folders.desktop, home)) folders.desktop.clear();

  std::optional<fs::path> data = AbsoluteVariable(environment, "XDG_DATA_HOME");
  if (!data && !home.empty()) data = fs::path(home) / ".local" / "share";
  if (data) {
    folders.applications = *data / "applications";
    folders.icons = *data / "icons";
  }
  return folders;
}

ShortcutFolders ResolveShortcutFolders() {
  return ResolveShortcutFolders([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

bool IsUsableShortcutName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name.size() + kEntrySuffix.size() > NAME_MAX) return false;
  return IsValidUtf8WithoutControls(name, false);
}

std::string DesktopEntryId(std::string_view applicationId) {
  return std::string(applicationId) + std::string(kEntrySuffix);
}

fs::path IconThemeFolder(const fs::path& icons) { return icons / "hicolor" / "256x256" / "apps"; }

std::optional<std::string> DesktopEntryText(std::string_view shortcutName, std::string_view applicationId,
                                            std::string_view targetPath, std::string_view workingFolder,
                                            std::string_view description, std::string_view iconName) {
  if (!IsValidUtf8WithoutControls(targetPath, true) || !IsValidUtf8WithoutControls(workingFolder, true) ||
      !IsValidUtf8WithoutControls(iconName, true)) {
    return std::nullopt;
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  // The newest version that the desktop-file-utils of Debian 12 know.
  text += "Version=1.4\n";
  text += "Name=" + EscapeValue(DisplayText(shortcutName)) + "\n";
  text += "Comment=" + EscapeValue(DisplayText(description)) + "\n";
  text += "Exec=" + EscapeValue(QuoteExecArgument(targetPath)) + "\n";
  text += "Path=" + EscapeValue(workingFolder) + "\n";
  if (!iconName.empty()) text += "Icon=" + EscapeValue(iconName) + "\n";
  text += "Terminal=false\n";
  text += "StartupNotify=true\n";
  text += "StartupWMClass=" + EscapeValue(applicationId) + "\n";
  text += "Categories=Game;\n";
  return text;
}

void CreateDesktopIcon(const std::string& targetPath, const std::string& shortcutName,
                       const std::string& applicationId, const std::string& workingFolder,
                       const std::string& description, std::string_view iconPng, const ShortcutFolders& folders) {
  if (!IsUsableShortcutName(shortcutName) || !IsUsableShortcutName(applicationId)) return;
  const std::string entry_name = DesktopEntryId(applicationId);
  // Paths that no entry can hold make no entry and leave no icon behind.
  if (!DesktopEntryText(shortcutName, applicationId, targetPath, workingFolder, description, {})) return;

  std::error_code ec;
  std::string icon_name;
  if (!iconPng.empty() && !folders.icons.empty()) {
    const fs::path theme = IconThemeFolder(folders.icons);
    fs::create_directories(theme, ec);
    const fs::path picture = theme / (applicationId + std::string(kIconSuffix));
    if (platform::ReplaceFileAtomically(picture.string(), iconPng, 0644)) icon_name = applicationId;
  }

  std::optional<std::string> text =
      DesktopEntryText(shortcutName, applicationId, targetPath, workingFolder, description, icon_name);
  if (!text) return;

  if (!folders.applications.empty()) {
    fs::create_directories(folders.applications, ec);
    (void)platform::ReplaceFileAtomically((folders.applications / entry_name).string(), *text, 0644);
  }

  // The desktop folder is not created: a user without one gets only the menu entry.
  if (!folders.desktop.empty() && fs::is_directory(folders.desktop, ec)) {
    const fs::path on_desktop = folders.desktop / entry_name;
    // GNOME runs a desktop entry from the desktop only when it is executable and marked
    // trusted; other desktops ask for the executable bit alone.
    if (platform::ReplaceFileAtomically(on_desktop.string(), *text, 0755)) {
      if (std::optional<fs::path> gio = platform::FindOnPath("gio")) {
        // Without the mark the entry still works once the user allows it: a failure is
        // not worth a box.
        (void)platform::StartDetached(*gio, {"set", on_desktop.string(), "metadata::trusted", "true"});
      }
    }
  }
}

void CreateDesktopIcon(const std::string& targetPath, const std::string& shortcutName,
                       const std::string& applicationId, const std::string& workingFolder,
                       const std::string& description, std::string_view iconPng) {
  CreateDesktopIcon(targetPath, shortcutName, applicationId, workingFolder, description, iconPng,
                    ResolveShortcutFolders());
}

}  // namespace window
