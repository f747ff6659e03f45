#include "window/LauncherMain.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFont>
#include <QUrl>

#include "platform/Desktop.h"
#include "platform/Paths.h"

namespace window {

LauncherHost ExecutableHost() {
  LauncherHost host;
  host.resources = &platform::ModuleResources();
  host.launcherFolder = platform::LauncherFolder();
  host.executablePath = platform::ExecutablePath();
  host.openUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  return host;
}

int RunLauncher(const LauncherHost& host) {
  std::optional<std::vector<uint8_t>> stored = host.resources->Load(platform::ResourceType::Design, "TMAINFORM");
  if (!stored) {
    platform::MessageBox("The launcher carries no window design. Please build or stamp it again.", "Error",
                         platform::MbIcon::Error);
    return 1;
  }
  FormDesign design;
  try {
    design = ParseDesign(QByteArray(reinterpret_cast<const char*>(stored->data()), static_cast<qsizetype>(stored->size())));
  } catch (const EDesignError& error) {
    platform::MessageBox(error.what(), "Error", platform::MbIcon::Error);
    return 1;
  }
  // The design names the labels' font "Cambria"; the launcher embeds Caladea, a font
  // with the same metrics.
  QFont::insertSubstitution("Cambria", "Caladea");
  try {
    TLauncherWindow window(design, host);
    window.show();
    QApplication::exec();
  } catch (const std::exception& error) {
    platform::GetDesktop().ShowException(error.what());
  } catch (...) {
    platform::GetDesktop().ShowException("");
  }
  return 0;
}

}  // namespace window
