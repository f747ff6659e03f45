#include "window/LauncherMain.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QSocketNotifier>

#include "window/actions/Misc.h"
#include "platform/Desktop.h"
#include "platform/Paths.h"
#include "platform/StopSignals.h"
#include "window/Compositor.h"
#include "window/LanguageChoice.h"
#include "window/SingleInstance.h"
#include "window/Settings.h"
#include "window/actions/GameStart.h"
#include "window/actions/LauncherEntryTaskbar.h"
#include "window/actions/OpenAddress.h"

namespace window {

LauncherHost ExecutableHost() {
  LauncherHost host;
  host.resources = &platform::ModuleResources();
  host.launcherFolder = platform::LauncherFolder();
  host.executablePath = platform::ExecutablePath();
  host.openUrl = OpenWithDesktop;
  host.desktopBlends = DesktopBlendsTranslucentWindows();
  host.preferredLanguages = PreferredLanguages(LocaleVariablesFromEnvironment());
  host.createDesktopIcon = [](const std::string& target, const std::string& shortcutName,
                              const std::string& workingFolder, const std::string& description,
                              const std::string& iconPng) {
    CreateDesktopIcon(target, shortcutName, workingFolder, description, iconPng);
  };
  host.startGame = StartGame;
  host.createTaskbar = [](const std::string& shortcutName) -> std::unique_ptr<platform::ITaskbarList3> {
    const QString entry = QString::fromStdString(DesktopEntryId(shortcutName));
    // Docks match the window with the desktop entry through this name.
    if (!entry.isEmpty()) QGuiApplication::setDesktopFileName(entry);
    return TLauncherEntryTaskbar::Create(entry);
  };
  return host;
}

int RunLauncher(const LauncherHost& host) {
  // One launcher per installation folder: a second start shows the first one's window
  // and ends at once.
  SingleInstance::Claim claim = SingleInstance::ClaimFolder(host.launcherFolder, ActivationTokenFromEnvironment());
  if (claim.anotherRuns) return 0;
  // SIGTERM, SIGINT and SIGHUP end the launcher as closing its window does; the exit
  // status then names the signal (128 + its number).
  platform::Result<std::unique_ptr<platform::StopSignals>> stopSignals = platform::StopSignals::Install();

  // Without its archive the launcher has not even its texts: the box is plain English.
  if (host.resources->GetState() == platform::ResourceArchive::State::Absent) {
    platform::MessageBox(window::ResourcesCutOffText, "Error", platform::MbIcon::Error);
    return 1;
  }
  std::optional<std::vector<uint8_t>> stored = host.resources->Load(platform::ResourceType::Design, kDesignResourceName);
  if (!stored) {
    platform::MessageBox("The launcher carries no window design. Please build or stamp it again.", "Error",
                         platform::MbIcon::Error);
    return 1;
  }
  platform::Result<FormDesign> parsed =
      ParseDesign(QByteArray(reinterpret_cast<const char*>(stored->data()), static_cast<qsizetype>(stored->size())));
  platform::Status usable = parsed ? CheckLauncherControls(*parsed) : platform::Status(parsed.error());
  if (!usable) {
    platform::MessageBox(usable.error().Message(), "Error", platform::MbIcon::Error);
    return 1;
  }
  const FormDesign& design = *parsed;
  // The design names the labels' font "Cambria"; the launcher embeds Caladea, a font
  // with the same metrics.
  QFont::insertSubstitution("Cambria", "Caladea");
  try {
    TLauncherWindow window(design, host);
    if (const std::optional<StartupFailure>& failure = window.StartupFailed()) {
      platform::MessageBox(failure->boxText, failure->boxCaption, platform::MbIcon::Error);
      return 1;
    }
    if (claim.instance) claim.instance->SetActivationHandler([&window](const QString& token) { window.Activate(token); });
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (stopSignals) {
      platform::StopSignals& pending = **stopSignals;
      signalNotifier = std::make_unique<QSocketNotifier>(pending.Fd(), QSocketNotifier::Read);
      QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &window, [&window, &pending] {
        if (const int signal = pending.Take(); signal != 0) window.Stop(platform::ExitCodeForSignal(signal));
      });
    }
    window.show();
    // The run ends (or is stopped) before the window goes, and the lock with it. A failed
    // fetch ends the event loop from its run, which returns right after: its outcome
    // decides the exit code, unless a stop (a signal) chose one.
    const int code = QApplication::exec();
    if (TMainForm* foreground = window.MainFormFG(); foreground != nullptr && foreground->Run()) {
      foreground->Run()->WaitFor();
    }
    return code != 0 ? code : window.ExitCode();
  } catch (const std::exception& error) {
    platform::GetDesktop().ShowException(error.what());
  } catch (...) {
    platform::GetDesktop().ShowException("");
  }
  return 0;
}

}  // namespace window
