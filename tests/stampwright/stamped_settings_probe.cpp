// Prints the settings stamped into this program's own file, read the way the launcher
// reads them at start-up: the Windows launcher's stand-in in the tests that stamp a
// Windows program with stampwright and run it under Wine.
#include <cstdio>

#include "platform/format/ProgramMark.h"
#include "platform/format/Resources.h"
#include "window/Settings.h"

// stampwright stamps only programs that expect their resources.
PLATFORM_RESOURCES_EXPECTED_MARK;

int main() {
  const auto stored = platform::LoadModuleResource(platform::ResourceType::RcData, window::SettingsResourceId);
  if (!stored) {
    std::fputs("no settings\n", stderr);
    return 1;
  }
  const auto settings = window::Settings::Decode(*stored, 0.0);
  if (!settings) {
    std::fprintf(stderr, "damaged settings: %s\n", settings.error().Message().c_str());
    return 1;
  }
  std::fputs(window::DescribeSettings(*settings).c_str(), stdout);
  return 0;
}
