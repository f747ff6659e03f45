/*
 * Chooses a reader by the file's first bytes and collects section names from an ELF64 or PE32+
 * file, plus the certificate table's place for PE. ReadElf and ReadPe each start at a fixed header
 * and follow it to the tables, loading each piece through ReadRange. A failed check or read gives
 * nothing, so a caller never sees a partly filled ProgramImage. All bytes come through the read
 * callback, which lets files and memory share the same code.
 */
#include "platform/format/ProgramImage.h"

#include <cstring>

#include "platform/Endian.h"

namespace platform {
namespace {

// Whether [offset, offset + size) lies inside a file of fileSize bytes, without overflow.
bool Fits(uint64_t offset, uint64_t size, uint64_t fileSize) {
  // Comparing size with the room left avoids the sum offset + size, which could wrap. In a
  // 100-byte file, offset 40 leaves room for 60 bytes; an empty range at offset 100 still fits.
  return offset <= fileSize && size <= fileSize - offset;
}

// Reads size bytes at offset after checking that they lie inside the file.
std::optional<std::vector<uint8_t>> ReadRange(uint64_t offset, uint64_t size, uint64_t fileSize,
                                              const ReadExactly& read) {
  if (!Fits(offset, size, fileSize)) return std::nullopt;
  // By now size is no larger than the file, so a damaged header cannot ask for more memory than
  // the file is long.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!read(offset, bytes)) return std::nullopt;
  return bytes;
}

// ELF64, little-endian (x86-64, AArch64).
constexpr size_t kElfHeaderSize = 64;
constexpr size_t kElfSectionHeaderSize = 64;
// Section headers are few (tens); bounds keep a damaged count or size from costing memory.
constexpr uint16_t kMaxElfSections = 4096;
constexpr uint64_t kMaxElfNameTable = 1u << 20;

std::optional<ProgramImage> ReadElf(uint64_t fileSize, const ReadExactly& read) {
  const auto header = ReadRange(0, kElfHeaderSize, fileSize, read);
  if (!header) return std::nullopt;
  const uint8_t* h = header->data();
  // These are the section header table's offset, the size of one entry, the number of entries, and
  // the index of the section that holds the names.
  const uint64_t tableOffset = LoadLE64(h + 0x28);
  const uint16_t entrySize = LoadLE16(h + 0x3A);
  const uint16_t count = LoadLE16(h + 0x3C);
  const uint16_t namesIndex = LoadLE16(h + 0x3E);
  // The entry size must match because the table is walked in fixed 64-byte steps. namesIndex below
  // count keeps the names pointer inside the table.
  if (entrySize != kElfSectionHeaderSize || count == 0 || count > kMaxElfSections || namesIndex >= count) {
    return std::nullopt;
  }
  const auto table = ReadRange(tableOffset, uint64_t{count} * kElfSectionHeaderSize, fileSize, read);
  if (!table) return std::nullopt;
  const uint8_t* names = table->data() + size_t{namesIndex} * kElfSectionHeaderSize;
  const uint64_t namesSize = LoadLE64(names + 0x20);
  // The cap is tested before ReadRange because in a very large file the range check alone would
  // let a huge name table through.
  if (namesSize > kMaxElfNameTable) return std::nullopt;
  const auto text = ReadRange(LoadLE64(names + 0x18), namesSize, fileSize, read);
  if (!text) return std::nullopt;

  ProgramImage image;
  image.format = ProgramImage::Format::Elf64;
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t nameOffset = LoadLE32(table->data() + size_t{i} * kElfSectionHeaderSize);
    // The strict bound leaves memchr at least one byte to search. An empty name table therefore
    // fails at the first section.
    if (nameOffset >= text->size()) return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(text->data() + nameOffset);
    const void* end = std::memchr(start, '\0', text->size() - nameOffset);
    if (end == nullptr) return std::nullopt;  // a name that runs past its table
    image.sectionNames.emplace_back(start, static_cast<const char*>(end));
  }
  return image;
}

// PE32+: the DOS header's pointer to the "PE\0\0" signature, the COFF file header, the
// optional header with its data directories, and the section table.
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kCoffHeaderSize = 24;  // with the signature
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr size_t kOptionalFixedSize = 112;  // up to NumberOfRvaAndSizes
constexpr uint32_t kMaxDataDirectories = 16;
constexpr size_t kCertificateDirectory = 4;
constexpr size_t kSectionHeaderSize = 40;
// The Windows loader takes at most 96 sections.
constexpr uint16_t kMaxPeSections = 96;

std::optional<ProgramImage> ReadPe(uint64_t fileSize, const ReadExactly& read) {
  const auto dos = ReadRange(0, kDosHeaderSize, fileSize, read);
  if (!dos) return std::nullopt;
  // Held in 64 bits so that adding header sizes to a 32-bit offset cannot wrap.
  const uint64_t peOffset = LoadLE32(dos->data() + 0x3C);
  const auto coff = ReadRange(peOffset, kCoffHeaderSize, fileSize, read);
  if (!coff || std::memcmp(coff->data(), "PE\0\0", 4) != 0) return std::nullopt;
  const uint16_t sectionCount = LoadLE16(coff->data() + 6);
  const uint16_t optionalSize = LoadLE16(coff->data() + 20);
  const uint16_t characteristics = LoadLE16(coff->data() + 22);
  // Requiring 112 bytes of optional header keeps the loads at offsets 0 and 108 below inside what
  // was read.
  if ((characteristics & kExecutableImage) == 0 || sectionCount == 0 || sectionCount > kMaxPeSections ||
      optionalSize < kOptionalFixedSize) {
    return std::nullopt;
  }
  const uint64_t optionalOffset = peOffset + kCoffHeaderSize;
  const auto optional = ReadRange(optionalOffset, optionalSize, fileSize, read);
  if (!optional || LoadLE16(optional->data()) != kPe32PlusMagic) return std::nullopt;
  const uint32_t directories = LoadLE32(optional->data() + 108);
  // A directory entry takes 8 bytes, so 16 entries need an optional header of at least 112 + 128 =
  // 240 bytes.
  if (directories > kMaxDataDirectories || kOptionalFixedSize + size_t{directories} * 8 > optionalSize) {
    return std::nullopt;
  }
  // The section table follows the optional header's declared size, which may be larger than its
  // directories need.
  const uint64_t sectionTableOffset = optionalOffset + optionalSize;
  const uint64_t sectionTableSize = uint64_t{sectionCount} * kSectionHeaderSize;
  const auto sections = ReadRange(sectionTableOffset, sectionTableSize, fileSize, read);
  if (!sections) return std::nullopt;

  ProgramImage image;
  image.format = ProgramImage::Format::Pe32Plus;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint8_t* s = sections->data() + size_t{i} * kSectionHeaderSize;
    const uint32_t rawSize = LoadLE32(s + 16);
    const uint32_t rawOffset = LoadLE32(s + 20);
    // A section with no bytes in the file, such as uninitialised data, has a raw size of 0, and
    // its offset is then ignored.
    if (rawSize != 0 && !Fits(rawOffset, rawSize, fileSize)) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(s);
    // A name that fills all 8 bytes has no terminating NUL, so the length is capped there.
    image.sectionNames.emplace_back(name, strnlen(name, 8));
  }
  // An image may declare fewer than five directories; it then has no certificate entry, and
  // certificateTable stays empty. Otherwise the entry lies at 112 + 4 * 8 = 144 in the optional
  // header.
  if (directories > kCertificateDirectory) {
    const uint8_t* entry = optional->data() + kOptionalFixedSize + kCertificateDirectory * 8;
    const ByteRange table{LoadLE32(entry), LoadLE32(entry + 4)};
    if (table.size != 0) {
      // A file offset (not an address in memory), eight-byte aligned, after the headers.
      if (table.offset % 8 != 0 || table.offset < sectionTableOffset + sectionTableSize ||
          !Fits(table.offset, table.size, fileSize)) {
        return std::nullopt;
      }
      image.certificateTable = table;
    }
  }
  return image;
}

}  // namespace

std::optional<ProgramImage> ReadProgramImage(uint64_t fileSize, const ReadExactly& read) {
  uint8_t magic[4];
  if (!Fits(0, sizeof magic, fileSize) || !read(0, magic)) return std::nullopt;
  if (std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
    uint8_t ident[6];
    if (!Fits(0, sizeof ident, fileSize) || !read(0, ident)) return std::nullopt;
    constexpr uint8_t kClass64 = 2, kLittleEndian = 1;
    // Bytes 4 and 5 give the word size and byte order. They are checked first because ReadElf's
    // field offsets and little-endian loads hold for this kind of ELF only.
    if (ident[4] != kClass64 || ident[5] != kLittleEndian) return std::nullopt;
    return ReadElf(fileSize, read);
  }
  if (magic[0] == 'M' && magic[1] == 'Z') return ReadPe(fileSize, read);
  return std::nullopt;
}

std::optional<ProgramImage> ReadProgramImage(std::span<const uint8_t> bytes) {
  return ReadProgramImage(bytes.size(), [bytes](uint64_t offset, std::span<uint8_t> out) {
    if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + offset, out.size());
    return true;
  });
}

}  // namespace platform
