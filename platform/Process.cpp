// The process's own arguments, the same on every system; posix/ and win32/ start others.
#include "platform/Process.h"

namespace platform {
namespace {
std::vector<std::string> command_line_arguments;
}  // namespace

void SetCommandLineArguments(std::vector<std::string> arguments) {
  command_line_arguments = std::move(arguments);
}

const std::vector<std::string>& CommandLineArguments() { return command_line_arguments; }

}  // namespace platform
