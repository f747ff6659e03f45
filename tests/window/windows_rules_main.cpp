// Runs the window's rules that need no window (the layers' shapes, the languages, the
// remembered choice) on Windows, inside a Qt application on the minimal platform, linked
// in: pictures become regions through Qt's pixmaps, which need one.
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "minimal");
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
