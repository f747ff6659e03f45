/*
 * Turns the text of a string table into a map from identifier to text, and picks runs of
 * consecutive texts out of it. ParseStringsFile cuts the content into lines and hands those that
 * are neither blank nor comments to ParseLine; the first error drops everything read so far.
 */
#include "tools/stampwright/StringsFile.h"

#include "platform/Text.h"

namespace stampwright {
namespace {

// A carriage return counts as blank, so lines ending in CR LF pass: the CR is skipped after the
// closing quote.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads `ID "TEXT"`; returns an error text or the empty text.
std::string ParseLine(std::string_view line, uint16_t& id, std::string& text) {
  size_t i = 0;
  uint32_t value = 0;
  size_t digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + static_cast<uint32_t>(line[i] - '0');
    // Checked after each digit, so `value` stays below 655360 and cannot overflow however many
    // digits follow. Leading zeros are fine: "017" is 17.
    if (value > 0xFFFF) return "identifier above 65535";
    ++i;
    ++digits;
  }
  if (digits == 0) return "expected an identifier";
  id = static_cast<uint16_t>(value);
  const size_t after_id = i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  // At least one blank is required: 17"x" is refused.
  if (i == after_id || i >= line.size() || line[i] != '"') return "expected blanks and a quoted text after the identifier";
  ++i;
  text.clear();
  for (;; ++i) {
    if (i >= line.size()) return "text without its closing quote";
    char c = line[i];
    if (c == '"') break;
    if (c != '\\') {
      text += c;
      continue;
    }
    // Steps onto the escaped character, so an escaped quote does not end the text.
    if (++i >= line.size()) return "text without its closing quote";
    switch (line[i]) {
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      default: return std::string("unknown escape \\") + line[i];
    }
  }
  // Only blanks may follow, so a comment after the text is refused.
  for (++i; i < line.size(); ++i) {
    if (!IsBlank(line[i])) return "characters after the closing quote";
  }
  // Bytes that do not survive the round trip through UTF-16 unchanged are refused.
  if (platform::Utf16ToUtf8(platform::Utf8ToUtf16(text)) != text) return "text is not valid UTF-8";
  return {};
}

}  // namespace

StringsFile ParseStringsFile(std::string_view content) {
  StringsFile result;
  size_t line_number = 0;
  while (!content.empty()) {
    // Skipped lines count too, so the number in an error matches the line in an editor.
    ++line_number;
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;
    uint16_t id = 0;
    std::string text;
    std::string error = ParseLine(line.substr(first), id, text);
    if (error.empty() && result.texts.count(id)) error = "identifier " + std::to_string(id) + " appears twice";
    if (!error.empty()) {
      result.texts.clear();
      result.error = "line " + std::to_string(line_number) + ": " + error;
      return result;
    }
    result.texts.emplace(id, std::move(text));
  }
  return result;
}

std::vector<std::string> LanguageBlock(const StringsFile& file, uint16_t base) {
  std::vector<std::string> block;
  // The counter is wider than the identifiers: a uint16_t would wrap from 65535 to 0 and never
  // exceed the limit. With texts 100, 101 and 103, base 100 gives two texts.
  for (uint32_t id = base; id <= 0xFFFF; ++id) {
    auto text = file.texts.find(static_cast<uint16_t>(id));
    if (text == file.texts.end() || text->second.empty()) break;
    block.push_back(text->second);
  }
  return block;
}

}  // namespace stampwright
