// Runs the window actions tests inside a Qt application on the offscreen platform, with a
// desktop that records message boxes.
#include <QApplication>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Support.h"

namespace actions_test {
RecordingDesktop& Recorder() {
  static RecordingDesktop desktop;
  return desktop;
}
}  // namespace actions_test

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    namespace fs = std::filesystem;
    const fs::path runtime = fs::temp_directory_path() / ("window-actions-runtime-" + std::to_string(getuid()));
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    qputenv("XDG_RUNTIME_DIR", runtime.string().c_str());
  }
  QApplication app(argc, argv);
  platform::InstallDesktop(&actions_test::Recorder());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
