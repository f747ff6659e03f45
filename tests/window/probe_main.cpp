// window_probe: the launcher's program entry on the launcher's own desktop, whose boxes
// are answered at once instead of waiting for a player. Like every desktop it writes
// each box to stderr as "CAPTION: TEXT", and its close action and event loop end the
// process as the launcher's do. The failure tests append the launcher's resources to a
// copy of it, spoil one, and read its boxes and exit code.
#include <QApplication>

#include "platform/Desktop.h"
#include "window/LauncherMain.h"
#include "window/QtHost.h"
#include "window/SingleInstance.h"

namespace {

class AnsweringDesktop : public window::QtDesktop {
 protected:
  void ShowMessageBox(const std::string&, const std::string&, platform::MbIcon) override {}
  void ShowErrorDisplay(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const QString token = window::ActivationTokenFromEnvironment();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Brindlemoor");
  window::QtMainThread mainThread;
  platform::InstallMainThread(&mainThread);
  AnsweringDesktop desktop;
  platform::InstallDesktop(&desktop);
  window::LauncherHost host = window::ExecutableHost();
  host.openUrl = nullptr;
  return window::RunLauncher(host, token);
}
