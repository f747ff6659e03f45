#include "platform/format/Resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/AtomicFile.h"
#include "platform/Endian.h"
#include "platform/FileHandle.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/format/ProgramImage.h"

namespace platform {

constexpr char kMagic[8] = {'B', 'M', 'R', 'S', 'R', 'C', '\r', '\n'};
constexpr uint32_t kVersion = 1;
constexpr size_t kRecordHeaderSize = 24;

// Where the archive's bytes come from: every read names an exact range and fails rather
// than return fewer bytes.
class ResourceArchive::Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  virtual bool ReadAt(uint64_t offset, size_t length, uint8_t* out) const = 0;
};

namespace {

class FileSource : public ResourceArchive::Source {
 public:
  FileSource(FileHandle file, uint64_t size) : file_(std::move(file)), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, size_t length, uint8_t* out) const override {
    if (offset > size_ || length > size_ - offset) return false;
    size_t done = 0;
    while (done < length) {
      const Result<size_t> n = file_.ReadAt(out + done, length - done, offset + done);
      if (!n || *n == 0) return false;
      done += *n;
    }
    return true;
  }

 private:
  FileHandle file_;
  uint64_t size_;
};

// The size of the regular file behind `file`; nullopt for anything else (a folder, a
// pipe, a device) or when the system cannot say.
std::optional<uint64_t> RegularFileSize(const FileHandle& file) {
  if (!file.IsOpen()) return std::nullopt;
#ifdef _WIN32
  FILE_STANDARD_INFO info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info) || info.Directory) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(info.EndOfFile.QuadPart);
#else
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
#endif
}

class MemorySource : public ResourceArchive::Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, size_t length, uint8_t* out) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    // An empty read may come with null pointers on both sides (empty vectors), which
    // memcpy does not accept even for zero bytes.
    if (length > 0) std::memcpy(out, bytes_.data() + offset, length);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::string ResourceTypeName(ResourceType type) {
  switch (type) {
    case ResourceType::StringTable: return "STRING";
    case ResourceType::RcData: return "RCDATA";
    case ResourceType::Design: return "DESIGN";
  }
  return std::to_string(static_cast<unsigned>(type));
}

bool ResourceName::Matches(const ResourceName& other) const {
  if (IsInteger() != other.IsInteger()) return false;
  if (IsInteger()) return id_ == other.id_;
  return CompareIgnoreCase(std::string_view(name_), std::string_view(other.name_)) == 0;
}

std::string ResourceName::ToString() const {
  if (!IsInteger()) return name_;
  // Appended rather than written as "#" + text: GCC 12 at -O3 reports a false overlap
  // (-Wrestrict) in the inlined prepend.
  std::string text = "#";
  text += std::to_string(id_);
  return text;
}

ResourceArchive::ResourceArchive() = default;

ResourceArchive ResourceArchive::FromFile(const std::filesystem::path& path) {
  auto file = FileHandle::Open(PathToUtf8(path), O_RDONLY);
  if (!file) return ResourceArchive();
  return FromHandle(std::move(*file));
}

ResourceArchive ResourceArchive::FromHandle(FileHandle file) {
  ResourceArchive archive;
  const std::optional<uint64_t> size = RegularFileSize(file);
  if (!size) return archive;
  archive.source_ = std::make_shared<FileSource>(std::move(file), *size);
  archive.Parse();
  return archive;
}

ResourceArchive ResourceArchive::FromBytes(std::span<const uint8_t> bytes) {
  ResourceArchive archive;
  archive.source_ = std::make_shared<MemorySource>(bytes);
  archive.Parse();
  return archive;
}

namespace {

bool HasTrailerAt(const ResourceArchive::Source& source, uint64_t end, uint8_t (&trailer)[ResourceTrailerSize]) {
  return end >= ResourceTrailerSize && source.ReadAt(end - ResourceTrailerSize, ResourceTrailerSize, trailer) &&
         std::memcmp(trailer, kMagic, sizeof kMagic) == 0;
}

std::optional<ProgramImage> ImageOf(const ResourceArchive::Source& source) {
  return ReadProgramImage(source.Size(), [&source](uint64_t offset, std::span<uint8_t> out) {
    return source.ReadAt(offset, out.size(), out.data());
  });
}

// Where an archive before a signed program's certificate table ends: signing puts the
// table at the very end, on an eight-byte boundary, after up to seven zero bytes of
// padding; the archive's trailer then ends at the padding. Nothing when the file is no
// signed PE program or no trailer ends there.
std::optional<uint64_t> EndBeforeCertificates(const ResourceArchive::Source& source) {
  const std::optional<ProgramImage> image = ImageOf(source);
  if (!image || !image->certificateTable || image->certificateTable->End() != source.Size()) return std::nullopt;
  const uint64_t table = image->certificateTable->offset;
  constexpr uint64_t kMaxPadding = 7;
  uint8_t padding[kMaxPadding];
  const uint64_t available = std::min(table, kMaxPadding);
  if (!source.ReadAt(table - available, available, padding)) return std::nullopt;
  uint8_t trailer[ResourceTrailerSize];
  for (uint64_t pad = 0; pad <= available; ++pad) {
    if (pad > 0 && padding[available - pad] != 0) break;
    if (HasTrailerAt(source, table - pad, trailer)) return table - pad;
  }
  return std::nullopt;
}

}  // namespace

void ResourceArchive::Parse() {
  const uint64_t file_size = source_->Size();
  program_size_ = file_size;
  state_ = State::Absent;
  uint8_t trailer[ResourceTrailerSize];
  // The archive ends the file, or, in a Windows program signed after it was stamped,
  // the certificate table that signing appended follows it.
  uint64_t end = file_size;
  if (!HasTrailerAt(*source_, end, trailer)) {
    const std::optional<uint64_t> before = EndBeforeCertificates(*source_);
    if (!before) return;
    end = *before;
    if (!HasTrailerAt(*source_, end, trailer)) return;
  }
  auto damaged = [this](std::string why) {
    state_ = State::Damaged;
    problem_ = std::move(why);
    entries_.clear();
  };
  const uint32_t version = LoadLE32(trailer + 8);
  const uint32_t count = LoadLE32(trailer + 12);
  const uint64_t directory_offset = LoadLE64(trailer + 16);
  const uint64_t archive_size = LoadLE64(trailer + 24);
  if (version != kVersion) return damaged("unknown archive version " + std::to_string(version));
  if (archive_size < ResourceTrailerSize || archive_size > end) {
    return damaged("archive size out of range");
  }
  const uint64_t directory_end = archive_size - ResourceTrailerSize;
  if (directory_offset > directory_end) return damaged("directory offset out of range");
  const uint64_t directory_size = directory_end - directory_offset;
  if (count > directory_size / kRecordHeaderSize) return damaged("record count larger than the directory");

  archive_start_ = end - archive_size;
  std::vector<uint8_t> directory(static_cast<size_t>(directory_size));
  if (!source_->ReadAt(archive_start_ + directory_offset, directory.size(), directory.data())) {
    return damaged("directory cannot be read");
  }
  size_t pos = 0;
  entries_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (directory.size() - pos < kRecordHeaderSize) return damaged("directory record runs past its end");
    const uint8_t* r = directory.data() + pos;
    const auto type = static_cast<ResourceType>(LoadLE16(r));
    const uint16_t name_length = LoadLE16(r + 2);
    const uint32_t id = LoadLE32(r + 4);
    const uint64_t offset = LoadLE64(r + 8);
    const uint64_t size = LoadLE64(r + 16);
    pos += kRecordHeaderSize;
    if (name_length > MaxResourceNameLength || directory.size() - pos < name_length) {
      return damaged("resource name runs past the directory");
    }
    if (offset > directory_offset || size > directory_offset - offset) {
      return damaged("resource data outside the archive");
    }
    if (name_length == 0) {
      if (id > std::numeric_limits<uint16_t>::max()) return damaged("identifier out of range");
      entries_.push_back({type, ResourceName(static_cast<uint16_t>(id)), offset, size});
    } else {
      if (id != 0) return damaged("named resource with an identifier");
      std::string name(reinterpret_cast<const char*>(directory.data() + pos), name_length);
      if (name.find('\0') != std::string::npos) return damaged("resource name holds a zero byte");
      entries_.push_back({type, ResourceName(std::move(name)), offset, size});
    }
    pos += name_length;
  }
  if (pos != directory.size()) return damaged("directory longer than its records");
  program_size_ = archive_start_;
  state_ = State::Valid;
}

bool ResourceArchive::Signed() const {
  if (!source_) return false;
  const std::optional<ProgramImage> image = ImageOf(*source_);
  return image && image->certificateTable;
}

const ResourceArchive::Entry* ResourceArchive::Find(ResourceType type, const ResourceName& name) const {
  for (const Entry& e : entries_) {
    if (e.type == type && e.name.Matches(name)) return &e;
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> ResourceArchive::Load(ResourceType type, const ResourceName& name) const {
  const Entry* entry = Find(type, name);
  if (entry == nullptr) return std::nullopt;
  return Load(*entry);
}

std::optional<std::vector<uint8_t>> ResourceArchive::Load(const Entry& entry) const {
  if (state_ != State::Valid || entry.size > std::numeric_limits<size_t>::max()) return std::nullopt;
  // The size was checked against the archive when its directory was read: it is no
  // larger than the program file itself.
  std::vector<uint8_t> data(static_cast<size_t>(entry.size));
  if (!source_->ReadAt(archive_start_ + entry.offset, data.size(), data.data())) return std::nullopt;
  return data;
}

std::optional<std::vector<Resource>> ResourceArchive::LoadAll() const {
  std::vector<Resource> all;
  for (const Entry& e : entries_) {
    auto data = Load(e);
    if (!data) return std::nullopt;
    all.push_back({e.type, e.name, std::move(*data)});
  }
  return all;
}

const ResourceArchive& ModuleResources() {
#ifdef _WIN32
  static const ResourceArchive archive = ResourceArchive::FromFile(ExecutablePath());
#else
  // The running image itself, even when its file has been renamed or replaced since.
  static const ResourceArchive archive = ResourceArchive::FromFile("/proc/self/exe");
#endif
  return archive;
}

std::optional<std::vector<uint8_t>> LoadModuleResource(ResourceType type, const ResourceName& name) {
  return ModuleResources().Load(type, name);
}

std::optional<std::string> LoadModuleString(uint16_t id) {
  auto data = LoadModuleResource(ResourceType::StringTable, id);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

void SetResource(std::vector<Resource>& resources, Resource resource) {
  for (Resource& r : resources) {
    if (r.type == resource.type && r.name.Matches(resource.name)) {
      r = std::move(resource);
      return;
    }
  }
  resources.push_back(std::move(resource));
}

std::vector<uint8_t> BuildResourceArchive(const std::vector<Resource>& resources) {
  std::vector<uint8_t> out;
  std::vector<uint64_t> offsets;
  for (const Resource& r : resources) {
    offsets.push_back(out.size());
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  const uint64_t directory_offset = out.size();
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    const std::string& name = r.name.Name();
    AppendLE16(out, static_cast<uint16_t>(r.type));
    AppendLE16(out, static_cast<uint16_t>(std::min(name.size(), MaxResourceNameLength)));
    AppendLE32(out, r.name.IsInteger() ? r.name.Id() : 0);
    AppendLE64(out, offsets[i]);
    AppendLE64(out, r.data.size());
    out.insert(out.end(), name.begin(), name.begin() + static_cast<ptrdiff_t>(std::min(name.size(), MaxResourceNameLength)));
  }
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  AppendLE32(out, kVersion);
  AppendLE32(out, static_cast<uint32_t>(resources.size()));
  AppendLE64(out, directory_offset);
  AppendLE64(out, out.size() + 8);  // counts this last field too
  return out;
}

Status RewriteResources(const std::filesystem::path& given, const std::vector<Resource>& resources) {
  // A link is followed, so that the file it names is rewritten and the link stays.
  std::error_code ec;
  const std::filesystem::path path =
      std::filesystem::is_symlink(given, ec) ? std::filesystem::canonical(given, ec) : given;
  if (ec) return Error{"cannot follow " + given.string() + ": " + ec.message()};
  for (const Resource& r : resources) {
    if (r.name.Name().size() > MaxResourceNameLength) {
      return Error{"resource name longer than " + std::to_string(MaxResourceNameLength) + " bytes: " + r.name.Name()};
    }
  }
  std::string content;
  mode_t mode = 0755;  // Windows keeps no mode bits; the replacement takes none either.
  {
    FileHandle original = TRY(FileHandle::Open(PathToUtf8(path), O_RDONLY));
    if (!RegularFileSize(original)) return Error{"not a regular file: " + PathToUtf8(path)};
#ifndef _WIN32
    struct stat st {};
    if (::fstat(original.get(), &st) != 0) return ErrnoError("cannot read " + path.string());
    mode = st.st_mode & 07777;
#endif
    const ResourceArchive current = ResourceArchive::FromFile(path);
    if (current.GetState() == ResourceArchive::State::Damaged) {
      return Error{"the resources of " + PathToUtf8(path) + " are damaged (" + current.Problem() + ")"};
    }
    // An Authenticode signature covers the appended resources too: any change would
    // leave a signature that no longer matches, and the certificate table's place in
    // the headers would point into the new archive.
    if (current.Signed()) {
      return Error{PathToUtf8(path) + " is signed (Authenticode): stamp the unsigned program, then sign it"};
    }
    // The program bytes stay as they are; only the archive after them changes.
    auto read = original.ReadAll();
    if (!read) return Error{"cannot read " + PathToUtf8(path), read.error().errnum};
    if (read->size() < current.ProgramSize()) return Error{PathToUtf8(path) + " changed while it was read"};
    content = std::move(*read);
    content.resize(static_cast<size_t>(current.ProgramSize()));
  }
  // Both handles on the file are closed here: Windows (and Wine) renames over no file
  // that a handle of this process holds open.
  const std::vector<uint8_t> archive = BuildResourceArchive(resources);
  content.append(reinterpret_cast<const char*>(archive.data()), archive.size());
  return ReplaceFileAtomically(PathToUtf8(path), content, mode);
}

}  // namespace platform
