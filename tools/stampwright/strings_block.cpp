// stringsblock: turns one language block of the string-table source into C++ string
// literals, so that a program can carry those texts without a second copy of them (the
// engine's English texts come from resources/strings.txt this way).
//
//   stringsblock STRINGS.txt BASE OUTPUT
//
// OUTPUT receives one literal and a comma per text of the block at BASE (BASE, BASE + 1,
// ... up to the first empty or missing text), for use inside a braced list. An OUTPUT that already holds exactly
// that is left alone, so what includes it is not rebuilt.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "tools/stampwright/StringsFile.h"

namespace {

// A literal holding exactly `text`'s bytes, in plain ASCII: what is not printable goes as
// a three-digit octal escape, which no following character can extend, and '?' as "\?",
// so that no "??=" reads as a trigraph to a compiler that still knows them.
std::string CppStringLiteral(std::string_view text) {
  std::string literal = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      literal += '\\';
      literal += c;
    } else if (c == '\n') {
      literal += "\\n";
    } else if (byte >= 0x20 && byte < 0x7F) {
      literal += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      literal += escape;
    }
  }
  return literal + "\"";
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "stringsblock: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: stringsblock STRINGS.txt BASE OUTPUT\n", stderr);
    return 2;
  }
  const std::string source = argv[1], output = argv[3];
  char* end = nullptr;
  const unsigned long base = std::strtoul(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || base > 0xFFFF) return Fail(std::string("BASE is no identifier: ") + argv[2]);

  auto content = platform::ReadWholeFile(source);
  if (!content) return Fail(content.error().Message());
  const stampwright::StringsFile table = stampwright::ParseStringsFile(*content);
  if (!table.error.empty()) return Fail(source + ", " + table.error);
  const std::vector<std::string> block = stampwright::LanguageBlock(table, static_cast<uint16_t>(base));
  if (block.empty()) return Fail(source + " has no block at " + std::to_string(base) + " (text " + std::to_string(base) + " is empty or missing)");

  std::string generated = "// Texts " + std::to_string(base) + " to " + std::to_string(base + block.size() - 1) +
                          " of the string table, made by stringsblock from " + source + ": edit that file.\n";
  for (const std::string& text : block) generated += CppStringLiteral(text) + ",\n";
  auto existing = platform::ReadWholeFile(output);
  if (existing && *existing == generated) return 0;
  if (platform::Status written = platform::ReplaceFileAtomically(output, generated); !written) {
    return Fail(written.error().Message());
  }
  return 0;
}
