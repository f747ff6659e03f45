#include "platform/HugePages.h"

#include <sys/mman.h>

#include <cstdlib>

namespace platform {

void* AllocateHugePages(size_t bytes) {
  void* memory = std::aligned_alloc(kHugePageBytes, bytes);
  if (memory != nullptr) ::madvise(memory, bytes, MADV_HUGEPAGE);  // a hint: without it reads are only slower
  return memory;
}

void FreeHugePages(void* memory) { std::free(memory); }

}  // namespace platform
