#include "Units/SelfUpdate.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Units/DecodeSink.h"
#include "Units/DownloaderThread.h"
#include "Units/Fetch.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace units {
namespace {

constexpr const char* kScriptName = "update.sh";

std::string WithSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// A relative name as a command: "./" keeps a plain name from being looked up in PATH.
std::string AsCommand(const std::string& name) { return ShellQuote(name.find('/') == 0 ? name : "./" + name); }

int Fail(TDownloaderThread& run) {
  run.fileList = nullptr;
  return -1;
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
  // a few seconds to do so.
  std::string wait = "while kill -0 " + pid + " 2>/dev/null && [ \"$i\" -lt ";
  text += "i=0\n";
  text += wait + "10 ]; do sleep 0.1; i=$((i + 1)); done\n";
  text += "kill -0 " + pid + " 2>/dev/null && kill -TERM " + pid + " 2>/dev/null\n";
  text += "i=0\n";
  text += wait + "50 ]; do sleep 0.1; i=$((i + 1)); done\n";
  text += "rm -f -- " + ShellQuote(s.runningName) + "\n";
  if (s.renameNew) text += "mv -f -- " + ShellQuote(s.entryPath + ".new") + " " + ShellQuote(s.entryPath) + "\n";
  text += "chmod +x -- " + ShellQuote(s.entryPath) + "\n";
  std::string start = AsCommand(s.entryPath);
  for (const std::string& argument : s.arguments) start += " " + ShellQuote(argument);
  text += start + " </dev/null >/dev/null 2>&1 &\n";
  text += "rm -f -- " + std::string(kScriptName) + "\n";
  return text;
}

bool SelfEntryIsThisProgram(const File& selfEntry) {
  const std::string path = WithSlashes(ToUtf8(selfEntry.path));
  const size_t cut = path.find_last_of('/');
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::filesystem::path executable = platform::ExecutablePath();
  if (platform::CompareIgnoreCase(name, executable.filename().string()) != 0) return false;
  std::error_code ec;
  return std::filesystem::equivalent(platform::DiskPath(platform::LauncherFolder() + folder),
                                     executable.parent_path(), ec);
}

int UpdateLauncher(TDownloaderThread& run, const File& selfEntry) {
  // A launcher that cannot read its own file (the digest has shown its box) keeps
  // running rather than replace itself blindly.
  Md5Digest running{};
  if (!FileMD5(platform::Utf8ToUtf16(platform::ExecutablePath().string()), running) || running == selfEntry.hash) {
    return 0;
  }

  std::string path = ToUtf8(selfEntry.path);
  run.SetStatusTag(-4);
  run.report.SetStatusText(run.StatusText(4) + path).SetTotalPosition(0).SetTotalMax(selfEntry.size);
  run.Apply();

  std::vector<File> files{selfEntry, File()};
  run.fileList = &files;
  run.currentFile = 0;
  run.totalBytes = selfEntry.size;
  BeginDecodePhase(run);

  run.url = PerFileAddress(run.settings.address, selfEntry.path);
  CURL* handle = run.handle.get();
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, run.url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &run);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DecodeSink);
  run.lastTick = platform::QueryPerformanceCounter();
  CURLcode result = Perform(run, handle);
  // A reply that ended before the launcher's stream did is no launcher either.
  if (result != CURLE_OK || run.currentFile != 1) {
    AbandonPartialFile(run);
    // The failure box names the launcher's entry, also when its stream had ended and
    // something after it broke the transfer.
    run.currentFile = 0;
    run.ReportTransferFailure();
    return Fail(run);
  }

  const std::string runningName = platform::ExecutablePath().filename().string();
  const std::string fetched = path == runningName ? path + ".new" : path;
  Md5Digest digest{};
  bool matches = !DigestMismatchSeen(run) && platform::IsSafeListPath(fetched) &&
                 FileMD5(platform::Utf8ToUtf16(fetched), digest) && digest == selfEntry.hash;
  if (!matches) {
    run.SetStatusTag(3);
    run.report.SetStatusText(run.StatusText(3));
    run.Apply();
    return Fail(run);
  }

  run.handle.reset();

  ReplacementScript script;
  script.launcherFolder = platform::LauncherFolder();
  script.processId = static_cast<long>(::getpid());
  script.runningName = runningName;
  script.entryPath = platform::DiskPath(path).string();
  std::error_code ec;
  script.renameNew = std::filesystem::exists(script.launcherFolder + script.entryPath + ".new", ec);
  script.arguments = platform::CommandLineArguments();

  const std::string scriptPath = script.launcherFolder + kScriptName;
  {
    std::ofstream out(scriptPath, std::ios::binary | std::ios::trunc);
    out << ReplacementScriptText(script);
    out.close();
    if (!out) throw platform::Exception("Cannot create file \"" + scriptPath + "\". " + std::strerror(errno));
  }
  int error = platform::StartDetached("/bin/sh", {scriptPath}, script.launcherFolder);
  if (error != 0) throw platform::Exception("Cannot run \"" + scriptPath + "\". " + std::strerror(error));

  platform::GetDesktop().TerminateApplication();
  run.fileList = nullptr;
  return 1;
}

}  // namespace units
