// A mark inside a program's own ELF image saying "my resources are appended to me".
//
// The resource archive (Resources.h) lies after the ELF data, where `strip` and similar
// tools cut it off without a word. The mark lives in an allocated section of its own,
// which those tools keep, so a program that lost its archive can be told apart from a
// file that never was a launcher.
#pragma once

#include <filesystem>

namespace platform {

// The section's name. A program defines it with ResourcesExpectedMark.
inline constexpr char ResourcesExpectedSection[] = ".bmrsrc_expected";

// Defines the mark in the program that uses it (once, at namespace scope).
#define PLATFORM_RESOURCES_EXPECTED_MARK                                               \
  [[gnu::used, gnu::section(".bmrsrc_expected")]] constexpr char kResourcesExpected[] = \
      "resources appended"

// True when the file is a 64-bit ELF program with that section. Unreadable files,
// other formats and damaged headers give false.
bool ExpectsAppendedResources(const std::filesystem::path& program);

}  // namespace platform
