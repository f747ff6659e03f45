#include "platform/HugePages.h"

#include <malloc.h>

namespace platform {

void* AllocateHugePages(size_t bytes) { return ::_aligned_malloc(bytes, kHugePageBytes); }

void FreeHugePages(void* memory) { ::_aligned_free(memory); }

}  // namespace platform
