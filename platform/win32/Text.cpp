// Letter case on Windows: the invariant locale's lower-case mapping (LCMapStringEx), which
// covers the whole of Unicode, surrogate pairs included.
#include <windows.h>

#include "platform/CaseFold.h"
#include "platform/Text.h"

namespace platform {

char32_t detail::FoldNonAscii(char32_t c) {
  const std::u16string in = Utf8ToUtf16([c] {
    std::string utf8;
    AppendUtf8(utf8, c);
    return utf8;
  }());
  wchar_t out[4];
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, reinterpret_cast<const wchar_t*>(in.data()),
                                static_cast<int>(in.size()), out, 4, nullptr, nullptr, 0);
  // A mapping to another number of code units is no simple folding: the letter stays.
  if (n != static_cast<int>(in.size())) return c;
  if (n == 1) return static_cast<char32_t>(out[0]);
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
}

}  // namespace platform
