// Letter case on POSIX: the C library's tables of the C.UTF-8 locale.
#include <locale.h>
#include <wctype.h>

#include "platform/CaseFold.h"

namespace platform {
namespace {

locale_t Utf8Locale() {
  // Created once and never changed; towlower_l with it is thread-safe.
  static locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

}  // namespace

char32_t detail::FoldNonAscii(char32_t c) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), Utf8Locale()));
}

}  // namespace platform
