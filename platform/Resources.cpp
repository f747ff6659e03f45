/*
 * Reads and writes a resource archive appended to a program file: data blocks, then a directory of
 * records, then a trailer, which is found from the end of the file. FromFile and FromBytes wrap
 * their bytes in a Source and let Parse check the trailer and directory and fill the entries; Find
 * and Load work from those entries, and data is read when asked for. The module functions serve
 * the running executable's own archive. In the other direction, BuildResourceArchive lays out the
 * same format and RewriteResources puts it behind the program part of a file.
 */
#include "platform/Resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/FileHandle.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace platform {

constexpr char kMagic[8] = {'B', 'M', 'R', 'S', 'R', 'C', '\r', '\n'};
constexpr uint32_t kVersion = 1;
// The fixed part of a directory record: type (2 bytes), name length (2), identifier (4), data
// offset (8) and data size (8). The name's bytes follow it.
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
    // Written as a subtraction because offset + length could wrap round and pass the test.
    if (offset > size_ || length > size_ - offset) return false;
    size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(file_.get(), out + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero here means that the file has become shorter than size_, which was taken when it was
      // opened.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  FileHandle file_;
  uint64_t size_;
};

class MemorySource : public ResourceArchive::Source {
 public:
  // The bytes are copied, so the caller's span need not outlive the archive.
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, size_t length, uint8_t* out) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    std::memcpy(out, bytes_.data() + offset, length);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Numbers are stored low byte first and put together byte by byte, so neither the host's byte
// order nor alignment matters: 0x34 0x12 reads as 0x1234.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
// The upper half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

std::string ErrnoText(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " \"" + path.string() + "\": " + std::strerror(error);
}

// A short write is no failure: the loop goes on with the bytes that are left.
bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ResourceTypeName(ResourceType type) {
  switch (type) {
    case ResourceType::StringTable: return "STRING";
    case ResourceType::RcData: return "RCDATA";
    case ResourceType::Design: return "DESIGN";
  }
  // Parse takes the type field as it stands, so an archive may hold a type without an enumerator;
  // it is shown as its decimal number.
  return std::to_string(static_cast<unsigned>(type));
}

bool ResourceName::Matches(const ResourceName& other) const {
  // An identifier never equals a name, not even 5 and "5".
  if (IsInteger() != other.IsInteger()) return false;
  if (IsInteger()) return id_ == other.id_;
  return CompareIgnoreCase(std::string_view(name_), std::string_view(other.name_)) == 0;
}

std::string ResourceName::ToString() const { return IsInteger() ? "#" + std::to_string(id_) : name_; }

ResourceArchive::ResourceArchive() = default;

ResourceArchive ResourceArchive::FromFile(const std::filesystem::path& path) {
  ResourceArchive archive;
  // A failed open gives -1, which FileHandle holds as not open and does not close.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file.IsOpen() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return archive;
  archive.source_ = std::make_shared<FileSource>(std::move(file), static_cast<uint64_t>(st.st_size));
  archive.Parse();
  return archive;
}

ResourceArchive ResourceArchive::FromBytes(std::span<const uint8_t> bytes) {
  ResourceArchive archive;
  archive.source_ = std::make_shared<MemorySource>(bytes);
  archive.Parse();
  return archive;
}

// Without the magic at the end of the file the state is Absent and the whole file counts as
// program. With the magic, the first inconsistency makes it Damaged and drops the entries read so
// far.
void ResourceArchive::Parse() {
  const uint64_t file_size = source_->Size();
  program_size_ = file_size;
  state_ = State::Absent;
  uint8_t trailer[ResourceTrailerSize];
  // The size test must come first: in a shorter file the offset of the trailer would wrap below
  // zero.
  if (file_size < ResourceTrailerSize ||
      !source_->ReadAt(file_size - ResourceTrailerSize, ResourceTrailerSize, trailer) ||
      std::memcmp(trailer, kMagic, sizeof kMagic) != 0) {
    return;
  }
  auto damaged = [this](std::string why) {
    state_ = State::Damaged;
    problem_ = std::move(why);
    entries_.clear();
  };
  const uint32_t version = Get32(trailer + 8);
  const uint32_t count = Get32(trailer + 12);
  const uint64_t directory_offset = Get64(trailer + 16);
  const uint64_t archive_size = Get64(trailer + 24);
  if (version != kVersion) return damaged("unknown archive version " + std::to_string(version));
  // Both bounds keep the later subtractions from wrapping. For a file of 1000 bytes with an
  // archive of 200, a trailer of 32 and a directory offset of 100, the directory ends at 168, is
  // 68 bytes long, and the archive starts at 800.
  if (archive_size < ResourceTrailerSize || archive_size > file_size) {
    return damaged("archive size out of range");
  }
  const uint64_t directory_end = archive_size - ResourceTrailerSize;
  if (directory_offset > directory_end) return damaged("directory offset out of range");
  const uint64_t directory_size = directory_end - directory_offset;
  // Bounds count before memory is reserved for it. A record takes at least 24 bytes, so a
  // directory of 68 can hold no more than 2.
  if (count > directory_size / kRecordHeaderSize) return damaged("record count larger than the directory");

  // Offsets in the archive count from its own start, so they do not depend on the program's
  // length.
  archive_start_ = file_size - archive_size;
  std::vector<uint8_t> directory(static_cast<size_t>(directory_size));
  if (!source_->ReadAt(archive_start_ + directory_offset, directory.size(), directory.data())) {
    return damaged("directory cannot be read");
  }
  size_t pos = 0;
  entries_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // pos never passes the directory's size, so this difference cannot wrap.
    if (directory.size() - pos < kRecordHeaderSize) return damaged("directory record runs past its end");
    const uint8_t* r = directory.data() + pos;
    const auto type = static_cast<ResourceType>(Get16(r));
    const uint16_t name_length = Get16(r + 2);
    const uint32_t id = Get32(r + 4);
    const uint64_t offset = Get64(r + 8);
    const uint64_t size = Get64(r + 16);
    pos += kRecordHeaderSize;
    if (name_length > MaxResourceNameLength || directory.size() - pos < name_length) {
      return damaged("resource name runs past the directory");
    }
    // Data must lie wholly before the directory. With the directory at 100, an offset of 90 allows
    // a size of 10 but not 11.
    if (offset > directory_offset || size > directory_offset - offset) {
      return damaged("resource data outside the archive");
    }
    // A name length of zero marks a resource known by its identifier, which is 16 bits wide
    // although its field has 32.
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
  // Records must fill the directory exactly. Only after this last check does the program part
  // shrink to what precedes the archive.
  if (pos != directory.size()) return damaged("directory longer than its records");
  program_size_ = archive_start_;
  state_ = State::Valid;
}

// The first match wins when a directory lists a resource twice. The pointer leads into entries_
// and is good only as long as they are.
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
  std::vector<uint8_t> data;
  // The size comes from the file, so a resource too large for memory is reported like one that
  // cannot be read.
  try {
    data.resize(static_cast<size_t>(entry.size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!source_->ReadAt(archive_start_ + entry.offset, data.size(), data.data())) return std::nullopt;
  return data;
}

// One unreadable resource fails the whole call. An absent or damaged archive has no entries and
// gives an empty list, not nullopt.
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
  // Opened at the first call and kept open until exit, so a file renamed over the executable later
  // does not change what is read here.
  static const ResourceArchive archive = ResourceArchive::FromFile("/proc/self/exe");
  return archive;
}

std::optional<std::vector<uint8_t>> LoadModuleResource(ResourceType type, const ResourceName& name) {
  return ModuleResources().Load(type, name);
}

std::optional<std::string> LoadModuleString(uint16_t id) {
  auto data = LoadModuleResource(ResourceType::StringTable, id);
  if (!data) return std::nullopt;
  // The bytes are taken as they are, with the length from the directory and no terminator; an
  // empty resource gives an empty string, a missing one nullopt.
  return std::string(data->begin(), data->end());
}

// A replaced resource keeps its place in the list; a new one goes to the end.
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
    // Each block's offset is noted as it is appended, since the records that need it are written
    // after all the data.
    offsets.push_back(out.size());
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  const uint64_t directory_offset = out.size();
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    const std::string& name = r.name.Name();
    Put16(out, static_cast<uint16_t>(r.type));
    // The length field and the name bytes below must be cut alike, or the next record would be
    // read from the wrong place. RewriteResources refuses longer names beforehand.
    Put16(out, static_cast<uint16_t>(std::min(name.size(), MaxResourceNameLength)));
    Put32(out, r.name.IsInteger() ? r.name.Id() : 0);
    Put64(out, offsets[i]);
    Put64(out, r.data.size());
    out.insert(out.end(), name.begin(), name.begin() + static_cast<ptrdiff_t>(std::min(name.size(), MaxResourceNameLength)));
  }
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  Put32(out, kVersion);
  Put32(out, static_cast<uint32_t>(resources.size()));
  Put64(out, directory_offset);
  // One resource of 5 bytes with an identifier makes 5 + 24 + 24 = 53 bytes up to here, and 61
  // with this field. An empty list still gets a trailer.
  Put64(out, out.size() + 8);  // counts this last field too
  return out;
}

// Returns an empty string on success, otherwise the message. The new file is built beside the old
// one and renamed over it, so the original stays as it was until the last step.
std::string RewriteResources(const std::filesystem::path& given, const std::vector<Resource>& resources) {
  // A link is followed, so that the file it names is rewritten and the link stays.
  std::error_code ec;
  const std::filesystem::path path =
      std::filesystem::is_symlink(given, ec) ? std::filesystem::canonical(given, ec) : given;
  if (ec) return "cannot follow \"" + given.string() + "\": " + ec.message();
  for (const Resource& r : resources) {
    if (r.name.Name().size() > MaxResourceNameLength) {
      return "resource name longer than " + std::to_string(MaxResourceNameLength) + " bytes: " + r.name.Name();
    }
  }
  FileHandle original(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!original.IsOpen()) return ErrnoText("cannot open", path, errno);
  struct stat st {};
  if (::fstat(original.get(), &st) != 0) return ErrnoText("cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file: \"" + path.string() + "\"";

  ResourceArchive current = ResourceArchive::FromFile(path);
  // A damaged archive does not tell where the program ends, so there is no length to copy.
  if (current.GetState() == ResourceArchive::State::Damaged) {
    return "the resources of \"" + path.string() + "\" are damaged (" + current.Problem() + ")";
  }
  // Copying stops here, which leaves the old archive behind: resources replaces its whole content
  // and is not merged with it.
  const uint64_t program_size = current.ProgramSize();
  std::vector<uint8_t> archive = BuildResourceArchive(resources);

  std::filesystem::path temporary = path;
  temporary += ".tmp" + std::to_string(::getpid());
  // O_EXCL refuses a name that already exists. The copy stays private to its owner until the
  // original's mode is set at the end.
  FileHandle out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.IsOpen()) return ErrnoText("cannot create", temporary, errno);
  // The caller's message is built before the body runs, so closing and unlinking cannot change the
  // errno it reports.
  auto fail = [&](const std::string& message) {
    out.Close();
    ::unlink(temporary.c_str());
    return message;
  };
  std::vector<uint8_t> buffer(1 << 16);
  uint64_t copied = 0;
  while (copied < program_size) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), program_size - copied));
    ssize_t n = ::pread(original.get(), buffer.data(), chunk, static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    // At an early end of file pread sets no errno, so EIO stands in for it.
    if (n <= 0) return fail(ErrnoText("cannot read", path, n == 0 ? EIO : errno));
    if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(n))) {
      return fail(ErrnoText("cannot write", temporary, errno));
    }
    copied += static_cast<uint64_t>(n);
  }
  if (!WriteAll(out.get(), archive.data(), archive.size())) return fail(ErrnoText("cannot write", temporary, errno));
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(ErrnoText("cannot set the mode of", temporary, errno));
  // Synced before the rename, so that the program's name does not come to stand for data that has
  // not reached the disk.
  if (::fsync(out.get()) != 0) return fail(ErrnoText("cannot write", temporary, errno));
  // Closing can still report a failed write, so it is checked while the original is in place.
  if (out.Close() != 0) return fail(ErrnoText("cannot write", temporary, errno));
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return fail(ErrnoText("cannot replace", path, errno));
  return {};
}

}  // namespace platform
