// The executable's resources: an archive appended to the program file, in the manner of
// the resource section of a Windows module. Each resource has a type and either an
// integer identifier or a name (names compare without regard to letter case).
//
// Archive layout (integers little-endian), at the very end of the file:
//
//   data        the resources' bytes, back to back
//   directory   one record per resource: u16 type, u16 name length L, u32 identifier,
//               u64 offset, u64 size, then L bytes of UTF-8 name (L = 0: integer
//               identifier; otherwise the identifier field is 0)
//   trailer     32 bytes: magic "BMRSRC\r\n", u32 version (1), u32 record count,
//               u64 directory offset, u64 archive size (data + directory + trailer)
//
// Offsets count from the start of the archive, which lies at file size − archive size.
// A Windows program signed after it was stamped has its Authenticode certificate table
// after the archive, at the very end; the archive then ends where that table begins
// (ProgramImage.h says where the headers put it).
// Every record must lie inside the directory and every resource inside the data area;
// anything else makes the whole archive damaged, and a damaged or absent archive holds
// no resources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace platform {

enum class ResourceType : uint16_t {
  StringTable = 6,  // one text per string identifier, UTF-8
  RcData = 10,      // raw bytes
  Design = 0x7F01,  // a window's stored design
};

// "RCDATA", "STRING", "DESIGN", or the number for another type.
std::string ResourceTypeName(ResourceType type);

class ResourceName {
 public:
  // Implicit on purpose: an identifier or a text can stand wherever a name is asked for.
  ResourceName(uint16_t id) : id_(id) {}
  ResourceName(std::string name) : name_(std::move(name)) {}
  ResourceName(const char* name) : name_(name) {}

  bool IsInteger() const { return name_.empty(); }
  uint16_t Id() const { return id_; }
  const std::string& Name() const { return name_; }
  // Integer identifiers match equal integers; names match names without regard to case.
  bool Matches(const ResourceName& other) const;
  // "#64832" for an identifier, the name itself otherwise.
  std::string ToString() const;

 private:
  uint16_t id_ = 0;
  std::string name_;
};

struct Resource {
  ResourceType type;
  ResourceName name;
  std::vector<uint8_t> data;
};

inline constexpr size_t ResourceTrailerSize = 32;
inline constexpr size_t MaxResourceNameLength = 255;

class ResourceArchive {
 public:
  enum class State { Absent, Damaged, Valid };

  struct Entry {
    ResourceType type;
    ResourceName name;
    uint64_t offset;  // within the archive
    uint64_t size;
  };

  // An empty, absent archive.
  ResourceArchive();
  // Reads the trailer and directory of the file; keeps the file open so that later loads
  // read the same file even if it is replaced meanwhile. A file that cannot be opened
  // gives an absent archive.
  static ResourceArchive FromFile(const std::filesystem::path& path);
  // The same over a file already open, which the archive then owns; it reads with
  // pread(2), so a duplicated handle's offset stays where it was.
  static ResourceArchive FromHandle(FileHandle file);
  // The same over a copy of bytes (tests, fuzzing, tools).
  static ResourceArchive FromBytes(std::span<const uint8_t> bytes);

  State GetState() const { return state_; }
  // Why the archive is damaged; empty otherwise.
  const std::string& Problem() const { return problem_; }
  // Bytes before the archive; the whole file when the archive is absent or damaged.
  uint64_t ProgramSize() const { return program_size_; }
  const std::vector<Entry>& Entries() const { return entries_; }
  // Whether the file is a PE program with a certificate table (Authenticode signed).
  bool Signed() const;

  // The first resource of that type and name, or null.
  const Entry* Find(ResourceType type, const ResourceName& name) const;
  // The resource's bytes; nothing when it is missing or cannot be read.
  std::optional<std::vector<uint8_t>> Load(ResourceType type, const ResourceName& name) const;
  std::optional<std::vector<uint8_t>> Load(const Entry& entry) const;
  // Every resource with its bytes, in directory order; nothing when one cannot be read.
  std::optional<std::vector<Resource>> LoadAll() const;

  class Source;

 private:
  void Parse();

  std::shared_ptr<Source> source_;
  State state_ = State::Absent;
  std::string problem_;
  uint64_t program_size_ = 0;
  uint64_t archive_start_ = 0;
  std::vector<Entry> entries_;
};

// The running executable's own archive (/proc/self/exe), read once at first use.
const ResourceArchive& ModuleResources();

// Finds and loads a resource of the running executable: nothing when it is not found or
// cannot be loaded.
std::optional<std::vector<uint8_t>> LoadModuleResource(ResourceType type, const ResourceName& name);

// A string-table text of the running executable (UTF-8): nothing when the identifier is
// missing.
std::optional<std::string> LoadModuleString(uint16_t id);

// Replaces the first resource of the same type and name, or appends it.
void SetResource(std::vector<Resource>& resources, Resource resource);

// The bytes of an archive holding the resources in the given order.
std::vector<uint8_t> BuildResourceArchive(const std::vector<Resource>& resources);

// Replaces the archive of the program file at path with one holding resources: the file's
// program bytes followed by the new archive replace the file atomically (see
// AtomicFile.h), keeping its permission bits. The original stays untouched on any
// failure. A file whose archive is damaged is refused, and so is a signed Windows
// program (its signature covers the archive). A symbolic link is followed.
Status RewriteResources(const std::filesystem::path& path, const std::vector<Resource>& resources);

}  // namespace platform
