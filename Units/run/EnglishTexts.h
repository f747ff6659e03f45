// The English language block (string-table texts 0 to 17), used until the string table
// is read from the executable's resources. The texts are those of resources/strings.txt,
// the string table's source, taken from it when the engine is built.
#pragma once

#include <string>
#include <vector>

namespace units {

std::vector<std::string> EnglishTexts();

}  // namespace units
