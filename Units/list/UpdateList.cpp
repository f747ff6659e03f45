#include "Units/list/UpdateList.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "Units/list/FileMode.h"
#include "Units/list/ListPath.h"
#include "Units/run/Messages.h"
#include "platform/Text.h"

namespace units {
namespace {

// The list cannot be used: the user is told why, and nothing changes.
RunError ListError(std::string text) {
  return RunError::BoxOnly(Notice{std::move(text), messages::kListError, platform::MbIcon::Error});
}

// Decodes UTF-16 bytes (an odd last byte is dropped) into UTF-8.
std::string Utf16BytesToUtf8(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    units += static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  }
  return platform::Utf16ToUtf8(units);
}

// Joins the text's lines with LF after each one; a line ends at CR, LF or CR LF, and a
// last line without an end counts as a line.
std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      out += '\n';
      break;
    }
    out.append(text.substr(i, end - i));
    out += '\n';
    i = end + 1;
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  return out;
}

}  // namespace

std::string PrepareListText(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    text = platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes.substr(3)));
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    text = Utf16BytesToUtf8(bytes.substr(2), false);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    text = Utf16BytesToUtf8(bytes.substr(2), true);
  } else {
    // Without a byte-order mark the bytes are taken as they are (UTF-8 is the narrow
    // code page here, and unmapped bytes must not change what the parser sees).
    text = bytes;
  }
  return NormalizeLineEnds(text);
}

namespace {

// Every path the list names is written below the installation folder, so a path that
// could leave it (or names no file at all) makes the whole list unusable before anything
// is written. An empty path, or one whose last component is empty or "." (a separator at
// its end, "d\."), names a folder rather than a file; an entry without a path would
// also pass for the list's end marker.
RunStatus RefuseUnsafe(const std::string& path) {
  const std::string_view last = std::string_view(path).substr(path.find_last_of("\\/") + 1);
  const bool names_a_file = !last.empty() && last != ".";
  if (names_a_file && IsSafeListPath(path)) return {};
  return ListError(messages::kInvalidPath + path + "\"");
}

// Two entries that name one file in different spellings ("d\x.txt" and "d/x.txt") could
// never both be current: the disk holds one content for both, so one of them would be
// fetched again on every check. Such a list is refused like a path that leaves the
// folder. The same path listed again in other letter case is one entry listed twice,
// and the set keeps the first of them.
RunStatus RefuseSameFileTwice(const std::vector<File>& entries) {
  std::unordered_map<std::string, size_t> firstNaming;
  firstNaming.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto [first, added] = firstNaming.try_emplace(SameFileKey(entries[i].path), i);
    if (added) continue;
    const std::string& earlier = entries[first->second].path;
    if (platform::CompareIgnoreCase(std::string_view(earlier), std::string_view(entries[i].path)) == 0) continue;
    return ListError(messages::kInvalidPath + entries[i].path + messages::kSameFileAs + earlier + "\"");
  }
  return {};
}

// The optional "sha256" attribute: 64 hexadecimal digits. A malformed one fails like a
// malformed MD5 digest.
// The same holds for "index-sha256", under its own message.
platform::Result<std::optional<platform::Sha256Digest>> ReadSha256(std::optional<std::string_view> text,
                                                                   const char* invalid = messages::kInvalidSha256) {
  if (!text) return std::optional<platform::Sha256Digest>();
  std::optional<platform::Sha256Digest> digest = platform::ParseSha256Hex(*text);
  if (!digest) return platform::Error{invalid + std::string(*text)};
  return digest;
}

std::optional<std::string_view> Optional(pugi::xml_attribute attribute) {
  if (!attribute) return std::nullopt;
  return std::string_view(attribute.value());
}

ListElement ReadElement(pugi::xml_node node, bool first) {
  ListElement element;
  element.isElement = node.type() == pugi::node_element;
  element.isSelf = first && element.isElement && std::strcmp(node.name(), "self") == 0;
  element.critical = std::strcmp(node.name(), "critical") == 0;
  element.once = static_cast<bool>(node.attribute("once"));
  element.path = node.attribute("path").value();
  element.hash = node.attribute("hash").value();
  element.mode = node.attribute("mode").value();
  element.earlier = node.attribute("earlier").value();
  element.sha256 = Optional(node.attribute("sha256"));
  element.indexSha256 = Optional(node.attribute("index-sha256"));
  element.timestamp = Optional(node.attribute("timestamp"));
  element.size = node.attribute("size").as_llong(element.isSelf ? -1 : 0);
  // The file's own size, when given; a value that is no size leaves it unknown.
  element.usize = std::max<int64_t>(node.attribute("usize").as_llong(-1), -1);
  return element;
}

// The entry's path as the engine keeps it; a cut one is reported on `notices`.
std::string TakePath(std::string_view listed, Noticeboard* notices) {
  ListPathText read = ReadListPath(listed);
  if (read.tooLong && notices != nullptr) {
    notices->Notify(Notice{messages::kTooLong + std::string(listed) + "\"", messages::kWarning,
                           platform::MbIcon::Warning});
  }
  return std::move(read.path);
}

platform::Result<File> ReadSelfEntry(const ListElement& element, Noticeboard* notices) {
  File self;
  self.path = TakePath(element.path, notices);
  TRY(ParseHash(element.hash, self));
  self.size = element.size;
  self.sha256 = TRY(ReadSha256(element.sha256));
  return self;
}

platform::Result<File> ReadFileEntry(const ListElement& element, Noticeboard* notices) {
  // The path first, then the time stamp, then the digest: a list with several faults
  // reports the first of these.
  std::string path = TakePath(element.path, notices);
  const Timestamp timestamp = TRY(ReadListTimestamp(element.timestamp));
  File entry = TRY(File::FromList(element.critical, element.once, std::move(path), element.hash, element.size, timestamp));
  entry.usize = element.usize;
  entry.mode = ParseMode(element.mode);
  entry.sha256 = TRY(ReadSha256(element.sha256));
  entry.indexSha256 = TRY(ReadSha256(element.indexSha256, messages::kInvalidIndexSha256));
  return entry;
}

// Adds one node of the list: the launcher's entry or a file entry.
RunStatus TakeElement(const ListElement& element, std::vector<File>& files, File& selfEntry, Noticeboard* notices) {
  if (element.isSelf) {
    selfEntry = TRY(ReadSelfEntry(element, notices));
    if (!selfEntry.path.empty()) TRY(RefuseUnsafe(selfEntry.path));
    return {};
  }
  File entry = TRY(ReadFileEntry(element, notices));
  TRY(RefuseUnsafe(entry.path));
  files.push_back(std::move(entry));
  return {};
}

}  // namespace

RunStatus ParseUpdateList(std::string_view listBuffer, FileSet& files, File& selfEntry, std::string* removedSha256,
                          Noticeboard* notices) {
  return ParsePreparedList(PrepareListText(listBuffer), files, selfEntry, removedSha256, notices);
}

RunStatus ParseUpdateList(std::string&& listBuffer, FileSet& files, File& selfEntry, std::string* removedSha256,
                          Noticeboard* notices) {
  std::string text = PrepareListText(listBuffer);
  std::string().swap(listBuffer);  // a large list is held once, not twice
  return ParsePreparedList(std::move(text), files, selfEntry, removedSha256, notices);
}

RunStatus ParsePreparedList(std::string text, FileSet& files, File& selfEntry, std::string* removedSha256,
                            Noticeboard* notices) {
  files.clear();
  // Whatever fails below leaves no entry behind.
  struct ClearOnFailure {
    FileSet& files;
    bool done = false;
    ~ClearOnFailure() {
      if (!done) files.clear();
    }
  } clear{files};
  selfEntry = File();
  if (removedSha256 != nullptr) removedSha256->clear();

  platform::Result<ListReader> list = ListReader::Parse(text);
  if (!list) return ListError(list.error().context);
  if (list->HasTimestampElement()) return ListError(messages::kListHasTimestampElement);

  std::vector<File> entries;
  entries.reserve(list->NodeCount());
  RunStatus taken;
  list->ForEach([&](const ListElement& element) {
    taken = TakeElement(element, entries, selfEntry, notices);
    return static_cast<bool>(taken);
  });
  TRY(std::move(taken));
  TRY(RefuseSameFileTwice(entries));
  files = FileSet(std::move(entries));
  if (removedSha256 != nullptr) *removedSha256 = list->RemovedSha256();
  clear.done = true;
  return {};
}

struct ListReader::Document {
  pugi::xml_document xml;
};

ListReader::ListReader(std::unique_ptr<Document> document) : document_(std::move(document)) {}
ListReader::ListReader(ListReader&&) noexcept = default;
ListReader& ListReader::operator=(ListReader&&) noexcept = default;
ListReader::~ListReader() = default;

platform::Result<ListReader> ListReader::Parse(std::string& text, size_t* errorOffset) {
  auto document = std::make_unique<Document>();
  // Parsed as a C string: the document ends at the first NUL byte. In place: the nodes
  // point into the text, which outlives the document, instead of into a copy of it.
  pugi::xml_parse_result result = document->xml.load_buffer_inplace(text.data(), std::strlen(text.c_str()),
                                                                    pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    if (errorOffset != nullptr) *errorOffset = static_cast<size_t>(result.offset);
    return platform::Error{result.description()};
  }
  return ListReader(std::move(document));
}

std::string_view ListReader::RootName() const { return document_->xml.document_element().name(); }

std::string_view ListReader::RemovedSha256() const {
  return document_->xml.document_element().attribute("removed-sha256").value();
}

bool ListReader::HasTimestampElement() const {
  return static_cast<bool>(document_->xml.find_node([](pugi::xml_node n) {
    return n.type() == pugi::node_element && std::strcmp(n.name(), "timestamp") == 0;
  }));
}

size_t ListReader::NodeCount() const {
  size_t count = 0;
  for (pugi::xml_node node = document_->xml.document_element().first_child(); node; node = node.next_sibling()) {
    ++count;
  }
  return count;
}

void ListReader::ForEach(const std::function<bool(const ListElement&)>& each) const {
  bool first = true;
  for (pugi::xml_node node = document_->xml.document_element().first_child(); node; node = node.next_sibling()) {
    if (!each(ReadElement(node, first))) return;
    first = false;
  }
}

platform::Result<Timestamp> ReadListTimestamp(std::optional<std::string_view> text) {
  Timestamp timestamp;
  if (text) timestamp.bits = static_cast<uint64_t>(TRY(platform::StrToInt64("0x" + std::string(*text))));
  return timestamp;
}

}  // namespace units
