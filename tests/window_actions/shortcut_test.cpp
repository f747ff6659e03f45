// The desktop shortcut: where it goes, what the entry says, and that no name or path can
// add keys to it or put files anywhere else.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "Support.h"
#include "platform/Process.h"
#include "window/actions/Misc.h"

namespace fs = std::filesystem;
using actions_test::ReadFile;
using actions_test::TempFolder;
using actions_test::WriteFile;

namespace {

// Reads an entry as a desktop would: one "Key=Value" per line under the group header,
// string escapes undone.
std::map<std::string, std::string> ParseEntry(const std::string& text) {
  // A raw line break in a value would end its line early here, so an escape missed by the writer
  // shows up as a line without "=" or as an additional key.
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[Desktop Entry]");
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // EXPECT records the failure and goes on, so the next line has to skip the entry: with npos,
    // eq + 1 wraps to 0 and the whole line would be read as a value.
    EXPECT_NE(eq, std::string::npos) << line;
    if (eq == std::string::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      // A backslash at the very end of a line has nothing to escape and is kept as it stands.
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char c = line[++i];
        // Both characters of an escape are consumed in one step, which keeps neighbours apart: two
        // backslashes followed by "s" give one backslash and an "s", not a backslash and a space.
        value += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      } else {
        value += line[i];
      }
    }
    // Checked before the store below, because the map would silently keep just the last value and
    // hide a repeated key.
    EXPECT_FALSE(keys.count(line.substr(0, eq))) << "key twice: " << line;
    keys[line.substr(0, eq)] = value;
  }
  return keys;
}

// Splits an Exec value into arguments by the desktop entry quoting rules, strictly, and
// expands "%%"; any other field code fails the test.
std::vector<std::string> ExecArguments(const std::string& exec) {
  // Expects a value that ParseEntry has already unescaped, so two layers come off in turn. A "$"
  // in a path stands in the file as two backslashes and "$"; ParseEntry leaves one backslash and
  // "$", and the quoting rules here leave "$".
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    // Unquoted spaces only separate, so a run of them adds no empty argument.
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    // A quote opens a quoted argument only as its first character; further on in an unquoted
    // argument it is taken literally by the branch below.
    if (exec[i] == '"') {
      // Inside quotes '"', '`', '$' and '\\' must be escaped with a backslash, and only they.
      const std::string reserved = "\"`$\\";
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        // A backslash with nothing after it goes to the other branch and is added as text; the
        // missing closing quote is then reported after the loop.
        if (exec[i] == '\\' && i + 1 < exec.size()) {
          ++i;
          EXPECT_NE(reserved.find(exec[i]), std::string::npos) << "needless escape in " << exec;
        } else {
          EXPECT_TRUE(exec[i] != '`' && exec[i] != '$') << "unescaped " << exec[i] << " in " << exec;
        }
        arg += exec[i];
      }
      // The loop stops either on the closing quote or at the end of the text, and only the first
      // is valid. The increment after this check steps over the quote.
      EXPECT_LT(i, exec.size()) << "unclosed quote: " << exec;
      ++i;
    } else {
      for (; i < exec.size() && exec[i] != ' '; ++i) arg += exec[i];
    }
    // Field codes are expanded after the quotes are gone, as a separate pass: "100%%" becomes
    // "100%".
    std::string expanded;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%') {
        EXPECT_TRUE(k + 1 < arg.size() && arg[k + 1] == '%') << "field code in " << exec;
        // Moves to the second "%", which the line below appends, so each pair yields one. If "%"
        // was the last character, the index equals the size and reads the string's terminating
        // NUL, which is allowed; the test has failed by then.
        ++k;
      }
      expanded += arg[k];
    }
    args.push_back(expanded);
  }
  return args;
}

}  // namespace

// The entry's file name, the icon's file name and StartupWMClass all come from this id, not from
// the shown name.
constexpr char kAppId[] = "org.brindlemoor.Launcher";

// Compares the whole text, so the order of the keys is fixed too, and the Exec path is quoted even
// when it holds nothing that needs it.
TEST(ShortcutEntry, OrdinaryEntryText) {
  const std::optional<std::string> text =
      window::DesktopEntryText("Brindlemoor", "org.brindlemoor.Launcher", "/opt/brindlemoor/launcher",
                               "/opt/brindlemoor/", "Play Brindlemoor", "org.brindlemoor.Launcher");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.4\n"
            "Name=Brindlemoor\n"
            "Comment=Play Brindlemoor\n"
            "Exec=\"/opt/brindlemoor/launcher\"\n"
            "Path=/opt/brindlemoor/\n"
            "Icon=org.brindlemoor.Launcher\n"
            "Terminal=false\n"
            "StartupNotify=true\n"
            "StartupWMClass=org.brindlemoor.Launcher\n"
            "Categories=Game;\n");
  // An empty icon name leaves the Icon line out instead of writing an empty value.
  EXPECT_EQ(window::DesktopEntryText("B", "org.b.Launcher", "/l", "/", "d", "")->find("Icon="), std::string::npos);
}

// Each text is written by DesktopEntryText and read back by the strict parsers above; equality
// shows that nothing was lost, split or turned into a key.
TEST(ShortcutEntry, HostilePathsAndTextsRoundTripWithoutAddingKeys) {
  struct Case {
    std::string name, target, folder, description;
  };
  // The row with line breaks carries whole "Exec=" and "Terminal=" lines and a group header in its
  // description. They must come back as part of Comment, while Exec and Terminal keep their own
  // values.
  const std::vector<Case> cases = {
      {"Brindle moor", "/home/a b/game dir/launcher", "/home/a b/game dir/", "Play Brindlemoor"},
      {"Q\"uote", "/g/it's \"quoted\"/launcher", "/g/it's \"quoted\"/", "say \"hi\""},
      {"Dollar $HOME", "/g/$HOME/`id`/launcher", "/g/$HOME/`id`/", "$(id) `id`"},
      {"Back\\slash", "/g/back\\slash\\\\/launcher", "/g/back\\slash\\\\/", "C:\\Games\\"},
      {"100%", "/g/100%/%f %u %%/launcher", "/g/100%/", "%k %c"},
      {" leading space", "/g/ lead/launcher", "/g/ lead/", " spaced "},
      {"Éire ✓", "/g/ünï cødé/launcher", "/g/ünï cødé/", "Spiel ✓"},
      {"x", "/g/new\nline\ttab/launcher", "/g/new\nline/", "one\nExec=/bin/evil\n[Desktop Entry]\rTerminal=true"},
      {"semicolon;[group]", "/g/a;b=c#d/launcher", "/g/a;b=c#d/", "x=y;z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Guards the table itself: with a name that is refused, the row would not test the escaping.
    ASSERT_TRUE(window::IsUsableShortcutName(c.name));
    const std::optional<std::string> text = window::DesktopEntryText(c.name, "org.b.Launcher", c.target, c.folder, c.description, "x");
    ASSERT_TRUE(text);
    const std::map<std::string, std::string> keys = ParseEntry(*text);
    // The ordinary entry's twelve lines less the group header; Icon is among them because the icon
    // name is "x". A smuggled key with a new name would raise the count, and one with a known name
    // fails in ParseEntry.
    EXPECT_EQ(keys.size(), 11u);
    EXPECT_EQ(keys.at("Name"), c.name);
    EXPECT_EQ(keys.at("Comment"), c.description);
    // Path takes only the string escapes, without the quoting and "%%" of Exec, so it is compared
    // directly and not through ExecArguments.
    EXPECT_EQ(keys.at("Path"), c.folder);
    EXPECT_EQ(keys.at("Terminal"), "false");
    // Exactly one argument is expected, so a space in the path must not split it.
    EXPECT_EQ(ExecArguments(keys.at("Exec")), std::vector<std::string>{c.target});
  }
}

// Line breaks and tabs have escapes and pass in the test above; a bell, an escape character and
// bytes that are not UTF-8 make the whole entry fail, since a changed path would name another
// file.
TEST(ShortcutEntry, PathsThatCannotBeWrittenMakeNoEntry) {
  EXPECT_FALSE(window::DesktopEntryText("B", "org.b.Launcher", "/g/bell\a/launcher", "/g/", "d", ""));
  EXPECT_FALSE(window::DesktopEntryText("B", "org.b.Launcher", "/g/launcher", "/g/\x1b[31m/", "d", ""));
  EXPECT_FALSE(window::DesktopEntryText("B", "org.b.Launcher", "/g/\xff\xfe/launcher", "/g/", "d", ""));
  // A display text is cleaned instead: its control characters become spaces.
  const std::optional<std::string> text = window::DesktopEntryText("B", "org.b.Launcher", "/g/l", "/g/", "a\x1b[31m\x7f" "b", "");
  ASSERT_TRUE(text);
  // The escape character and the delete character each become one space, and the printable "[31m"
  // between them stays. The literal is split before "b" because "b" is a hex digit and would
  // otherwise be read as part of \x7f.
  EXPECT_EQ(ParseEntry(*text).at("Comment"), "a [31m b");
}

TEST(ShortcutEntry, UsableNames) {
  // The explicit length keeps the NUL inside; built from the bare literal, the string would end at
  // "a" and be a usable name.
  const std::string nul_name("a\0b", 3);
  // The length limit lies between 247 and 248 bytes, tested from both sides. The last name is
  // broken UTF-8: \xc3 announces a second byte, and \x28 cannot be one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Brindlemoor", true},     {"Brindle moor 2", true}, {".hidden", true},
      {std::string(247, 'n'), true},
      {"", false},               {".", false},             {"..", false},
      {"a/b", false},            {"../escape", false},     {nul_name, false},
      {std::string(248, 'n'), false},
      {"line\nbreak", false},    {"tab\t", false},         {"\xc3\x28", false},
  };
  for (const auto& [name, usable] : cases) {
    EXPECT_EQ(window::IsUsableShortcutName(name), usable) << name;
  }
  EXPECT_EQ(window::DesktopEntryId("org.brindlemoor.Launcher"), "org.brindlemoor.Launcher.desktop");
}

TEST(ShortcutFolders, ResolutionTable) {
  TempFolder temp;
  // The home and config folders lie in the temporary folder because files are written there; the
  // /srv and /data paths are only compared as text.
  const std::string home = (temp.path() / "home").string();
  const std::string other_config = (temp.path() / "cfg").string();
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string user_dirs;         // content of ~/.config/user-dirs.dirs, none when empty
    std::string other_user_dirs;   // content of <cfg>/user-dirs.dirs, none when empty
    std::string desktop, applications, icons;
  };
  // XDG_DESKTOP_DIR from the environment beats user-dirs.dirs, which beats $HOME/Desktop. Relative
  // or unquoted values count as not set and fall through to the next source. A user-dirs entry
  // that names the home folder itself means there is no desktop, and the expected path is empty.
  const std::vector<Case> cases = {
      {"defaults", {{"HOME", home}}, "", "", home + "/Desktop", home + "/.local/share/applications",
       home + "/.local/share/icons"},
      {"XDG_DESKTOP_DIR wins", {{"HOME", home}, {"XDG_DESKTOP_DIR", "/srv/desk"}},
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "", "/srv/desk", home + "/.local/share/applications",
       home + "/.local/share/icons"},
      {"relative XDG_DESKTOP_DIR ignored", {{"HOME", home}, {"XDG_DESKTOP_DIR", "desk"}}, "", "",
       home + "/Desktop", home + "/.local/share/applications", home + "/.local/share/icons"},
      {"user-dirs under $HOME", {{"HOME", home}},
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n  XDG_DESKTOP_DIR = \"$HOME/Schreib tisch\"\n",
       "", home + "/Schreib tisch", home + "/.local/share/applications", home + "/.local/share/icons"},
      {"user-dirs absolute with escapes", {{"HOME", home}}, "XDG_DESKTOP_DIR=\"/data/my \\\"desk\\\"\"\n", "",
       "/data/my \"desk\"", home + "/.local/share/applications", home + "/.local/share/icons"},
      {"user-dirs desktop off", {{"HOME", home}}, "XDG_DESKTOP_DIR=\"$HOME/\"\n", "", "",
       home + "/.local/share/applications", home + "/.local/share/icons"},
      {"user-dirs malformed", {{"HOME", home}}, "XDG_DESKTOP_DIR=$HOME/NoQuotes\nXDG_DESKTOP_DIR=\"relative\"\n", "",
       home + "/Desktop", home + "/.local/share/applications", home + "/.local/share/icons"},
      {"commented out", {{"HOME", home}}, "#XDG_DESKTOP_DIR=\"$HOME/Old\"\n", "", home + "/Desktop",
       home + "/.local/share/applications", home + "/.local/share/icons"},
      {"XDG_CONFIG_HOME", {{"HOME", home}, {"XDG_CONFIG_HOME", other_config}},
       "XDG_DESKTOP_DIR=\"$HOME/Wrong\"\n", "XDG_DESKTOP_DIR=\"$HOME/Right\"\n", home + "/Right",
       home + "/.local/share/applications", home + "/.local/share/icons"},
      {"XDG_DATA_HOME", {{"HOME", home}, {"XDG_DATA_HOME", "/srv/data"}}, "", "", home + "/Desktop",
       "/srv/data/applications", "/srv/data/icons"},
      {"relative XDG_DATA_HOME ignored", {{"HOME", home}, {"XDG_DATA_HOME", "data"}}, "", "", home + "/Desktop",
       home + "/.local/share/applications", home + "/.local/share/icons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the user-dirs.dirs files of the row before, which would otherwise decide the desktop
    // folder of a row that writes none.
    fs::remove_all(temp.path());
    fs::create_directories(home);
    if (!c.user_dirs.empty()) WriteFile(fs::path(home) / ".config" / "user-dirs.dirs", c.user_dirs);
    if (!c.other_user_dirs.empty()) WriteFile(fs::path(other_config) / "user-dirs.dirs", c.other_user_dirs);
    const window::ShortcutFolders folders =
        window::ResolveShortcutFolders([&](const char* name) -> std::optional<std::string> {
          // Variables are answered from the row's map, and a name missing there reads as unset, so
          // the variables of the machine running the test do not enter through this lookup.
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(folders.desktop, fs::path(c.desktop));
    EXPECT_EQ(folders.applications, fs::path(c.applications));
    EXPECT_EQ(folders.icons, fs::path(c.icons));
  }
}

// Gives each test its own desktop, menu and icon folders and puts a recording gio first on PATH,
// so that no test touches the user's real ones through folders_.
class ShortcutFiles : public testing::Test {
 protected:
  // Only the desktop folder is made here. The menu and icon folders stay missing, so the tests
  // also show that CreateDesktopIcon makes them, and that it makes none when it refuses.
  void SetUp() override {
    fs::create_directories(folders_.desktop);
    // A stand-in for gio records how it was started.
    WriteFile(bin_ / "gio", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\necho >> \"$0.args\"\n", 0755);
  }

  void TearDown() override {
    // Let a started gio finish before its folder goes away.
    if (fs::exists(folders_.desktop / "org.brindlemoor.Launcher.desktop")) actions_test::WaitForFile(bin_ / "gio.args");
  }

  // The files of a folder, by name.
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    // With an error code, a missing folder gives an empty list instead of an exception, so an
    // empty result means either no folder or no files.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    // Directories are listed in no fixed order; sorting makes the result comparable with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: the paths below are built from it. Destruction runs in reverse, so
  // PATH is restored before the folder is removed.
  TempFolder temp_;
  fs::path bin_ = temp_.path() / "bin";
  window::ShortcutFolders folders_{temp_.path() / "Desktop", temp_.path() / "data" / "applications",
                                  temp_.path() / "data" / "icons"};
  actions_test::ScopedEnv path_{"PATH", (temp_.path() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(ShortcutFiles, MakesDesktopAndMenuEntriesWithIconAndTrust) {
  // The explicit lengths, 8 and 11, keep the NUL in the second part. Icon bytes handled as a C
  // string would be cut off after "pixels" and fail the comparison.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("pixels\0here", 11);
  window::CreateDesktopIcon("/games/brindle moor/launcher", "Brindlemoor", kAppId, "/games/brindle moor/", "Play Brindlemoor",
                           png, folders_);

  const fs::path on_desktop = folders_.desktop / "org.brindlemoor.Launcher.desktop";
  const fs::path in_menu = folders_.applications / "org.brindlemoor.Launcher.desktop";
  const fs::path icon = folders_.icons / "hicolor" / "256x256" / "apps" / "org.brindlemoor.Launcher.png";
  EXPECT_EQ(ReadFile(icon), png);
  const std::string text = ReadFile(on_desktop);
  EXPECT_EQ(ReadFile(in_menu), text);
  const auto keys = ParseEntry(text);
  EXPECT_EQ(keys.at("Icon"), "org.brindlemoor.Launcher");
  EXPECT_EQ(keys.at("Name"), "Brindlemoor");
  EXPECT_EQ(keys.at("StartupWMClass"), "org.brindlemoor.Launcher");
  EXPECT_EQ(keys.at("StartupNotify"), "true");
  EXPECT_EQ(ExecArguments(keys.at("Exec")), std::vector<std::string>{"/games/brindle moor/launcher"});
  EXPECT_EQ(keys.at("Path"), "/games/brindle moor/");
  EXPECT_EQ(keys.at("Comment"), "Play Brindlemoor");
  // The entry on the desktop is executable and the one in the menu is not, though their text is
  // the same.
  EXPECT_EQ(actions_test::ModeOf(on_desktop), 0755u);
  EXPECT_EQ(actions_test::ModeOf(in_menu), 0644u);
  // Only the entries themselves: no temporary files left behind.
  EXPECT_EQ(Names(folders_.desktop), std::vector<std::string>{"org.brindlemoor.Launcher.desktop"});
  EXPECT_EQ(Names(folders_.applications), std::vector<std::string>{"org.brindlemoor.Launcher.desktop"});

  // gio may still be running when CreateDesktopIcon returns, so its record is waited for, not read
  // at once.
  const std::optional<std::string> gio_args = actions_test::WaitForFile(bin_ / "gio.args");
  ASSERT_TRUE(gio_args);
  EXPECT_EQ(*gio_args, "set|" + on_desktop.string() + "|metadata::trusted|true|\n");
}

// The entry as the desktop's own checker reads it: no error and no warning, with an icon
// and with a folder name that needs quoting.
TEST_F(ShortcutFiles, TheWrittenEntryValidates) {
  const std::optional<fs::path> validate = platform::FindOnPath("desktop-file-validate");
  if (!validate) GTEST_SKIP() << "needs desktop-file-validate (scripts/setup installs desktop-file-utils)";
  window::CreateDesktopIcon("/games/brindle \"moor\" 100%/launcher", "Brindle moor", kAppId,
                            "/games/brindle \"moor\" 100%/", "Play Brindle moor", "png", folders_);
  const fs::path entry = folders_.applications / "org.brindlemoor.Launcher.desktop";
  ASSERT_TRUE(fs::exists(entry));
  // Error output is joined to standard output so that the check for silence below covers both.
  const std::string command = validate->string() + " '" + entry.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Closed only after everything has been read, so the validator is not cut off while writing. The
  // result is a wait status, and 0 means a normal exit with code 0.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // Warnings need not change the exit status, so the output has to be empty as well.
  EXPECT_EQ(output, "") << ReadFile(entry);
}

TEST_F(ShortcutFiles, ReplacesAnExistingEntryAtEveryStartAndNeverWritesThroughALink) {
  const fs::path victim = temp_.path() / "victim.txt";
  WriteFile(victim, "keep me");
  // Opening this name for writing would follow the link and overwrite the victim, so the entry has
  // to replace the link itself.
  fs::create_symlink(victim, folders_.desktop / "org.brindlemoor.Launcher.desktop");
  WriteFile(folders_.applications / "org.brindlemoor.Launcher.desktop", "[Desktop Entry]\nExec=/old/launcher\n");

  window::CreateDesktopIcon("/new/launcher", "Brindlemoor", kAppId, "/new/", "Play Brindlemoor", {}, folders_);
  // The second call meets ordinary files left by the first, where the first met a link and an old
  // entry; both kinds must be replaced.
  window::CreateDesktopIcon("/newer/launcher", "Brindlemoor", kAppId, "/newer/", "Play Brindlemoor", {}, folders_);

  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(folders_.desktop / "org.brindlemoor.Launcher.desktop"));
  for (const fs::path& folder : {folders_.desktop, folders_.applications}) {
    const auto keys = ParseEntry(ReadFile(folder / "org.brindlemoor.Launcher.desktop"));
    EXPECT_EQ(ExecArguments(keys.at("Exec")), std::vector<std::string>{"/newer/launcher"});
    // No picture was passed, so the entry must not name an icon.
    EXPECT_EQ(keys.count("Icon"), 0u);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"org.brindlemoor.Launcher.desktop"});
  }
}

TEST_F(ShortcutFiles, EmptyOrUnusableNamesMakeNothing) {
  // Seven letters, the NUL and four letters make 12; without the length the name would be the
  // usable "Brindle".
  const std::string nul_name("Brindle\0moor", 12);
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../../escape"),
                                  std::string("sub/dir"), nul_name, std::string(300, 'x'), std::string("new\nline")}) {
    // A picture is passed on purpose: if the name were checked only after the icon was written,
    // the icons folder would show it.
    window::CreateDesktopIcon("/g/launcher", name, kAppId, "/g/", "Play Brindlemoor", "png", folders_);
  }
  EXPECT_TRUE(Names(folders_.desktop).empty());
  EXPECT_TRUE(Names(folders_.applications).empty());
  EXPECT_TRUE(Names(folders_.icons).empty());
  // A target path that no entry can hold makes nothing either, not even the icon.
  window::CreateDesktopIcon("/g/\x1b]0;title\a/launcher", "Brindlemoor", kAppId, "/g/", "Play Brindlemoor", "png", folders_);
  EXPECT_TRUE(Names(folders_.desktop).empty());
  EXPECT_TRUE(Names(folders_.applications).empty());
  EXPECT_TRUE(Names(folders_.icons).empty());
  // Stricter than the empty lists above, which a created but empty folder would also satisfy:
  // "data" must not exist at all. Capitals sort before small letters, hence "Desktop" first.
  EXPECT_EQ(Names(temp_.path()), (std::vector<std::string>{"Desktop", "bin"}));
}

TEST_F(ShortcutFiles, MissingDesktopFolderIsNotCreatedButTheMenuEntryIsMade) {
  // Removes only an empty folder, which it is here because SetUp puts nothing in it.
  fs::remove(folders_.desktop);
  window::CreateDesktopIcon("/g/launcher", "Brindlemoor", kAppId, "/g/", "Play Brindlemoor", {}, folders_);
  EXPECT_FALSE(fs::exists(folders_.desktop));
  EXPECT_TRUE(fs::exists(folders_.applications / "org.brindlemoor.Launcher.desktop"));
}

TEST_F(ShortcutFiles, ProcessEnvironmentChoosesTheFolders) {
  const fs::path home = temp_.path() / "home";
  // The desktop folder has to exist beforehand, as a missing one is not created; the menu folder
  // under .local is left to the call.
  fs::create_directories(home / "Desktop");
  actions_test::ScopedEnv h("HOME", home.string());
  // Unset, together with the two below, so that values from the session running the test cannot
  // override the defaults under HOME.
  actions_test::ScopedEnv d("XDG_DESKTOP_DIR", std::nullopt);
  actions_test::ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  actions_test::ScopedEnv x("XDG_DATA_HOME", std::nullopt);
  // Called without a picture and without folders, so the folders come from the process environment
  // set above.
  window::CreateDesktopIcon("/g/launcher", "Brindlemoor", kAppId, "/g/", "Play Brindlemoor");
  EXPECT_TRUE(fs::exists(home / "Desktop" / "org.brindlemoor.Launcher.desktop"));
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/org.brindlemoor.Launcher.desktop"));
}
