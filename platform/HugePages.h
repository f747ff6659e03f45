// Memory for a large array that is read at random: aligned to kHugePageBytes and, where
// the system offers them without privileges (Linux's transparent huge pages), on huge
// pages, so that its reads do not also miss the address translation cache. Windows gives
// large pages only to accounts with the "Lock pages in memory" right: there the memory is
// only aligned.
#pragma once

#include <cstddef>

namespace platform {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes`, a multiple of kHugePageBytes; nullptr when the memory cannot be had. Freed by
// FreeHugePages.
void* AllocateHugePages(size_t bytes);
// Nothing for nullptr.
void FreeHugePages(void* memory);

}  // namespace platform
