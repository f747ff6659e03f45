// The status label's Tag for a text of the language block: the text's number, negated
// when a path follows the text. Tests compare Tags through it rather than raw numbers.
#pragma once

#include "Units/run/StatusText.h"

namespace test_support {

inline int StatusTag(units::StatusTextId id, bool pathFollows = false) {
  const int number = static_cast<int>(id);
  return pathFollows ? -number : number;
}

}  // namespace test_support
