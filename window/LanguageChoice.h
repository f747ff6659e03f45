// Which language the window starts in: the player's own choice when one is remembered,
// else the language of the player's locale when the launcher carries it, else the first
// language block.
//
// The choice is kept in a small file beside the state cache (data.dat), in the game's
// folder: the block's base as decimal digits. It lies under a name that no update list
// can give a game file (units::OwnFileName), so it is never written over a game file nor
// read from one. Anything else found there is no choice.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "window/Language.h"

namespace window {

// The file of the remembered choice for a launcher in launcherFolder (with or without its
// trailing '/') whose game lies at gamePath: beside data.dat.
std::string LanguageChoicePath(const std::string& launcherFolder, const std::string& gamePath);

// The base remembered at `path`; none when there is no file, when it cannot be read, or
// when it holds anything but 1 to 5 decimal digits (a line feed may follow). Only a
// regular file is read.
std::optional<int> ReadLanguageChoice(const std::string& path);

// Replaces the file at `path` with `base` (written to a temporary file, flushed and
// renamed into place), creating its folder when the game's folder does not exist yet.
platform::Status WriteLanguageChoice(const std::string& path, int base);

// The locale variables that name the player's language, as gettext reads them.
struct LocaleVariables {
  std::string language;    // LANGUAGE: a list of languages separated by ':'
  std::string lcAll;       // LC_ALL
  std::string lcMessages;  // LC_MESSAGES
  std::string lang;        // LANG
};

// The variables of this process's environment.
LocaleVariables LocaleVariablesFromEnvironment();

// The player's languages, most wanted first: the locale that messages use (the first
// set of LC_ALL, LC_MESSAGES and LANG), preceded by the entries of LANGUAGE unless that
// locale is unset, "C" or "POSIX" (gettext ignores LANGUAGE then). Each is normalised:
// the codeset (".UTF-8") and the modifier ("@euro") dropped, lower case, '-' as '_'
// ("pt_br"); "C" and "POSIX" name no language and are left out.
std::vector<std::string> PreferredLanguages(const LocaleVariables& variables);

#ifdef _WIN32
// Windows: the user's display languages, most wanted first (GetUserPreferredUILanguages,
// "de-DE", "en-US"), normalised as PreferredLanguages does ("de_de"). Windows programs
// read no locale variables; LANG and the like are set only by ports of Unix programs.
std::vector<std::string> WindowsPreferredLanguages();
#endif

// The base of the block whose code matches the earliest of `preferred` that any block
// matches: its code in full ("pt_br" for "pt_BR"), else its language alone ("ar" for
// "ar_eg", "pt_br" for "pt"). None when no block matches.
std::optional<int> LocaleLanguage(const std::vector<CarriedLanguage>& languages,
                                  const std::vector<std::string>& preferred);

// The block the window starts in: `remembered` when it is the base of a carried block,
// else LocaleLanguage, else the first block (0 when none is carried).
int StartLanguage(const std::vector<CarriedLanguage>& languages, std::optional<int> remembered,
                  const std::vector<std::string>& preferred);

}  // namespace window
