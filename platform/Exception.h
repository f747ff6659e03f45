// The base class of the errors that the window and its controls raise (a damaged
// design, a picture the image pack lacks) and catch at their own entry. The engine, the
// platform layer and the admin tools report errors as values instead (Status.h).
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace platform
