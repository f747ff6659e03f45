// A desktop for tests: records every message box and exception it is asked to show
// instead of showing it. Not thread-safe; install it with platform::InstallDesktop.
#pragma once

#include <string>
#include <vector>

#include "platform/Desktop.h"

namespace test_support {

class RecordingDesktop : public platform::Desktop {
 public:
  struct Box {
    std::string text;
    std::string caption;
    platform::MbIcon icon = platform::MbIcon::Error;
  };

  void CloseAction(int) override {}
  void TerminateApplication() override {}

  std::vector<Box> boxes;
  std::vector<std::string> exceptions;

 protected:
  void ShowMessageBox(const std::string& text, const std::string& caption, platform::MbIcon icon) override {
    boxes.push_back({text, caption, icon});
  }
  void ShowErrorDisplay(const std::string& message) override { exceptions.push_back(message); }
};

}  // namespace test_support
