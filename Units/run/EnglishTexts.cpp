#include "Units/run/EnglishTexts.h"

namespace units {

std::vector<std::string> EnglishTexts() {
  return {
  // Generated from resources/strings.txt (Units/run/CMakeLists.txt).
#include "EnglishTexts.inc"
  };
}

}  // namespace units
