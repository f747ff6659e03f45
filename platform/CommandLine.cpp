/*
 * Answers the informational options and reports wrong arguments, giving back an exit code in
 * either case; an empty result is the sign to carry on.
 */
#include "platform/CommandLine.h"

#include <algorithm>
#include <cstdio>

namespace platform {

const char* ProjectVersion() { return PROJECT_VERSION_TEXT; }

std::optional<int> AnswerVersionOrHelp(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view usage) {
  auto given = [&](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  // Tested first, so --version wins when --help is given too, in whatever order the two stand.
  if (given("--version")) {
    // The length goes along because a string_view need not end in a zero byte.
    std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), ProjectVersion());
    return 0;
  }
  if (given("--help") || given("-h")) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  return std::nullopt;
}

int UsageError(std::string_view program, const std::string& problem, std::string_view usage) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), problem.c_str());
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return kExitUsage;
}

}  // namespace platform
