#include "platform/format/ProgramMark.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace platform {

namespace {

// Reads size bytes at offset into out; false when the file is shorter.
bool ReadAt(std::ifstream& in, uint64_t offset, void* out, size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<size_t>(in.gcount()) == size;
}

}  // namespace

bool ExpectsAppendedResources(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return false;
  Elf64_Ehdr header;
  if (!ReadAt(in, 0, &header, sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum) {
    return false;
  }
  // Section headers are few (tens); a bound keeps a damaged count from costing memory.
  if (header.e_shnum > 4096) return false;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(in, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size > (1u << 20)) return false;
  std::string table(names.sh_size, '\0');
  if (!ReadAt(in, names.sh_offset, table.data(), table.size())) return false;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= table.size()) continue;
    if (std::strcmp(table.c_str() + section.sh_name, ResourcesExpectedSection) == 0) return true;
  }
  return false;
}

}  // namespace platform
