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

  void MessageBox(const std::string& text, const std::string& caption, platform::MbIcon icon) override {
    boxes.push_back({text, caption, icon});
  }
  void ShowException(const std::string& message) override { exceptions.push_back(message); }
  void CloseAction() override {}
  void TerminateApplication() override {}

  std::vector<Box> boxes;
  std::vector<std::string> exceptions;
};

}  // namespace test_support
