// What every stage of a run works with: the window's settings, the installation folder,
// the display, the transfer bounds and the worker whose stop request the stages honour.
#pragma once

#include <string>

#include "Units/run/TransferLimits.h"

namespace platform {
class TThread;
}

namespace units {

struct DownloadSettings;
class RunDisplay;

struct RunContext {
  const DownloadSettings& settings;
  std::string installDir;  // absolute, with a trailing '/'
  RunDisplay& display;
  TransferLimits limits;
  const platform::TThread& worker;
};

}  // namespace units
