// The error classes that the engine raises and the hosts display: the base class of
// every error shown through the standard error display, and the conversion error of
// the integer parser.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// Raised by StrToInt64 for text that is not an integer.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace platform
