// A small Windows program in the launcher's role for the self-update's tests under Wine.
//
//   self_update_probe launcher ADDRESS [ARGUMENT]...
//       one update run over its own folder, as the launcher makes it (the new build
//       decoded beside it, update.bat started); it ends once the run has. A run that
//       finds it current writes its arguments to ran.txt (through ran.tmp), one a line.
//   self_update_probe hold none|read FILE RELEASE
//       holds FILE open, sharing nothing or reading only, until RELEASE exists (at most
//       two minutes), as a running game holds its files.
//   self_update_probe keep FILE
//       holds FILE open as a launcher that started update.bat does (platform::ExitHold),
//       and runs until it is ended.
//   self_update_probe record ARGUMENT...
//       writes its arguments to ran.txt in its working folder, one a line; after
//       "--old PID" it adds whether that process still ran ("old: running" or
//       "old: gone").
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Units/DownloaderThread.h"
#include "Units/host/HeadlessHost.h"
#include "Units/host/HeadlessMainThread.h"
#include "platform/Desktop.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace {

// Writes lines to `file` through a temporary name, so that it never shows half written.
void WriteLines(const fs::path& file, const std::vector<std::string>& lines) {
  const fs::path temporary = file.parent_path() / "ran.tmp";
  {
    std::ofstream out(temporary, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
  }
  fs::rename(temporary, file);
}

bool ProcessRuns(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

int Record(const std::vector<std::string>& args) {
  std::vector<std::string> lines(args.begin(), args.end());
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--old") lines.push_back(ProcessRuns(std::stoul(args[i + 1])) ? "old: running" : "old: gone");
  }
  WriteLines(fs::current_path() / "ran.txt", lines);
  return 0;
}

int Hold(const std::string& sharing, const std::string& file, const std::string& release) {
  const DWORD share = sharing == "read" ? FILE_SHARE_READ : 0;
  HANDLE handle = ::CreateFileW(platform::PathFromUtf8(file).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 3;
  std::printf("holding\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!fs::exists(platform::PathFromUtf8(release)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::CloseHandle(handle);
  return 0;
}

int Keep(const std::string& file) {
  platform::Result<platform::ExitHold> hold = platform::ExitHold::Open(platform::PathFromUtf8(file));
  if (!hold) return 3;
  std::move(*hold).KeepUntilExit();
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

int Launcher(const std::string& address, const std::vector<std::string>& arguments) {
  const fs::path program = platform::ExecutablePath();
  units::HeadlessMainThread mainThread;
  platform::InstallMainThread(&mainThread);
  units::RecordingDesktop desktop;
  desktop.onBox = [](const units::RecordingDesktop::Box& box) {
    std::printf("box: %s | %s\n", box.caption.c_str(), box.text.c_str());
  };
  platform::InstallDesktop(&desktop);
  units::HeadlessWindow window;
  units::DownloadSettings settings = window.Settings(address, "game.exe", false);
  settings.installDir = platform::PathToUtf8(program.parent_path()) + "\\";
  settings.programPath = platform::PathToUtf8(program);
  units::TDownloaderThread run(settings, units::RunHandOver{});
  run.Start();
  mainThread.PumpUntil([&] { return run.Finished(); });
  std::printf("status: %s\n", window.lblStatus.Caption().c_str());
  const units::RunOutcome outcome = run.Outcome();
  if (outcome == units::RunOutcome::Complete || outcome == units::RunOutcome::UpToDate) {
    WriteLines(program.parent_path() / "ran.txt", arguments);
  }
  return outcome == units::RunOutcome::Failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::Utf8Arguments(argc, argv);
  if (args.empty()) return 2;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "record") return Record(rest);
  if (args[0] == "hold" && rest.size() == 3) return Hold(rest[0], rest[1], rest[2]);
  if (args[0] == "keep" && rest.size() == 1) return Keep(rest[0]);
  if (args[0] == "launcher" && !rest.empty()) {
    // The arguments the new build is started with: this one's own.
    platform::SetCommandLineArguments(args);
    return Launcher(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  return 2;
}
