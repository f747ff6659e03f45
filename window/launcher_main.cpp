// launcher: the Brindlemoor launcher. Keeps the game installed in its folder up to date
// and starts it. Reads no arguments and no environment: everything comes from the
// resources stamped into the executable.
#include <QApplication>

#include "platform/Desktop.h"
#include "platform/ProgramMark.h"
#include "window/LauncherMain.h"
#include "window/QtHost.h"

// Lets a launcher whose appended resources were cut off say so (stampwright --show too).
PLATFORM_RESOURCES_EXPECTED_MARK;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Brindlemoor");
  window::QtMainThread mainThread;
  platform::InstallMainThread(&mainThread);
  window::QtDesktop desktop;
  platform::InstallDesktop(&desktop);
  return window::RunLauncher(window::ExecutableHost());
}
