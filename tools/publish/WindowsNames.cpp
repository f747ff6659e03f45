#include "tools/publish/WindowsNames.h"

#include <array>
#include <cwctype>
#include <optional>
#include <vector>

namespace publish {
namespace {

// The longest relative path, in UTF-8 bytes, that the launcher takes without cutting it.
constexpr size_t kMaxPathBytes = 4094;
// NTFS allows 255 UTF-16 units per name.
constexpr size_t kMaxComponentUnits = 255;

// Decodes UTF-8 strictly (no overlong forms, no surrogates); nullopt when invalid.
std::optional<std::u32string> DecodeUtf8(std::string_view text) {
  std::u32string out;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 4;
    if (extra == 4 || extra >= text.size() - i) return std::nullopt;
    char32_t cp = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = byte(i + k);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr std::array<char32_t, 4> kMinimum = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out += cp;
    i += extra + 1;
  }
  return out;
}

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

char32_t AsciiUpper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (also with the superscript digits 1-3) name
// devices on Windows, with or without an extension.
bool IsReservedDeviceName(const std::u32string& component) {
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
  for (char32_t c : text) units += c >= 0x10000 ? 2 : 1;
  return units;
}

std::string Quote(std::u32string_view text) {
  std::string out = "\"";
  for (char32_t c : text) AppendUtf8(out, c);
  return out + "\"";
}

}  // namespace

std::string WindowsPathProblem(std::string_view relative_path) {
  auto decoded = DecodeUtf8(relative_path);
  if (!decoded) return "the name is not valid UTF-8";
  if (relative_path.empty()) return "the path is empty";
  if (relative_path.size() > kMaxPathBytes) {
    return "the path is longer than " + std::to_string(kMaxPathBytes) + " bytes";
  }
  std::u32string_view rest = *decoded;
  while (true) {
    size_t slash = rest.find(U'/');
    std::u32string component(rest.substr(0, slash));
    if (component.empty()) return "the path has an empty folder name";
    for (char32_t c : component) {
      if (c < 0x20) return "the name " + Quote(component) + " contains a control character";
      if (c == U'\\') {
        return "the name " + Quote(component) + " contains a backslash, which separates folders on Windows";
      }
      if (std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos) {
        std::string shown;
        AppendUtf8(shown, c);
        return "the name " + Quote(component) + " contains '" + shown + "', which Windows does not allow";
      }
    }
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
    if (slash == std::u32string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

std::string FoldCase(std::string_view utf8) {
  auto decoded = DecodeUtf8(utf8);
  if (!decoded) return std::string(utf8);
  std::string out;
  for (char32_t c : *decoded) {
    // towupper knows the letters of the C.UTF-8 locale; the tool selects it at start.
    AppendUtf8(out, static_cast<char32_t>(std::towupper(static_cast<wint_t>(c))));
  }
  return out;
}

}  // namespace publish
