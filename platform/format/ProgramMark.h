// A mark inside a program's own image saying "my resources are appended to me".
//
// The resource archive (Resources.h) lies after the image's data, where `strip` and
// similar tools cut it off without a word. The mark lives in an allocated section of its
// own, which those tools keep, so a program that lost its archive can be told apart from
// a file that never was a launcher. Linux programs are ELF images, Windows programs PE
// images, whose section names hold at most 8 characters; each system's programs carry
// the mark under their format's name, and the reader knows both, on either system.
#pragma once

#include <filesystem>

#include "platform/format/ProgramImage.h"

namespace platform {

// The section's name in each format.
inline constexpr char ResourcesExpectedElfSection[] = ".bmrsrc_expected";
inline constexpr char ResourcesExpectedPeSection[] = ".bmrsrc";

#ifdef _WIN32
#define PLATFORM_RESOURCES_EXPECTED_SECTION ".bmrsrc"
#else
#define PLATFORM_RESOURCES_EXPECTED_SECTION ".bmrsrc_expected"
#endif

// Defines the mark in the program that uses it (once, at namespace scope).
#define PLATFORM_RESOURCES_EXPECTED_MARK                                                   \
  [[gnu::used, gnu::section(PLATFORM_RESOURCES_EXPECTED_SECTION)]] constexpr char          \
      kResourcesExpected[] = "resources appended"

// True when the file is a 64-bit ELF or PE32+ program whose section table holds its
// format's mark. Unreadable files, other formats and damaged headers give false.
bool ExpectsAppendedResources(const std::filesystem::path& program);
// The same for headers already read.
bool ExpectsAppendedResources(const ProgramImage& image);

}  // namespace platform
