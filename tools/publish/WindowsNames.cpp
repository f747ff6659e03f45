/*
 * Finds the first reason why Windows could not take a relative path, as a text for the user. The
 * whole path is checked first, for encoding, emptiness and length in bytes. Then each component
 * between slashes runs through the name rules, and an empty result means that none of them
 * objected.
 */
#include "tools/publish/WindowsNames.h"

#include <string>

#include "platform/Text.h"

namespace publish {
namespace {

// The longest relative path, in UTF-8 bytes, that the launcher takes without cutting it.
constexpr size_t kMaxPathBytes = 4094;
// NTFS allows 255 UTF-16 units per name.
constexpr size_t kMaxComponentUnits = 255;

char32_t AsciiUpper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (also with the superscript digits 1-3) name
// devices on Windows, with or without an extension.
bool IsReservedDeviceName(const std::u32string& component) {
  // Only the part before the first dot counts, less its trailing spaces: "nul.tar.gz" gives "NUL"
  // and "con .txt" gives "CON", both reserved. "COM10" has five characters and passes.
  std::u32string stem = component.substr(0, component.find(U'.'));
  while (!stem.empty() && stem.back() == U' ') stem.pop_back();
  for (auto& c : stem) c = AsciiUpper(c);
  if (stem == U"CON" || stem == U"PRN" || stem == U"AUX" || stem == U"NUL") return true;
  if (stem.size() == 4 && (stem.starts_with(U"COM") || stem.starts_with(U"LPT"))) {
    char32_t digit = stem[3];
    return (digit >= U'0' && digit <= U'9') || digit == U'\u00B9' || digit == U'\u00B2' || digit == U'\u00B3';
  }
  return false;
}

size_t Utf16Units(const std::u32string& text) {
  size_t units = 0;
  // Characters from U+10000 up take a surrogate pair in UTF-16, so a name of 128 emoji counts as
  // 256 units and exceeds the limit of 255.
  for (char32_t c : text) units += c >= 0x10000 ? 2 : 1;
  return units;
}

std::string Quote(std::u32string_view text) {
  std::string out = "\"";
  for (char32_t c : text) platform::AppendUtf8(out, c);
  return out + "\"";
}

}  // namespace

std::string WindowsPathProblem(std::string_view relative_path) {
  auto decoded = platform::DecodeUtf8Strict(relative_path);
  if (!decoded) return "the name is not valid UTF-8";
  if (relative_path.empty()) return "the path is empty";
  if (relative_path.size() > kMaxPathBytes) {
    return "the path is longer than " + std::to_string(kMaxPathBytes) + " bytes";
  }
  std::u32string_view rest = *decoded;
  while (true) {
    size_t slash = rest.find(U'/');
    std::u32string component(rest.substr(0, slash));
    // Catches a leading slash, a trailing one and "a//b" alike. It must come before the use of
    // component.back() below, which needs at least one character.
    if (component.empty()) return "the path has an empty folder name";
    for (char32_t c : component) {
      if (c < 0x20) return "the name " + Quote(component) + " contains a control character";
      if (c == U'\\') {
        return "the name " + Quote(component) + " contains a backslash, which separates folders on Windows";
      }
      if (std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos) {
        std::string shown;
        platform::AppendUtf8(shown, c);
        return "the name " + Quote(component) + " contains '" + shown + "', which Windows does not allow";
      }
    }
    // Tested before the trailing-dot rule, which would also match but give a less fitting reason.
    if (component == U"." || component == U"..") return "the path contains " + Quote(component);
    if (component.back() == U'.' || component.back() == U' ') {
      return "the name " + Quote(component) + " ends with a dot or a space, which Windows drops";
    }
    if (IsReservedDeviceName(component)) {
      return "the name " + Quote(component) + " is a device name on Windows";
    }
    if (Utf16Units(component) > kMaxComponentUnits) {
      return "the name " + Quote(component) + " is longer than " + std::to_string(kMaxComponentUnits) + " characters";
    }
    // npos marks the last component. After "a/" the loop goes on with an empty rest, which is then
    // refused above.
    if (slash == std::u32string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

}  // namespace publish
