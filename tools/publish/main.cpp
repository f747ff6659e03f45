// publish: prepares a game folder for the update server.
//
//   publish GAME_DIR OUT_DIR [--critical GLOB]... [--once GLOB]... [--self FILE] [--jobs N] [--force]
//           [--no-wait] [--verify] [--sign KEYFILE [--channel NAME]] [--index-from BYTES]
//   publish --keygen DIR
//
// Writes OUT_DIR/files.xml and, for every file of GAME_DIR, its bzip2 form under OUT_DIR
// (the same relative path plus ".bz2"). Run it again after changing the game: only
// changed files are compressed again. Large files also get a chunk index beside their
// .bz2 (PATH.bz2.idx), which lets launchers fetch only the blocks they lack.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/ConsoleProgress.h"
#include "platform/Text.h"
#include "tools/publish/Publish.h"
#include "tools/publish/SigningKey.h"

namespace {

// A wrong command line ends with neither of these but with what platform::UsageError returns.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

constexpr char kProgram[] = "publish";
// Kept in step by hand with the option branches in main.
constexpr char kUsage[] =
    "usage: publish GAME_DIR OUT_DIR [--critical GLOB]... [--once GLOB]... [--self FILE] [--jobs N] [--force]\n"
    "               [--no-wait] [--verify] [--sign KEYFILE [--channel NAME]] [--index-from BYTES]\n"
    "       publish --keygen DIR\n"
    "  GAME_DIR         the game as players should have it\n"
    "  OUT_DIR          the server folder (beside download.php); files.xml and the .bz2 files go here\n"
    "  --critical GLOB  matching files are hashed on every start, never trusted by time stamp\n"
    "  --once GLOB      matching files are fetched only when missing (settings players edit)\n"
    "  --self FILE      the launcher executable; players' launchers replace themselves with it\n"
    "  --jobs N         compress on N threads (default: one per processor)\n"
    "  --force          publish even if OUT_DIR/files.xml cannot be read or, with --sign, is not\n"
    "                   signed with the key (otherwise refused, since changed files could then\n"
    "                   look older than players' copies), and start a new OUT_DIR/removed.xml\n"
    "                   if it is not the one files.xml names\n"
    "  --no-wait        refuse at once while another publish runs into OUT_DIR (default: wait for it)\n"
    "  --verify         decode every .bz2 that would be kept and compress it again unless it holds its\n"
    "                   file (otherwise only those changed since the last publish are decoded)\n"
    "  --sign KEYFILE   sign files.xml with this minisign secret key (files.xml.minisig); the\n"
    "                   previous files.xml must be signed with it (or give --force); with --self,\n"
    "                   the launcher must carry the matching public key (stampwright --public-key)\n"
    "  --channel NAME   the channel the signature names; launchers take only lists of their\n"
    "                   own channel (default: OUT_DIR's folder name)\n"
    "  --index-from BYTES  files of at least BYTES get their blocks cut by content and a chunk\n"
    "                   index PATH.bz2.idx, so launchers fetch only changed blocks (default 8388608)\n"
    "  --keygen DIR     make a key pair: DIR/publish.key (secret, mode 0600) and DIR/publish.pub\n"
    "  --version, --help\n"
    "A GLOB is matched against the path below GAME_DIR with \"/\" separators (\"*\" crosses\n"
    "folders); a GLOB without \"/\" also matches the file name alone.\n";

}  // namespace

// Reads the whole command line before acting, so a mistake in the last argument stops the run
// before anything is written. Then it either makes a key pair and ends, or publishes with the
// collected options and prints one summary line.
int main(int argc, char** argv) {
  publish::Options options;
  std::vector<std::string> positional;
  std::optional<std::string> keygen;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Comes before the parsing, so a request answered here is not held up by arguments that the loop
  // would refuse.
  if (auto answered = platform::AnswerVersionOrHelp(kProgram, args, kUsage)) return *answered;
  auto wrong = [](const std::string& problem) { return platform::UsageError(kProgram, problem, kUsage); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Every option whose branch below reads args[++i] must be named here, or it would read past
    // the end when it comes last. The value is taken as it stands, even when it starts with "-":
    // after "--self --force" the launcher file is "--force" and nothing is forced.
    bool takes_value =
        arg == "--critical" || arg == "--once" || arg == "--self" || arg == "--jobs" || arg == "--sign" || arg == "--keygen" ||
        arg == "--channel" || arg == "--index-from";
    if (takes_value && i + 1 >= args.size()) return wrong(arg + " needs a value");
    if (arg == "--critical") {
      // Globs add up over repeated options; for the options with a single value the last one wins,
      // so "--jobs 2 --jobs 4" gives 4.
      options.criticalGlobs.push_back(args[++i]);
    } else if (arg == "--once") {
      options.onceGlobs.push_back(args[++i]);
    } else if (arg == "--self") {
      options.self = args[++i];
    } else if (arg == "--jobs") {
      // Read as it always was: leading blanks and a sign allowed, the first non-digit ends it.
      const std::string& text = args[++i];
      // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
      // be taken for this call's.
      errno = 0;
      char* end = nullptr;
      const long jobs = std::strtol(text.c_str(), &end, 10);
      // "8x" gives 8 and " +4" gives 4; "x" fails because `end` has not moved, "0" and "-2"
      // because they are below 1. The upper bound keeps the cast to unsigned exact.
      if (end == text.c_str() || errno == ERANGE || jobs < 1 || jobs > INT_MAX) {
        return wrong("--jobs takes a whole number of at least 1, not \"" + text + "\"");
      }
      options.jobs = static_cast<unsigned>(jobs);
    } else if (arg == "--index-from") {
      const std::string& text = args[++i];
      errno = 0;
      char* end = nullptr;
      const unsigned long long from = std::strtoull(text.c_str(), &end, 10);
      // Stricter than --jobs: strtoull would accept a sign and turn "-1" into
      // 18446744073709551615, so the first character must be a digit. The number must also reach
      // the end of the text, which refuses "8M". 0 is accepted.
      if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE) {
        return wrong("--index-from takes a size in bytes, not \"" + text + "\"");
      }
      options.indexFrom = from;
    } else if (arg == "--sign") {
      options.signingKey = args[++i];
    } else if (arg == "--channel") {
      options.channel = args[++i];
    } else if (arg == "--keygen") {
      keygen = args[++i];
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--no-wait") {
      options.noWait = true;
    } else if (arg == "--verify") {
      options.verify = true;
    } else if (arg.starts_with("-")) {
      // Anything left that starts with "-" ends here, a lone "-" included; a folder with such a
      // name can be given as "./-name".
      return wrong("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (keygen) {
    // Exactly two arguments are allowed, the option and its folder. The count also catches options
    // that leave no positional argument, as in "--keygen keys --force".
    if (!positional.empty() || args.size() != 2) return wrong("--keygen DIR stands alone");
    auto made = publish::GenerateKeyPair(*keygen);
    if (!made) {
      std::fprintf(stderr, "publish: %s\n", made.error().Message().c_str());
      return kExitFailed;
    }
    std::printf("secret key: %s (keep it private; mode 0600)\npublic key: %s (key ID %s)\n",
                made->secretKey.c_str(), made->publicKey.c_str(), units::KeyIdText(made->key.id).c_str());
    return kExitOk;
  }
  if (positional.size() != 2) {
    // The second text is built only when there are three or more positional arguments, so
    // positional[2] exists.
    return wrong(positional.size() < 2 ? "GAME_DIR and OUT_DIR are needed"
                                       : "one GAME_DIR and one OUT_DIR, not also \"" + positional[2] + "\"");
  }
  // Checked after the loop, so that --channel may come before --sign. The channel is named by the
  // signature and would have no place without one.
  if (options.channel && !options.signingKey) return wrong("--channel needs --sign KEYFILE");
  options.gameDir = positional[0];
  options.outDir = positional[1];

  // On a terminal one live line shows how far the files have been read; the summary
  // line says it once at the end either way.
  platform::ConsoleOutput output;
  // The steady clock keeps the duration and the rate right when the system time is set during a
  // long run.
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  publish::Progress last;
  std::mutex last_mutex;
  // Holds references to locals of main, so it may be called only while Publish runs. The mutex
  // lets calls come from several threads.
  options.progress = [&](const publish::Progress& progress) {
    {
      std::lock_guard lock(last_mutex);
      // Stored even when no live line is shown, because the summary takes its byte count from
      // here. The lock ends with the inner block and is not held while the line is drawn.
      last = progress;
    }
    if (!output.live()) return;
    output.Progress(platform::FormatProgress(
        progress.bytesDone, progress.bytesTotal, seconds(),
        std::to_string(progress.filesDone) + "/" + std::to_string(progress.filesTotal) + " files"));
  };
  auto summary = publish::Publish(options, [&](const std::string& line) { output.Line(line); });
  // Ends the live output on success and failure alike, before an error goes to stderr.
  output.Finish();
  if (!summary) {
    std::fprintf(stderr, "publish: %s\n", summary.error().Message().c_str());
    return kExitFailed;
  }
  // Taken once, so that the duration and the rate in the summary agree.
  const double elapsed = seconds();
  // No rate is given for a zero duration, which would divide by zero. `last` is read without the
  // lock, which relies on no progress call coming after Publish has returned.
  const std::string rate =
      elapsed > 0 ? ", " + platform::Megabytes(static_cast<double>(last.bytesDone) / elapsed, 1) + " MB/s" : "";
  output.Line("published " + std::to_string(summary->files) + " files: " + std::to_string(summary->compressed) +
              " compressed, " + std::to_string(summary->kept) + " unchanged, " + std::to_string(summary->removed) +
              " removed; removed.xml names " + std::to_string(summary->recorded) + " (" +
              platform::FormatMegabytes(last.bytesDone) + " read in " + platform::FormatDuration(elapsed) + rate + ")");
  return kExitOk;
}

