// The English language block (string-table texts 0 to 17), used until the string table
// is read from the executable's resources.
#pragma once

#include <string>
#include <vector>

namespace units {

std::vector<std::string> EnglishTexts();

}  // namespace units
