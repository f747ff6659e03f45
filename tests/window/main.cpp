// Runs the window tests inside a Qt application on the offscreen platform, with the
// launcher's main-thread service and a desktop that records boxes.
#include <QApplication>
#include <QFont>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/MainThread.h"
#include "tests/window/WindowFixture.h"
#include "window/QtHost.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    namespace fs = std::filesystem;
    const fs::path runtime = fs::temp_directory_path() / ("window-tests-runtime-" + std::to_string(getuid()));
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    qputenv("XDG_RUNTIME_DIR", runtime.string().c_str());
  }
  QApplication app(argc, argv);
  QFont::insertSubstitution("Cambria", "Caladea");
  window::QtMainThread mainThread;
  platform::InstallMainThread(&mainThread);
  platform::InstallDesktop(&window_test::Recorder());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
