// launcher: the game's launcher. Keeps the game installed in its folder up to date
// and starts it. Reads no arguments and no environment: everything comes from the
// resources stamped into the executable.
#include <QApplication>
#include <QGuiApplication>

#include <optional>

#include <string>
#include <vector>

#include "Units/verify/DescriptorBudget.h"
#include "platform/CommandLine.h"
#include "platform/Desktop.h"
#include "platform/FileHandle.h"
#include "platform/format/ProgramMark.h"
#include "window/LauncherMain.h"
#include "window/QtHost.h"
#include "window/ScreenFit.h"
#include "window/SingleInstance.h"

#ifdef _WIN32
#include <QtPlugin>

// The static Qt's windows platform plugin, linked in: the launcher is one file.
Q_IMPORT_PLUGIN(QWindowsIntegrationPlugin)
#endif

// Lets a launcher whose appended resources were cut off say so (stampwright --show too).
PLATFORM_RESOURCES_EXPECTED_MARK;

namespace {

constexpr char kUsage[] =
    "usage: launcher\n"
    "Keeps the game in this program's folder up to date, then starts it with Start. Everything\n"
    "it needs is stamped into the program with stampwright; it reads no arguments.\n"
    "  --version, --help  answer without opening a window\n";

// A window larger than the screen's free area is shown smaller, at the scale that makes it
// fit: Qt takes its scale factor as the application starts, so a first application asks
// the screen, and the one that shows the window starts with the factor set. The
// environment that Qt's platform consumes (the X11 startup id) is put back for it.
//
// Not on Windows: there Qt draws a window at a scale factor below 1 unscaled, its pictures
// cut off at the shrunk window's edge and its shape apart from them (seen under Wine at
// 0.93 and 0.5; factors above 1 draw as they should). A window larger than the free area
// shows at its size from the area's top-left corner instead, and can be dragged.
#ifndef _WIN32
void FitWindowToScreen(int argc, char** argv) {
  const std::optional<window::WindowMeasure> measure = window::MeasureWindow(platform::ModuleResources());
  if (!measure) return;
  const QByteArray startupId = qgetenv("DESKTOP_STARTUP_ID");
  std::optional<double> factor;
  {
    // Qt takes the options it reads (-platform, ...) out of the arguments it is given:
    // the probe gets a copy, so that the application after it sees them too.
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    int count = argc;
    QGuiApplication probe(count, arguments.data());
    factor = window::ScaleFactorToFit(*measure);
  }
  if (!startupId.isEmpty()) qputenv("DESKTOP_STARTUP_ID", startupId);
  if (factor) qputenv("QT_SCALE_FACTOR", QByteArray::number(*factor, 'f', 4));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // The static Qt's link drops every section that nothing refers to (--gc-sections), and
  // the mark with it: one read of it keeps the mark in the program.
  static_cast<void>(*static_cast<const volatile char*>(kResourcesExpected));
  platform::ReserveDescriptorTable(units::kDescriptorsToReserve);
  // Answered before Qt starts, so that they work without a display.
  if (auto answered = platform::AnswerVersionOrHelp("launcher", std::vector<std::string>(argv + 1, argv + argc), kUsage)) {
    return *answered;
  }
  // Qt's X11 platform takes the startup id out of the environment as it starts.
  const QString token = window::ActivationTokenFromEnvironment();
  const bool scaleSet = qEnvironmentVariableIsSet("QT_SCALE_FACTOR");
  const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
#ifndef _WIN32
  FitWindowToScreen(argc, argv);
#endif
  QApplication app(argc, argv);
  // Qt has read its scale factor: the game that Start runs gets the player's own.
  if (scaleSet) {
    qputenv("QT_SCALE_FACTOR", scale);
  } else {
    qunsetenv("QT_SCALE_FACTOR");
  }
  window::QtMainThread mainThread;
  platform::InstallMainThread(&mainThread);
  window::QtDesktop desktop;
  platform::InstallDesktop(&desktop);
  return window::RunLauncher(window::ExecutableHost(), token);
}
