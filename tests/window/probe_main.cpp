// window_probe: the launcher's program entry with a desktop that prints every box on
// stderr as "[caption] text" and answers it at once. The failure tests append the
// launcher's resources to a copy of it, spoil one, and read its boxes and exit code.
#include <QApplication>

#include <cstdio>

#include "platform/Desktop.h"
#include "window/LauncherMain.h"
#include "window/QtHost.h"

namespace {

class PrintingDesktop : public platform::Desktop {
 public:
  void MessageBox(const std::string& text, const std::string& caption, platform::MbIcon) override {
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
  }
  void ShowException(const std::string& message) override { MessageBox(message, "exception", platform::MbIcon::Error); }
  void CloseAction() override { platform::ExitProcess(0); }
  void TerminateApplication() override { QCoreApplication::quit(); }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  window::QtMainThread mainThread;
  platform::InstallMainThread(&mainThread);
  PrintingDesktop desktop;
  platform::InstallDesktop(&desktop);
  window::LauncherHost host = window::ExecutableHost();
  host.openUrl = nullptr;
  return window::RunLauncher(host);
}
