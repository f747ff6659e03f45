// window_probe: the launcher's program entry with a desktop that answers every box at
// once. Like every desktop it writes each box to stderr as "CAPTION: TEXT". The failure
// tests append the launcher's resources to a copy of it, spoil one, and read its boxes
// and exit code.
#include <QApplication>

#include "platform/Desktop.h"
#include "window/LauncherMain.h"
#include "window/QtHost.h"

namespace {

class AnsweringDesktop : public platform::Desktop {
 public:
  void CloseAction(int exitCode) override { platform::ExitProcess(exitCode); }
  void TerminateApplication() override { QCoreApplication::quit(); }

 protected:
  void ShowMessageBox(const std::string&, const std::string&, platform::MbIcon) override {}
  void ShowErrorDisplay(const std::string&) override {}
  std::string ErrorDisplayCaption() const override { return "exception"; }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  window::QtMainThread mainThread;
  platform::InstallMainThread(&mainThread);
  AnsweringDesktop desktop;
  platform::InstallDesktop(&desktop);
  window::LauncherHost host = window::ExecutableHost();
  host.openUrl = nullptr;
  return window::RunLauncher(host);
}
