/*
 * Picks the starting language block from a remembered choice, the locale variables or the order of
 * the blocks. The environment becomes a normalised, duplicate-free list of languages, which
 * LocaleLanguage matches against the codes of the carried blocks. StartLanguage puts the
 * remembered base before that match. Reading a choice reports every failure as no choice, while
 * writing one returns its error.
 */
#include "window/LanguageChoice.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "Units/install/StateCache.h"
#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/FileStatus.h"

namespace window {
namespace {

constexpr char kChoiceName[] = "language.dat";
// "65535" and a line feed; a longer file is no choice.
constexpr size_t kLongestChoice = 6;

// An unset variable and an empty one look the same to the callers.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// "pt_BR.UTF-8@euro" -> "pt_br"; "C" and "POSIX" -> "".
std::string NormalisedLocale(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return {};
  std::string normal;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (char c : locale) normal += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return normal;
}

std::string_view LanguagePart(std::string_view locale) { return locale.substr(0, locale.find('_')); }

}  // namespace

std::string LanguageChoicePath(const std::string& launcherFolder, const std::string& gamePath) {
  // Always under the launcher's own name: a game may ship a language.dat of its own.
  return std::filesystem::path(units::StateCachePath(launcherFolder, gamePath))
      .replace_filename(units::OwnFileName(kChoiceName, true))
      .string();
}

std::optional<int> ReadLanguageChoice(const std::string& path) {
  // Non-blocking, and only a regular file: a FIFO or a device there would never end.
  platform::Result<platform::FileHandle> file = platform::FileHandle::Open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  platform::Result<platform::FileStatus> status = platform::StatusOf(*file);
  if (!status || status->kind != platform::FileKind::kRegular) return std::nullopt;
  platform::Result<std::string> content = file->ReadAll(kLongestChoice);
  if (!content) return std::nullopt;
  std::string_view digits = *content;
  // Drops one line feed at most: "200" and a feed gives 200, while a second feed stays and fails
  // the digit test.
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  // Five digits at most keep the value within 99999, so stoi below cannot overflow or throw.
  // Values above 65535 still pass here; StartLanguage drops a base that no block has.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(std::string(digits));
}

platform::Status WriteLanguageChoice(const std::string& path, int base) {
  // Before the first update the game's folder, where the file lies, may not exist yet.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return platform::Error{"cannot create the folder of " + path, ec.value()};
  return platform::ReplaceFileAtomically(path, std::to_string(base) + "\n");
}

LocaleVariables LocaleVariablesFromEnvironment() {
  return {Variable("LANGUAGE"), Variable("LC_ALL"), Variable("LC_MESSAGES"), Variable("LANG")};
}

std::vector<std::string> PreferredLanguages(const LocaleVariables& variables) {
  std::string messages;
  // The first variable that is not empty wins even when it names no language: LC_ALL=C hides
  // LANG=de_DE and leaves the list empty.
  for (const std::string* value : {&variables.lcAll, &variables.lcMessages, &variables.lang}) {
    if (!value->empty()) {
      messages = *value;
      break;
    }
  }
  std::vector<std::string> preferred;
  auto add = [&preferred](std::string_view locale) {
    std::string normal = NormalisedLocale(locale);
    // A repeated language keeps its first, most wanted place.
    if (!normal.empty() && std::find(preferred.begin(), preferred.end(), normal) == preferred.end()) {
      preferred.push_back(std::move(normal));
    }
  };
  if (!NormalisedLocale(messages).empty()) {
    std::string_view list = variables.language;
    // With LANGUAGE "de:en" and LANG "pt_BR.UTF-8" the result is de, en, pt_br. Empty entries, as
    // in "de::en", are dropped by add.
    while (!list.empty()) {
      const size_t colon = list.find(':');
      add(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  add(messages);
  return preferred;
}

std::optional<int> LocaleLanguage(const std::vector<CarriedLanguage>& languages,
                                  const std::vector<std::string>& preferred) {
  for (const std::string& wanted : preferred) {
    // Normalising again changes nothing in a list from PreferredLanguages, and lets a caller pass
    // raw names such as "pt-BR".
    const std::string normal = NormalisedLocale(wanted);
    if (normal.empty()) continue;
    // Exact codes are tried over all blocks first, so "pt_br" is not lost to a "pt" block that
    // comes earlier. Both passes run before the next wanted language, so a loose match for the
    // first wish beats an exact one for the second.
    for (const CarriedLanguage& language : languages) {
      if (NormalisedLocale(language.code) == normal) return language.base;
    }
    for (const CarriedLanguage& language : languages) {
      const std::string code = NormalisedLocale(language.code);
      if (!code.empty() && LanguagePart(code) == LanguagePart(normal)) return language.base;
    }
  }
  return std::nullopt;
}

int StartLanguage(const std::vector<CarriedLanguage>& languages, std::optional<int> remembered,
                  const std::vector<std::string>& preferred) {
  // Also guards the call of front() below, which is undefined on an empty list.
  if (languages.empty()) return 0;
  // The remembered base may belong to a block that the launcher does not carry, so it counts only
  // when found in the list.
  const bool carried = remembered && std::any_of(languages.begin(), languages.end(), [&](const CarriedLanguage& l) {
                         return l.base == *remembered;
                       });
  if (carried) return *remembered;
  return LocaleLanguage(languages, preferred).value_or(languages.front().base);
}

}  // namespace window
