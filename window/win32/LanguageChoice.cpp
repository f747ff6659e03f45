// The player's languages on Windows: the display languages of the user's account.
#include "window/LanguageChoice.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace window {

std::vector<std::string> WindowsPreferredLanguages() {
  ULONG count = 0;
  ULONG length = 0;
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) || length == 0) return {};
  std::wstring names(length, L'\0');
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &length)) return {};
  // One name after another, each ended by a NUL, the list by a second one. Each is read
  // as the locale variable LANG would be ("de-DE" like "de_DE").
  std::vector<std::string> preferred;
  for (size_t start = 0; start < names.size() && names[start] != L'\0';) {
    const size_t end = names.find(L'\0', start);
    const std::wstring name = names.substr(start, end - start);
    for (const std::string& language : PreferredLanguages({{}, {}, {}, platform::Utf16ToUtf8(
                                                              std::u16string(name.begin(), name.end()))})) {
      if (std::find(preferred.begin(), preferred.end(), language) == preferred.end()) preferred.push_back(language);
    }
    start = end + 1;
  }
  return preferred;
}

}  // namespace window
