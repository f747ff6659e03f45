#include "Units/install/SelfUpdate.h"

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

constexpr const char* kShellScriptName = "update.sh";
constexpr const char* kBatchName = "update.bat";

// A relative name as a command: "./" keeps a plain name from being looked up in PATH.
std::string AsCommand(const std::string& name) { return ShellQuote(name.find('/') == 0 ? name : "./" + name); }

std::filesystem::path NewBuildOf(const std::filesystem::path& program) {
  return platform::PathFromUtf8(platform::PathToUtf8(program) + ".new");
}

#ifdef _WIN32
// Writes update.bat beside the program and starts it; it takes over once this process
// has ended. Until then this process holds the new build open, which keeps the script
// from moving it over the program.
platform::Status StartReplacementScript(const std::filesystem::path& program) {
  ReplacementBatch batch;
  batch.launcherFolder = platform::PathToUtf8(program.parent_path());
  batch.systemFolder = platform::PathToUtf8(platform::SystemFolder());
  batch.processId = platform::CurrentProcessId();
  batch.program = platform::PathToUtf8(program);
  batch.arguments = platform::CommandLineArguments();
  const std::filesystem::path scriptPath = program.parent_path() / kBatchName;
  const std::string shown = platform::PathToUtf8(scriptPath);
  auto environment = ReplacementBatchEnvironment(batch);
  if (!environment) return platform::Error{"Cannot create file \"" + shown + "\". " + environment.error().Message()};
  if (platform::Status written =
          platform::ReplaceFileAtomically(shown, ReplacementBatchText(batch.processId), 0644);
      !written) {
    return platform::Error{"Cannot create file \"" + shown + "\". " + written.error().Message()};
  }
  platform::Result<platform::ExitHold> hold = platform::ExitHold::Open(NewBuildOf(program));
  platform::Status started =
      hold ? platform::StartBatchFile(program.parent_path(), kBatchName, *environment) : platform::Status(hold.error());
  if (!started) {
    std::error_code ignored;
    std::filesystem::remove(scriptPath, ignored);
    return platform::Error{"Cannot run \"" + shown + "\". " + started.error().Message()};
  }
  std::move(*hold).KeepUntilExit();
  return {};
}
#else
// Writes update.sh beside the program and starts it; it takes over once this process has
// ended.
platform::Status StartReplacementScript(const std::filesystem::path& program) {
  ReplacementScript script;
  script.launcherFolder = platform::PathToUtf8(program.parent_path()) + "/";
  script.processId = platform::CurrentProcessId();
  script.runningName = platform::PathToUtf8(program);
  script.entryPath = platform::PathToUtf8(program);
  script.renameNew = true;
  script.arguments = platform::CommandLineArguments();

  const std::string scriptPath = script.launcherFolder + kShellScriptName;
  if (platform::Status written = platform::ReplaceFileAtomically(scriptPath, ReplacementScriptText(script), 0755);
      !written) {
    return platform::Error{"Cannot create file \"" + scriptPath + "\". " + written.error().Message()};
  }
  if (platform::Status started = platform::StartDetached("/bin/sh", {scriptPath}, script.launcherFolder); !started) {
    return platform::Error{"Cannot run \"" + scriptPath + "\". " + std::strerror(started.error().errnum)};
  }
  return {};
}
#endif

// Lines of a batch file end in CR LF.
void AddBatchLine(std::string& text, const std::string& line) { text += line + "\r\n"; }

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
  text += "rm -f -- " + std::string(kShellScriptName) + "\n";
  return text;
}

namespace {

// Checks a text for the script: none of the characters that cmd cannot take in quotes.
platform::Status CheckBatchText(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '%' || byte < 0x20 || byte == 0x7F) {
      return platform::Error{"a name or argument holds a character that update.bat cannot quote (code " +
                             std::to_string(byte) + "): \"" + std::string(text) + "\""};
    }
  }
  return {};
}

// A folder as "start /D" takes it: no backslash before the closing quote, which a
// program's argument parsing would read as an escaped quote.
std::string WithoutTrailingBackslash(const std::string& folder) {
  return folder.ends_with('\\') ? folder + "." : folder;
}

}  // namespace

platform::Result<std::string> BatchQuote(std::string_view text) {
  TRY(CheckBatchText(text));
  std::string quoted = "\"";
  quoted += text;
  // The C runtime reads backslashes before a quote as escapes: doubled, they are
  // themselves.
  const size_t last = quoted.find_last_not_of('\\');
  quoted.append(quoted.size() - 1 - last, '\\');
  return quoted + "\"";
}

platform::Result<std::vector<std::pair<std::string, std::string>>> ReplacementBatchEnvironment(
    const ReplacementBatch& b) {
  for (const std::string* text : {&b.launcherFolder, &b.systemFolder, &b.program}) TRY(CheckBatchText(*text));
  std::string arguments;
  for (const std::string& argument : b.arguments) {
    if (!arguments.empty()) arguments += ' ';
    arguments += TRY(BatchQuote(argument));
  }
  const std::string folder = b.launcherFolder.ends_with('\\') ? b.launcherFolder : b.launcherFolder + "\\";
  return std::vector<std::pair<std::string, std::string>>{
      {"LAUNCHER_UPDATE_PROGRAM", b.program},
      {"LAUNCHER_UPDATE_NEW", b.program + ".new"},
      {"LAUNCHER_UPDATE_FOLDER", WithoutTrailingBackslash(b.launcherFolder)},
      {"LAUNCHER_UPDATE_SCRIPT", folder + kBatchName},
      {"LAUNCHER_UPDATE_SYSTEM", WithoutTrailingBackslash(b.systemFolder)},
      {"LAUNCHER_UPDATE_ARGUMENTS", arguments},
  };
}

std::string ReplacementBatchText(long processId) {
  const std::string pid = std::to_string(processId);
  std::string text;
  AddBatchLine(text, "@echo off");
  // Run by hand, without the names, it does nothing.
  AddBatchLine(text, "if not defined LAUNCHER_UPDATE_PROGRAM exit /b 1");
  AddBatchLine(text, "set tries=0");
  // The move succeeds only once the launcher has ended: until then it holds the new
  // build open without sharing its deletion. Whether it moved is read from the files
  // themselves, not from an exit status.
  AddBatchLine(text, ":replace");
  AddBatchLine(text, "move /y \"%LAUNCHER_UPDATE_NEW%\" \"%LAUNCHER_UPDATE_PROGRAM%\" > nul 2> nul");
  AddBatchLine(text, "if not exist \"%LAUNCHER_UPDATE_NEW%\" goto replaced");
  AddBatchLine(text, "set /a tries+=1");
  AddBatchLine(text, "if %tries% == 2 \"%LAUNCHER_UPDATE_SYSTEM%\\taskkill.exe\" /PID " + pid + " > nul 2> nul");
  AddBatchLine(text, "if %tries% == 8 \"%LAUNCHER_UPDATE_SYSTEM%\\taskkill.exe\" /F /PID " + pid + " > nul 2> nul");
  AddBatchLine(text, "if %tries% == 60 goto done");
  AddBatchLine(text, "\"%LAUNCHER_UPDATE_SYSTEM%\\PING.EXE\" -n 2 127.0.0.1 > nul");
  AddBatchLine(text, "goto replace");
  AddBatchLine(text, ":replaced");
  AddBatchLine(text, "start \"\" /D \"%LAUNCHER_UPDATE_FOLDER%\" \"%LAUNCHER_UPDATE_PROGRAM%\" %LAUNCHER_UPDATE_ARGUMENTS%");
  AddBatchLine(text, ":done");
  AddBatchLine(text, "del \"%LAUNCHER_UPDATE_SCRIPT%\"");
  return text;
}

bool SelfEntryIsThisProgram(const File& selfEntry, const std::string& installDir,
                            const std::filesystem::path& program) {
  const std::string path = SlashedPath(selfEntry.path);
  const size_t cut = path.find_last_of('/');
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  if (name.empty() || platform::CompareIgnoreCase(name, platform::PathToUtf8(program.filename())) != 0) return false;
  // The program's own name in the entry's folder is the program itself when that folder
  // is the program's. Files, not folders, are compared: the C++ library of MinGW cannot
  // open a folder to compare it.
  std::error_code ec;
  return std::filesystem::equivalent(InstallPath(installDir, folder) / program.filename(), program, ec);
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
  // Where a running program's file cannot be replaced, the new build arrives beside it
  // for the replacement in place too.
  const bool beside = !inPlace || !platform::kRunningProgramFileReplaceable;
  DecodePhase phase({selfEntry}, run.installDir, run.display, selfEntry.size);
  phase.RedirectTarget(0, beside ? NewBuildOf(program) : program);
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
      std::filesystem::remove(NewBuildOf(program), ignored);
      return RunError::Stopped();
    }
    TRY(StartReplacementScript(program));
  } else if (beside) {
    TRY(platform::ReplaceRunningProgram(program, NewBuildOf(program)));
  }
  return SelfUpdateResult::Replaced;
}

}  // namespace units
