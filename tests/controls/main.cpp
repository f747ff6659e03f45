// Runs the controls tests inside a Qt application on the offscreen platform (the minimal
// one on Windows), with a desktop that records message boxes.
#include <QApplication>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "Support.h"

namespace controls_test {
RecordingDesktop& Recorder() {
  static RecordingDesktop desktop;
  return desktop;
}
}  // namespace controls_test

int main(int argc, char** argv) {
#ifdef _WIN32
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "minimal");
#else
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt warns on stderr without a runtime folder; the death tests expect a silent child.
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    namespace fs = std::filesystem;
    const fs::path runtime = fs::temp_directory_path() / ("controls-tests-runtime-" + std::to_string(getuid()));
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    qputenv("XDG_RUNTIME_DIR", runtime.string().c_str());
  }
#endif
  QApplication app(argc, argv);
  platform::InstallDesktop(&controls_test::Recorder());
  testing::InitGoogleTest(&argc, argv);
  // The application runs threads of its own; death tests must start a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
