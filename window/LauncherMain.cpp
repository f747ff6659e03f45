#include "window/LauncherMain.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#ifdef _WIN32
#include <QWinEventNotifier>
#else
#include <QSocketNotifier>
#endif

#include "window/actions/Misc.h"
#include "platform/Desktop.h"
#include "platform/Paths.h"
#include "platform/StopSignals.h"
#include "window/Compositor.h"
#include "window/LanguageChoice.h"
#include "window/SingleInstance.h"
#include "window/Settings.h"
#include "window/actions/GameStart.h"
#ifdef _WIN32
#include "window/actions/WindowsTaskbar.h"
#else
#include "window/actions/LauncherEntryTaskbar.h"
#endif
#include "window/actions/OpenAddress.h"

namespace window {

LauncherHost ExecutableHost() {
  LauncherHost host;
  host.resources = &platform::ModuleResources();
  host.launcherFolder = platform::LauncherFolder();
  host.executablePath = platform::ExecutablePath();
  host.openUrl = OpenWithDesktop;
  host.desktopBlends = DesktopBlendsTranslucentWindows();
#ifdef _WIN32
  host.preferredLanguages = WindowsPreferredLanguages();
#else
  host.preferredLanguages = PreferredLanguages(LocaleVariablesFromEnvironment());
#endif
  // The window names the application (QGuiApplication::desktopFileName, its app id) before
  // its layers ask for the shortcut and the taskbar: the entry bears that id.
  host.createDesktopIcon = [](const std::string& target, const std::string& shortcutName,
                              const std::string& workingFolder, const std::string& description,
                              const std::string& iconPng) {
    CreateDesktopIcon(target, shortcutName, QGuiApplication::desktopFileName().toStdString(), workingFolder,
                      description, iconPng);
  };
  host.startGame = StartGame;
#ifdef _WIN32
  // The progress shows on the launcher window's own taskbar button, with or without a
  // shortcut. The layers ask for it while the window is being built: it is the one
  // top-level launcher window there is.
  host.createTaskbar = [](const std::string&) -> std::unique_ptr<platform::ITaskbarList3> {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* window = dynamic_cast<TLauncherWindow*>(widget)) return TWindowsTaskbar::Create(window);
    }
    return nullptr;
  };
#else
  host.createTaskbar = [](const std::string& shortcutName) -> std::unique_ptr<platform::ITaskbarList3> {
    // Docks show the progress on the entry of that id, which exists only with a shortcut.
    if (!IsUsableShortcutName(shortcutName)) return nullptr;
    return TLauncherEntryTaskbar::Create(
        QString::fromStdString(DesktopEntryId(QGuiApplication::desktopFileName().toStdString())));
  };
#endif
  return host;
}

namespace {

#ifdef _WIN32
// The stop request's event (a console's Ctrl+C or its closing, log-off, shut-down).
using StopNotifier = QWinEventNotifier;
std::unique_ptr<StopNotifier> WatchStopSignals(platform::StopSignals& pending) {
  return std::make_unique<QWinEventNotifier>(pending.Fd());
}
#else
// The stop signals' pipe, readable while a signal is pending.
using StopNotifier = QSocketNotifier;
std::unique_ptr<StopNotifier> WatchStopSignals(platform::StopSignals& pending) {
  return std::make_unique<QSocketNotifier>(pending.Fd(), QSocketNotifier::Read);
}
#endif

}  // namespace

int RunLauncher(const LauncherHost& host, const QString& activationToken) {
  // One launcher per installation folder: a second start shows the first one's window
  // and ends at once.
  SingleInstance::Claim claim = SingleInstance::ClaimFolder(host.launcherFolder, activationToken);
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
    std::unique_ptr<StopNotifier> signalNotifier;
    if (stopSignals) {
      platform::StopSignals& pending = **stopSignals;
      signalNotifier = WatchStopSignals(pending);
      QObject::connect(signalNotifier.get(), &StopNotifier::activated, &window, [&window, &pending] {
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
