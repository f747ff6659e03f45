// The headers of a program file, read strictly: the section names of a 64-bit ELF or a
// PE32+ (64-bit Windows) image and, for PE, where its certificate table (an Authenticode
// signature) lies. Both readers work on every system, so that tools on Linux read
// Windows programs too.
//
// Every count, offset and size is checked against the file's size before it is used; a
// file that is neither format, or whose headers are damaged or contradict each other,
// gives nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Reads exactly out.size() bytes at offset into out; false when they are not all there.
using ReadExactly = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;

struct ByteRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t End() const { return offset + size; }
};

struct ProgramImage {
  enum class Format { Elf64, Pe32Plus };
  Format format = Format::Elf64;
  // In section-table order. PE names are at most 8 characters.
  std::vector<std::string> sectionNames;
  // PE only: the attribute certificate table that Authenticode signing appends; its
  // offset is a file offset, and it lies inside the file.
  std::optional<ByteRange> certificateTable;
};

// Reads the headers of a file of fileSize bytes through read.
std::optional<ProgramImage> ReadProgramImage(uint64_t fileSize, const ReadExactly& read);
// The same over bytes in memory (tests, fuzzing).
std::optional<ProgramImage> ReadProgramImage(std::span<const uint8_t> bytes);

}  // namespace platform
