// The taskbar button's progress, as the window offers it. A host without a taskbar
// leaves the run's pointer null and no call is made.
#pragma once

#include <cstdint>

namespace platform {

enum TbpFlag { TBPF_NOPROGRESS = 0, TBPF_INDETERMINATE = 1, TBPF_NORMAL = 2, TBPF_ERROR = 4, TBPF_PAUSED = 8 };

class ITaskbarList3 {
 public:
  virtual ~ITaskbarList3() = default;
  virtual void SetProgressValue(uint64_t completed, uint64_t total) = 0;
  virtual void SetProgressState(TbpFlag state) = 0;
};

}  // namespace platform
