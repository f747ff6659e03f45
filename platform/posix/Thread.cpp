#include <sched.h>

#include "platform/Thread.h"

namespace platform {

unsigned ProcessorCount() {
  // The processors this process may run on: a container's or a taskset's share, not every
  // processor of the machine, so that a pool never runs more threads than it has cores.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace platform
