// What every program of the project does with its command line: --version and --help
// answer on standard output with exit code 0; a wrong argument is named on standard
// error, with the usage after it, and exit code 2.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr int kExitUsage = 2;

// The project's version, as CMake's project() sets it.
const char* ProjectVersion();

// With --version or --help among `args`, prints "PROGRAM VERSION" or `usage` on standard
// output and returns 0, the exit code; nothing otherwise.
std::optional<int> AnswerVersionOrHelp(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view usage);

// Prints "PROGRAM: PROBLEM" and `usage` on standard error; returns kExitUsage.
int UsageError(std::string_view program, const std::string& problem, std::string_view usage);

}  // namespace platform
