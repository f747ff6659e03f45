// Started by process_test: writes its working folder and then each of its arguments, one
// a line, to the file its first argument names (relative to that folder). It writes a
// temporary file first and renames it, so that the test never reads half a file.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/Process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::Utf8Arguments(argc, argv);
  if (arguments.empty()) return 2;
  std::string text = platform::PathToUtf8(std::filesystem::current_path()) + "\n";
  for (const std::string& argument : arguments) text += argument + "\n";
  const platform::Status written = platform::ReplaceFileAtomically(arguments[0], text);
  if (!written) std::fprintf(stderr, "%s\n", written.error().Message().c_str());
  return written ? 0 : 1;
}
