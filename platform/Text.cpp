// The text helpers that every system shares; posix/ and win32/ fold letter case.
#include "platform/Text.h"

#include <algorithm>
#include <cstdio>

#include "platform/CaseFold.h"


namespace platform {

namespace {

// The value 0 to 15, or -1 for a character that is no hex digit; callers must test the sign before
// combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The length test keeps both reads in range. Digits are checked as they are written, so a failure
// can leave `out` partly filled: "12zz" into two bytes stores 0x12, then returns false.
bool ParseHex(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::optional<std::string> ParseHex(std::string_view hex) {
  // An odd length has to fail here, as the halving below would round it down. Empty input passes
  // and gives an empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes(hex.size() / 2, '\0');
  if (!ParseHex(hex, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()))) return std::nullopt;
  return bytes;
}

std::string LowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point starting at i into cp, advancing i past what it read; false
// for a malformed, overlong or surrogate sequence.
bool DecodeOne(std::string_view s, size_t& i, char32_t& cp) {
  // The caller must keep i below s.size(). The first byte is consumed even when decoding fails, so
  // loops over a text always advance.
  unsigned char c = static_cast<unsigned char>(s[i++]);
  cp = c;
  if (c < 0x80) return true;
  int extra;
  if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
  else return false;
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks a sequence is left unread and is decoded next: E2 41 gives one U+FFFD,
    // then "A".
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  // The smallest code point that needs each count of extra bytes, which is how overlong forms are
  // caught: C0 80 decodes to 0, below the 0x80 required for one extra byte.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  return cp >= kMin[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Decodes one code point starting at i, advancing i; malformed input gives U+FFFD.
char32_t NextUtf8(std::string_view s, size_t& i) {
  char32_t cp;
  return DecodeOne(s, i, cp) ? cp : kReplacement;
}

char32_t NextUtf16(std::u16string_view s, size_t& i) {
  char16_t u = s[i++];
  // A high surrogate pairs only with a low one directly after it. Otherwise one unit is consumed
  // and becomes U+FFFD, and the next unit is decoded by itself.
  if (u >= 0xD800 && u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    char32_t lo = s[i++];
    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00);
  }
  if (u >= 0xD800 && u <= 0xDFFF) return kReplacement;
  return u;
}

}  // namespace

// Encodes the value as given, without rejecting surrogates; the decoders above never yield one.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::u32string> DecodeUtf8Strict(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    if (!DecodeOne(utf8, i, cp)) return std::nullopt;
    out += cp;
  }
  return out;
}

std::string BoundedText(std::string_view text, size_t max_bytes) {
  std::string out;
  // The mark comes on top of the limit, so a cut result can hold max_bytes + 3 bytes.
  out.reserve(std::min(text.size(), max_bytes) + 3);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // Zero stands for a byte that cannot begin a character: a continuation byte, C0, C1, or F5 and
    // above.
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                    : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    std::string piece;
    // The lead byte only suggests a length; the strict decoder must still accept exactly those
    // bytes.
    if (length > 1 && i + length <= text.size() && DecodeUtf8Strict(text.substr(i, length))) {
      piece = text.substr(i, length);
    } else if (length == 1 && (lead >= 0x20 || lead == '\n' || lead == '\t') && lead != 0x7F) {
      piece = static_cast<char>(lead);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", lead);
      piece = escaped;
      // Only this byte is escaped and scanning resumes at the next, so E2 41 becomes "\xE2A".
      length = 1;
    }
    // Pieces go in whole or not at all, so neither a character nor an escape is split. With a
    // limit of 5, "abcdef" gives "abcde...".
    if (out.size() + piece.size() > max_bytes) {
      out += "...";
      return out;
    }
    out += piece;
    i += length;
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char escaped[8];
    if (byte == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(text[++i]));
      out += escaped;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a code point never takes more UTF-16 units than the bytes it was read
  // from.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = NextUtf8(utf8, i);
    if (cp >= 0x10000) {
      // The reverse of NextUtf16's sum: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size();) AppendUtf8(out, NextUtf16(utf16, i));
  return out;
}

char32_t FoldCase(char32_t c) {
  // ASCII is settled here without the system's folding.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return detail::FoldNonAscii(c);
}

std::string FoldCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // The result can differ in length from the input; a single malformed byte, for one, becomes the
  // three bytes of U+FFFD.
  for (size_t i = 0; i < utf8.size();) AppendUtf8(out, FoldCase(NextUtf8(utf8, i)));
  return out;
}

namespace {

// Compares two texts code point by code point after folding; `next` decodes the code
// point at an index of a text and moves the index past it.
template <class Text, class Next>
int CompareFolded(Text a, Text b, Next next) {
  // Separate indexes, because characters that fold alike may differ in encoded length.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = FoldCase(next(a, i));
    char32_t y = FoldCase(next(b, j));
    if (x != y) return x < y ? -1 : 1;
  }
  // At least one text has ended here. The one with characters left sorts later, so "ab" comes
  // before "ABC".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return CompareFolded(a, b, [](std::u16string_view text, size_t& i) { return NextUtf16(text, i); });
}

int CompareIgnoreCase(std::string_view a, std::string_view b) {
  return CompareFolded(a, b, [](std::string_view text, size_t& i) { return NextUtf8(text, i); });
}

}  // namespace platform

namespace platform {

Result<int64_t> StrToInt64(std::string_view text) {
  auto fail = [&]() -> Result<int64_t> { return Error{"'" + std::string(text) + kNotAnIntegerSuffix}; };
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // One sign at most; a second one fails later as a bad digit.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Catches whatever has no digits left: empty or blank text, a lone sign, or a bare "$" or "0x".
  if (i == text.size()) return fail();

  // The magnitude is gathered unsigned, because that of INT64_MIN, 2^63, does not fit in int64_t.
  uint64_t value = 0;
  if (hex) {
    int significant = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      int digit = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return fail();
      // Leading zeros are not counted. Sixteen digits of four bits fill the 64 exactly, so the
      // shift below never drops a set bit; "$FFFFFFFFFFFFFFFF" reads as -1.
      if (value != 0 || digit != 0) ++significant;
      if (significant > 16) return fail();
      value = value << 4 | static_cast<uint64_t>(digit);
    }
    // A hexadecimal text gives the 64-bit pattern as it stands.
    return static_cast<int64_t>(negative ? 0 - value : value);
  }
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail();
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that value never exceeds 2^63 = 9223372036854775808. After
    // 922337203685477580 a final 8 passes, while a 9 lowers the quotient to 922337203685477579 and
    // fails.
    if (value > (kLimit + 1 - digit) / 10) return fail();
    value = value * 10 + digit;
  }
  // The loop admits 2^63 for the sake of the negative side; without a minus sign it is out of
  // range.
  if (!negative && value > kLimit) return fail();
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace platform

namespace platform {

std::string Megabytes(double bytes, int decimals) {
  char text[64];
  // The asterisk takes `decimals` as the precision: 1234567 with 2 gives "1.23". The size argument
  // cuts longer output at 63 characters.
  std::snprintf(text, sizeof text, "%.*f", decimals, bytes * 0.000001);
  return text;
}

}  // namespace platform
