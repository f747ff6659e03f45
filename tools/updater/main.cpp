// updater: one update run without a window. Every status change, message box and error
// display becomes one line on stdout; boxes are answered at once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Units/DownloaderThread.h"
#include "Units/host/HeadlessHost.h"
#include "Units/host/HeadlessMainThread.h"
#include "Units/trust/Channel.h"
#include "Units/trust/Signature.h"
#include "Units/install/StateCache.h"
#include "Units/verify/DescriptorBudget.h"
#include "platform/CommandLine.h"
#include "platform/ConsoleProgress.h"
#include "platform/FileHandle.h"
#include "platform/Desktop.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/StopSignals.h"
#include "platform/Text.h"

namespace {

namespace fs = std::filesystem;
using platform::OneLine;

constexpr int kExitUpToDate = 0;
constexpr int kExitFailed = units::kFailedRunExitCode;

struct Options {
  std::string address;
  std::string dir;
  std::string gamePath;
  std::string publicKeyFile;
  std::string channel;       // empty: from the address
  uint64_t signedAfter = 0;  // the earliest signing time taken
  long listRetryMs = -1;     // -1: the engine's own
  bool fullCheck = false;
  long stallSeconds = 0;  // 0: the engine's own
  std::optional<std::vector<std::chrono::milliseconds>> retryPauses;  // none: the engine's own
};

constexpr char kProgram[] = "updater";
constexpr char kUsage[] =
    "usage: updater --address URL [--dir DIR] [--game-path PATH] [--public-key FILE] [--full-check]\n"
    "               [--stall-seconds N] [--retry-pauses MS,...] [--channel NAME]\n"
    "               [--signed-after SECONDS] [--list-retry-ms N]\n"
    "  --address URL     base address of the server folder (ends with \"/\")\n"
    "  --dir DIR         installation folder (default: this program's folder)\n"
    "  --game-path PATH  game executable relative to DIR; data.dat lives in its folder\n"
    "  --public-key FILE the publisher's minisign public key: only lists signed with it are used\n"
    "  --channel NAME    with a key: take only lists signed for this channel (default: the\n"
    "                    address's last folder name), as a launcher stamped with it does\n"
    "  --signed-after SECONDS  with a key: refuse lists signed before this Unix time\n"
    "  --list-retry-ms N a list that does not match its signature is fetched again, with\n"
    "                    its signature, after N milliseconds (0 to 60000, default 1000)\n"
    "  --full-check      hash every file instead of trusting data.dat\n"
    "  --stall-seconds N a transfer that receives nothing for N seconds fails (default 60)\n"
    "  --retry-pauses MS,... a large file's failed transfer is asked again after each of\n"
    "                    these pauses in milliseconds in turn (default 1000,2000,4000,8000)\n"
    "  --version, --help\n";

// "MS,MS,...": 1 to 16 pauses of 0 to 3,600,000 milliseconds each; nothing when the
// text is not such a list.
std::optional<std::vector<std::chrono::milliseconds>> ParsePauses(const std::string& text) {
  std::vector<std::chrono::milliseconds> pauses;
  size_t start = 0;
  for (;;) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, comma - start);
    const bool digits = !part.empty() && part.size() <= 7 && part.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || pauses.size() == 16) return std::nullopt;
    const long milliseconds = std::stol(part);
    if (milliseconds > 3'600'000) return std::nullopt;
    pauses.emplace_back(milliseconds);
    if (comma == text.size()) return pauses;
    start = comma + 1;
  }
}

// Fills `options`; what is wrong with the arguments otherwise, naming the argument.
std::optional<std::string> ParseArguments(const std::vector<std::string>& args, Options& options) {
  bool have_address = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) -> std::optional<std::string> {
      if (i + 1 >= args.size() || args[i + 1].empty()) return arg + " needs a value";
      out = args[++i];
      return std::nullopt;
    };
    std::optional<std::string> problem;
    if (arg == "--address") {
      problem = value(options.address);
      have_address = true;
    } else if (arg == "--dir") {
      problem = value(options.dir);
    } else if (arg == "--game-path") {
      problem = value(options.gamePath);
    } else if (arg == "--public-key") {
      problem = value(options.publicKeyFile);
    } else if (arg == "--channel") {
      problem = value(options.channel);
      if (!problem) {
        if (platform::Status named = units::CheckChannelName(options.channel); !named) {
          problem = "--channel: " + named.error().Message();
        }
      }
    } else if (arg == "--signed-after") {
      std::string text;
      problem = value(text);
      if (!problem) {
        std::optional<uint64_t> seconds = units::ParseUnixSeconds(text);
        if (!seconds) problem = "--signed-after needs a time in Unix seconds";
        options.signedAfter = seconds.value_or(0);
      }
    } else if (arg == "--list-retry-ms") {
      std::string text;
      problem = value(text);
      if (!problem) {
        char* end = nullptr;
        options.listRetryMs = std::strtol(text.c_str(), &end, 10);
        if (*end != '\0' || options.listRetryMs < 0 || options.listRetryMs > 60000) {
          problem = "--list-retry-ms needs a number of milliseconds from 0 to 60000";
        }
      }
    } else if (arg == "--full-check") {
      options.fullCheck = true;
    } else if (arg == "--stall-seconds") {
      std::string text;
      problem = value(text);
      if (!problem) {
        char* end = nullptr;
        options.stallSeconds = std::strtol(text.c_str(), &end, 10);
        if (*end != '\0' || options.stallSeconds < 1 || options.stallSeconds > 3600) {
          problem = "--stall-seconds needs a number of seconds from 1 to 3600";
        }
      }
    } else if (arg == "--retry-pauses") {
      std::string text;
      problem = value(text);
      if (!problem) {
        options.retryPauses = ParsePauses(text);
        if (!options.retryPauses) {
          problem = "--retry-pauses needs 1 to 16 pauses of 0 to 3600000 milliseconds, such as 1000,2000";
        }
      }
    } else {
      problem = (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + arg;
    }
    if (problem) return problem;
  }
  if (!have_address) return "--address URL is needed";
  if (!options.address.ends_with("/")) return "--address must end with \"/\": " + options.address;
  if ((!options.channel.empty() || options.signedAfter != 0) && options.publicKeyFile.empty()) {
    return "--channel and --signed-after need --public-key";
  }
  return std::nullopt;
}

// The live line while files arrive: the total bar counts bytes then. While files are
// checked (no download status) there is no line; the status lines say what happens.
class ProgressText {
 public:
  std::string operator()(units::HeadlessWindow& window) {
    if (window.downloadStatus.Caption().empty() || window.total_progress.Max() <= 0) {
      started_.reset();
      return {};
    }
    const auto now = std::chrono::steady_clock::now();
    if (!started_) started_ = now;
    const double seconds = std::chrono::duration<double>(now - *started_).count();
    return platform::FormatProgress(static_cast<uint64_t>(std::max<int64_t>(window.total_progress.Position(), 0)),
                                    static_cast<uint64_t>(window.total_progress.Max()), seconds);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// The run's result as the exit code: 0 when the installation is current.
int ExitCode(units::RunOutcome outcome) {
  switch (outcome) {
    case units::RunOutcome::UpToDate:
    case units::RunOutcome::Complete:
      return kExitUpToDate;
    default:
      return kExitFailed;
  }
}

// The window and desktop of a run without a window: every status change, box and error
// display becomes one line of output.
class LineHost {
 public:
  LineHost() {
    platform::InstallMainThread(&mainThread);
    desktop.onBox = [this](const units::RecordingDesktop::Box& box) {
      output.Line("box: " + OneLine(box.caption) + " | " + OneLine(box.text));
    };
    desktop.onError = [this](const std::string& message) { output.Line("error: " + OneLine(message)); };
    // Every box is also a line on standard error: there it must not land inside the
    // progress line.
    desktop.onErrorLine = [this](const std::string& line) { output.ErrorLine(line); };
    platform::InstallDesktop(&desktop);
    window.lblStatus.onCaption = [this, last = std::string()](const std::string& caption) mutable {
      // The engine clears the status between phases; an empty line tells nobody anything.
      if (caption == last || caption.empty()) return;
      last = caption;
      output.Line("status: " + OneLine(caption));
    };
    auto progress = [this](const std::string&) {
      std::string text = progress_text(window);
      if (!text.empty()) output.Progress(text);
    };
    window.downloadStatus.onCaption = progress;
    window.speedStatus.onCaption = progress;
  }

  platform::ConsoleOutput output;
  ProgressText progress_text;
  units::HeadlessMainThread mainThread;
  units::RecordingDesktop desktop;
  units::HeadlessWindow window;
};

// One run over the installation folder `dir`, to its end. A stop signal that arrives
// meanwhile ends the run early (its transfers aborted, its staged files removed, the
// lock released) and is kept in `stoppedBy`.
units::RunOutcome RunOnce(LineHost& host, const Options& options, const std::optional<units::PublicKey>& key,
                          const fs::path& dir, const fs::path& program, const platform::StopSignals* signals,
                          std::atomic<int>& stoppedBy) {
  platform::Result<units::Timestamp> read = units::ReadStoredTimestamp(units::StateCachePath(platform::PathToUtf8(dir), options.gamePath));
  if (!read) {
    host.output.Line("error: " + OneLine(read.error().Message()));
    return units::RunOutcome::Failed;
  }
  units::DownloadSettings settings = host.window.Settings(options.address, options.gamePath, options.fullCheck);
  settings.installDir = platform::PathToUtf8(dir);
  settings.programPath = platform::PathToUtf8(program);
  if (options.stallSeconds > 0) settings.limits.stallSeconds = options.stallSeconds;
  if (options.retryPauses) settings.limits.retryPauses = *options.retryPauses;
  settings.replaceSelfInPlace = true;
  settings.publicKey = key;
  settings.channel = options.channel;
  settings.signedAfter = options.signedAfter;
  if (options.listRetryMs >= 0) settings.listRetryPause = std::chrono::milliseconds(options.listRetryMs);
  // No taskbar here, and data.dat alone keeps the newest timestamp.
  units::RunHandOver handOver;
  handOver.storedTimestamp = *read;
  // Destroyed before returning: that releases the installation's lock and every transfer.
  units::TDownloaderThread run(settings, std::move(handOver));
  // Ends before the run goes: no signal reaches a run that is gone.
  std::unique_ptr<platform::StopSignals::Watch> watch;
  if (signals != nullptr) {
    watch = signals->WatchOnThread([&](int signal) {
      int none = 0;
      stoppedBy.compare_exchange_strong(none, signal);
      run.Terminate();
      host.mainThread.Wake();
    });
  }
  run.Start();
  host.mainThread.PumpUntil([&] { return run.Finished(); });
  watch.reset();
  return run.Outcome();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ReserveDescriptorTable(units::kDescriptorsToReserve);
  std::vector<std::string> args = platform::Utf8Arguments(argc, argv);
  if (auto answered = platform::AnswerVersionOrHelp(kProgram, args, kUsage)) return *answered;
  Options options;
  if (auto problem = ParseArguments(args, options)) return platform::UsageError(kProgram, OneLine(*problem), kUsage);
  // Taken before a self-update can rename a new build over it.
  const fs::path program = platform::ExecutablePath();
  std::error_code ec;
  fs::path dir = fs::absolute(options.dir.empty() ? program.parent_path() : platform::PathFromUtf8(options.dir), ec);
  if (ec || !fs::is_directory(dir, ec)) {
    return platform::UsageError(kProgram, "--dir: cannot use folder " + OneLine(platform::PathToUtf8(dir)), kUsage);
  }

  std::optional<units::PublicKey> key;
  if (!options.publicKeyFile.empty()) {
    platform::Result<std::string> text = platform::ReadWholeFile(options.publicKeyFile, 64 * 1024);
    platform::Result<units::PublicKey> parsed =
        text ? units::ParsePublicKey(*text) : platform::Result<units::PublicKey>(text.error());
    if (!parsed) {
      std::fprintf(stderr, "updater: %s: %s\n", OneLine(options.publicKeyFile).c_str(),
                   OneLine(parsed.error().Message()).c_str());
      return platform::kExitUsage;
    }
    key = *parsed;
  }

  // SIGINT, SIGTERM and SIGHUP stop the run cleanly; the exit status then says which
  // signal ended it (128 + its number), as a shell reports a program the signal killed.
  platform::Result<std::unique_ptr<platform::StopSignals>> signals = platform::StopSignals::Install();
  std::atomic<int> stoppedBy{0};

  LineHost host;
  const units::RunOutcome outcome =
      RunOnce(host, options, key, dir, program, signals ? signals->get() : nullptr, stoppedBy);
  host.output.Finish();
  if (const int signal = stoppedBy.load(); signal != 0) {
    std::fprintf(stderr, "updater: stopped by SIG%s\n", platform::SignalName(signal));
    return platform::ExitCodeForSignal(signal);
  }
  if (outcome == units::RunOutcome::Replaced) {
    // The new build is in this program's place: it runs in this process, with the same
    // arguments, folder and standard streams, so its output and exit code are the run's.
    std::fflush(nullptr);
    const platform::Status started = platform::RunInstead(program, args);
    host.output.Line("error: " + OneLine("Cannot start \"" + platform::PathToUtf8(program) + "\". " +
                                         std::strerror(started.error().errnum)));
    return kExitFailed;
  }
  return ExitCode(outcome);
}
