#include <windows.h>

#include <bit>

#include "platform/Thread.h"

namespace platform {

unsigned ProcessorCount() {
  // The processors of the process's affinity mask (a job object's or `start /affinity`
  // share), so that a pool never runs more threads than it has cores. The mask covers one
  // processor group; a process that the system spreads over several groups sees every
  // processor of the machine in hardware_concurrency instead.
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0 &&
      ::GetActiveProcessorGroupCount() == 1) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace platform
