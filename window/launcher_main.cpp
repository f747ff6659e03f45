// launcher: the game's launcher. Keeps the game installed in its folder up to date
// and starts it. Reads no arguments and no environment: everything comes from the
// resources stamped into the executable.
#include <QApplication>

#include <string>
#include <vector>

#include "Units/verify/DescriptorBudget.h"
#include "platform/CommandLine.h"
#include "platform/Desktop.h"
#include "platform/FileHandle.h"
#include "platform/format/ProgramMark.h"
#include "window/LauncherMain.h"
#include "window/QtHost.h"

// Lets a launcher whose appended resources were cut off say so (stampwright --show too).
PLATFORM_RESOURCES_EXPECTED_MARK;

namespace {

constexpr char kUsage[] =
    "usage: launcher\n"
    "Keeps the game in this program's folder up to date, then starts it with Start. Everything\n"
    "it needs is stamped into the program with stampwright; it reads no arguments.\n"
    "  --version, --help  answer without opening a window\n";

}  // namespace

int main(int argc, char** argv) {
  platform::ReserveDescriptorTable(units::kDescriptorsToReserve);
  // Answered before Qt starts, so that they work without a display.
  if (auto answered = platform::AnswerVersionOrHelp("launcher", std::vector<std::string>(argv + 1, argv + argc), kUsage)) {
    return *answered;
  }
  QApplication app(argc, argv);
  window::QtMainThread mainThread;
  platform::InstallMainThread(&mainThread);
  window::QtDesktop desktop;
  platform::InstallDesktop(&desktop);
  return window::RunLauncher(window::ExecutableHost());
}
