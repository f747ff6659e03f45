#include "platform/Desktop.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {
Desktop* installed_desktop = nullptr;
}

void InstallDesktop(Desktop* desktop) { installed_desktop = desktop; }

Desktop& GetDesktop() {
  assert(installed_desktop != nullptr && "no desktop installed");
  return *installed_desktop;
}

void ExitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace platform
