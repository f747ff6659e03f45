// The game that windows_actions_test starts: writes how many arguments it got, its
// working folder and its own path, one a line, to the file GAME_MARKER names (through a
// temporary file and a rename, so that the test never reads half of it).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/Process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::Utf8Arguments(argc, argv);
  const char* marker = std::getenv("GAME_MARKER");
  if (marker == nullptr) return 2;
  const std::string text = std::to_string(arguments.size()) + "\n" +
                           platform::PathToUtf8(std::filesystem::current_path()) + "\n" +
                           platform::PathToUtf8(platform::ExecutablePath()) + "\n";
  const platform::Status written = platform::ReplaceFileAtomically(marker, text);
  if (!written) std::fprintf(stderr, "%s\n", written.error().Message().c_str());
  return written ? 0 : 1;
}
