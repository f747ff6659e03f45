// Text helpers shared by the engine and the tools: conversions between UTF-8 (the
// system's narrow code page here) and UTF-16 without any capacity, and comparison of
// texts without regard to letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace platform {

// Two lower-case hex digits per byte, in order.
std::string LowerHex(std::span<const uint8_t> bytes);
// The bytes LowerHex gives `hex` for (digits of either case); nothing for an odd length
// or any other character.
std::optional<std::string> ParseHex(std::string_view hex);
// The same into exactly out.size() bytes: false unless `hex` holds that many.
bool ParseHex(std::string_view hex, std::span<uint8_t> out);

// Invalid input sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Strict decoding for checking names: nothing when the text holds any malformed or
// overlong sequence, or a surrogate.
std::optional<std::u32string> DecodeUtf8Strict(std::string_view utf8);
void AppendUtf8(std::string& out, char32_t cp);

// Simple case folding of one code point (lower case, locale independent).
char32_t FoldCase(char32_t c);

// The text with every code point folded: a key under which paths that differ only in
// letter case are equal. Malformed sequences fold to U+FFFD.
std::string FoldCase(std::string_view utf8);

// Compares code point by code point after FoldCase: <0, 0 or >0.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);
int CompareIgnoreCase(std::string_view utf8_a, std::string_view utf8_b);

// A byte count in decimal megabytes, the unit of every size and speed text (1 MB is
// 1,000,000 bytes: the count times 0.000001), with `decimals` places as printf rounds
// them and without the unit: Megabytes(760'000, 1) is "0.8".
std::string Megabytes(double bytes, int decimals);

// A text that came from outside (a server's reply, a list's names, a file's bytes), made
// fit for a message box or a terminal: every byte that is not part of valid UTF-8, and
// every control character but line feed and tab, becomes "\xNN"; the result is cut
// after at most max_bytes bytes, on a character boundary, and "..." marks the cut.
std::string BoundedText(std::string_view text, size_t max_bytes = 1024);

// A text made one line of a log or a terminal: a line feed becomes the two characters
// "\n", every other control character (C0, DEL, and C1 written as UTF-8) "\xHH" or
// "\u00HH", so that no text from outside can start a line of its own or drive the
// terminal. The command-line tools' output lines and the boxes' lines on standard error
// are written through it.
std::string OneLine(std::string_view text);

}  // namespace platform

namespace platform {

// Reads a whole text as a signed 64-bit integer, in the manner of the toolkit's
// StrToInt64: leading blanks, an optional sign, then decimal digits, or hexadecimal
// digits after "$", "0x" or "0X" (up to 16 significant ones, the full 64-bit pattern).
// Anything else, an empty text, trailing characters or a value out of range fails with
// "'TEXT' is not a valid integer value" (kNotAnIntegerSuffix), the toolkit's wording.
Result<int64_t> StrToInt64(std::string_view text);
inline constexpr char kNotAnIntegerSuffix[] = "' is not a valid integer value";

}  // namespace platform
