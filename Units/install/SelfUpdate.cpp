#include "Units/install/SelfUpdate.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "Units/fetch/DecodePhase.h"
#include "Units/run/DownloadSettings.h"
#include "Units/run/Messages.h"
#include "Units/fetch/Fetch.h"
#include "Units/list/ListPath.h"
#include "Units/run/RunDisplay.h"
#include "Units/fetch/Transfer.h"
#include "platform/AtomicFile.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/Paths.h"

namespace units {
namespace {

constexpr const char* kScriptName = "update.sh";

// A relative name as a command: "./" keeps a plain name from being looked up in PATH.
std::string AsCommand(const std::string& name) { return ShellQuote(name.find('/') == 0 ? name : "./" + name); }

// Writes update.sh beside the program and starts it; it takes over once this process has
// ended.
platform::Status StartReplacementScript(const std::filesystem::path& program) {
  ReplacementScript script;
  script.launcherFolder = platform::PathToUtf8(program.parent_path()) + "/";
  script.processId = static_cast<long>(::getpid());
  script.runningName = platform::PathToUtf8(program);
  script.entryPath = platform::PathToUtf8(program);
  script.renameNew = true;
  script.arguments = platform::CommandLineArguments();

  const std::string scriptPath = script.launcherFolder + kScriptName;
  if (platform::Status written = platform::ReplaceFileAtomically(scriptPath, ReplacementScriptText(script), 0755);
      !written) {
    return platform::Error{"Cannot create file \"" + scriptPath + "\". " + written.error().Message()};
  }
  if (platform::Status started = platform::StartDetached("/bin/sh", {scriptPath}, script.launcherFolder); !started) {
    return platform::Error{"Cannot run \"" + scriptPath + "\". " + std::strerror(started.error().errnum)};
  }
  return {};
}

}  // namespace

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string ReplacementScriptText(const ReplacementScript& s) {
  std::string pid = std::to_string(s.processId);
  std::string text;
  text += "#!/bin/sh\n";
  text += "cd " + ShellQuote(s.launcherFolder) + " || exit 1\n";
  // Give the running launcher a moment to end by itself, then ask it to end and give it
  // a few seconds to do so; one that still runs is ended, and the new build never
  // starts beside it.
  std::string wait = "while kill -0 " + pid + " 2>/dev/null && [ \"$i\" -lt ";
  text += "i=0\n";
  text += wait + "10 ]; do sleep 0.1; i=$((i + 1)); done\n";
  text += "kill -0 " + pid + " 2>/dev/null && kill -TERM " + pid + " 2>/dev/null\n";
  text += "i=0\n";
  text += wait + "50 ]; do sleep 0.1; i=$((i + 1)); done\n";
  text += "kill -0 " + pid + " 2>/dev/null && kill -KILL " + pid + " 2>/dev/null\n";
  text += "while kill -0 " + pid + " 2>/dev/null; do sleep 0.1; done\n";
  text += "rm -f -- " + ShellQuote(s.runningName) + "\n";
  if (s.renameNew) text += "mv -f -- " + ShellQuote(s.entryPath + ".new") + " " + ShellQuote(s.entryPath) + "\n";
  text += "chmod +x -- " + ShellQuote(s.entryPath) + "\n";
  std::string start = AsCommand(s.entryPath);
  for (const std::string& argument : s.arguments) start += " " + ShellQuote(argument);
  text += start + " </dev/null >/dev/null 2>&1 &\n";
  text += "rm -f -- " + std::string(kScriptName) + "\n";
  return text;
}

bool SelfEntryIsThisProgram(const File& selfEntry, const std::string& installDir,
                            const std::filesystem::path& program) {
  const std::string path = SlashedPath(selfEntry.path);
  const size_t cut = path.find_last_of('/');
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  if (name.empty() || platform::CompareIgnoreCase(name, platform::PathToUtf8(program.filename())) != 0) return false;
  std::error_code ec;
  return std::filesystem::equivalent(InstallPath(installDir, folder), program.parent_path(), ec);
}

RunResult<SelfUpdateResult> UpdateSelf(const RunContext& run, Transfer& transfer, const File& selfEntry,
                                       const std::filesystem::path& program) {
  // A program that cannot read its own file keeps running rather than replace itself
  // blindly.
  const platform::Result<Md5Digest> running = FileMD5At(InstallPath("", platform::PathToUtf8(program)), platform::PathToUtf8(program));
  if (!running) {
    run.display.Notify(FileErrorNotice(running.error(), messages::kOwnFileUnreadable));
    return SelfUpdateResult::Current;
  }
  if (*running == selfEntry.hash) return SelfUpdateResult::Current;

  const std::string& path = selfEntry.path;
  run.display.ShowStatus(StatusTextId::Downloading, path);
  run.display.report.SetTotalPosition(0).SetTotalMax(selfEntry.size);
  run.display.Apply();

  const bool inPlace = run.settings.replaceSelfInPlace;
  DecodePhase phase({selfEntry}, run.installDir, run.display, selfEntry.size);
  phase.RedirectTarget(0, inPlace ? program : platform::PathFromUtf8(platform::PathToUtf8(program) + ".new"));
  phase.BeginReply();
  TransferResult result = transfer.Get(PerFileAddress(run.settings.address, selfEntry.path), phase);
  // A reply that ended before the program's stream did is no program either. The
  // failure box names the self entry, also when its stream had ended and something
  // after it broke the transfer.
  if (result.stopped) {
    phase.Abort();
    return RunError::Stopped();
  }
  const bool decoded = phase.EndReply(result.ok);
  if (phase.Fault()) return *phase.Fault();
  if (!result.ok || !decoded || phase.Cursor() != 1) {
    phase.Abort();
    return RunError::TransferFailed(&selfEntry, ReplyFailureReason(result, phase, decoded));
  }
  if (phase.DigestMismatchSeen()) return RunError::StatusOnly();
  if (!inPlace) {
    // Asked to stop while the new build arrived: the player closed the launcher, and
    // nothing may start again behind their back. The next start fetches it anew.
    if (run.worker.Terminated()) {
      std::error_code ignored;
      std::filesystem::remove(platform::PathFromUtf8(platform::PathToUtf8(program) + ".new"), ignored);
      return RunError::Stopped();
    }
    TRY(StartReplacementScript(program));
  }
  return SelfUpdateResult::Replaced;
}

}  // namespace units
