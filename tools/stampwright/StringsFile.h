// The string-table source file that --strings reads (UTF-8), one text a line:
//
//   # a comment
//   17 "Path is case-sensitive - try to correct it."
//
// an identifier from 0 to 65535, blanks, then the text in double quotes with the escapes
// \n (line feed), \t (tab), \" and \\. Blank lines and lines starting with '#' are
// skipped. An identifier may appear once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace stampwright {

struct StringsFile {
  std::map<uint16_t, std::string> texts;
  std::string error;  // "line N: ..." when the file is refused; texts is then empty
};

StringsFile ParseStringsFile(std::string_view content);

// The language block that starts at `base`: texts base, base + 1, ... up to the first
// empty or missing one, as the launcher reads its string table. Empty when text `base`
// is empty or missing.
std::vector<std::string> LanguageBlock(const StringsFile& file, uint16_t base);

}  // namespace stampwright
