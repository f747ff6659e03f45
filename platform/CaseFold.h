// The letter-case folding of a code point beyond ASCII, one implementation per system
// (posix/Text.cpp, win32/Text.cpp). Text.h's FoldCase is the interface; it folds ASCII
// itself, the common case, without a call here.
#pragma once

namespace platform::detail {

char32_t FoldNonAscii(char32_t c);

}  // namespace platform::detail
