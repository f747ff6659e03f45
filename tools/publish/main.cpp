// publish: prepares a game folder for the update server.
//
//   publish GAME_DIR OUT_DIR [--critical GLOB]... [--once GLOB]... [--self FILE] [--jobs N] [--force] [--no-wait]
//
// Writes OUT_DIR/files.xml and, for every file of GAME_DIR, its bzip2 form under OUT_DIR
// (the same relative path plus ".bz2"). Run it again after changing the game: only
// changed files are compressed again.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/publish/Publish.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintUsage() {
  std::fprintf(stderr,
               "usage: publish GAME_DIR OUT_DIR [--critical GLOB]... [--once GLOB]... [--self FILE] [--jobs N] [--force] [--no-wait]\n"
               "  GAME_DIR         the game as players should have it\n"
               "  OUT_DIR          the server folder (beside download.php); files.xml and the .bz2 files go here\n"
               "  --critical GLOB  matching files are hashed on every start, never trusted by time stamp\n"
               "  --once GLOB      matching files are fetched only when missing (settings players edit)\n"
               "  --self FILE      the launcher executable; players' launchers replace themselves with it\n"
               "  --jobs N         compress on N threads (default: one per processor)\n"
               "  --force          publish even if OUT_DIR/files.xml cannot be read (otherwise refused,\n"
               "                   since changed files could then look older than players' copies)\n"
               "  --no-wait        refuse at once while another publish runs into OUT_DIR (default: wait for it)\n"
               "A GLOB is matched against the path below GAME_DIR with \"/\" separators (\"*\" crosses\n"
               "folders); a GLOB without \"/\" also matches the file name alone.\n");
}

}  // namespace

int main(int argc, char** argv) {
  publish::Options options;
  std::vector<std::string> positional;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool takes_value = arg == "--critical" || arg == "--once" || arg == "--self" || arg == "--jobs";
    if (takes_value && i + 1 >= args.size()) {
      PrintUsage();
      return kExitUsage;
    }
    if (arg == "--critical") {
      options.criticalGlobs.push_back(args[++i]);
    } else if (arg == "--once") {
      options.onceGlobs.push_back(args[++i]);
    } else if (arg == "--self") {
      options.self = args[++i];
    } else if (arg == "--jobs") {
      try {
        int jobs = std::stoi(args[++i]);
        if (jobs < 1) throw std::invalid_argument("jobs");
        options.jobs = static_cast<unsigned>(jobs);
      } catch (const std::exception&) {
        PrintUsage();
        return kExitUsage;
      }
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--no-wait") {
      options.noWait = true;
    } else if (arg == "-h" || arg == "--help") {
      PrintUsage();
      return kExitOk;
    } else if (arg.starts_with("--")) {
      PrintUsage();
      return kExitUsage;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    PrintUsage();
    return kExitUsage;
  }
  options.gameDir = positional[0];
  options.outDir = positional[1];

  auto summary = publish::Publish(options, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!summary) {
    std::fprintf(stderr, "publish: %s\n", summary.error().Message().c_str());
    return kExitFailed;
  }
  std::printf("published %zu files: %zu compressed, %zu unchanged, %zu removed\n", summary->files,
              summary->compressed, summary->kept, summary->removed);
  return kExitOk;
}

