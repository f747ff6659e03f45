#include "Units/UpdateList.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "Units/FileMode.h"
#include "Units/ListPath.h"
#include "Units/Messages.h"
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
// is written. An empty path, or one ending in a separator, names a folder rather than a
// file; an entry without a path would also pass for the list's end marker.
RunStatus RefuseUnsafe(const std::u16string& path) {
  std::string utf8 = platform::Utf16ToUtf8(path);
  const bool names_a_file = !utf8.empty() && utf8.back() != '\\' && utf8.back() != '/';
  if (names_a_file && IsSafeListPath(utf8)) return {};
  return ListError(messages::kInvalidPath + utf8 + "\"");
}

// The optional "sha256" attribute: 64 hexadecimal digits. A malformed one fails like a
// malformed MD5 digest.
platform::Result<std::optional<platform::Sha256Digest>> ReadSha256(pugi::xml_node node) {
  pugi::xml_attribute attribute = node.attribute("sha256");
  if (!attribute) return std::optional<platform::Sha256Digest>();
  std::optional<platform::Sha256Digest> digest = platform::ParseSha256Hex(attribute.value());
  if (!digest) return platform::Error{messages::kInvalidSha256 + std::string(attribute.value())};
  return digest;
}

platform::Result<File> ReadSelfEntry(pugi::xml_node node) {
  File self;
  self.path = FromUtf8(node.attribute("path").value());
  TRY(ParseHash(node.attribute("hash").value(), self));
  self.size = node.attribute("size").as_llong(-1);
  self.sha256 = TRY(ReadSha256(node));
  return self;
}

platform::Result<File> ReadFileEntry(pugi::xml_node node) {
  bool critical = std::strcmp(node.name(), "critical") == 0;
  bool once = static_cast<bool>(node.attribute("once"));
  std::u16string path = FromUtf8(node.attribute("path").value());
  std::string digest_text = node.attribute("hash").value();
  int64_t size = node.attribute("size").as_llong(0);
  Timestamp timestamp;
  if (pugi::xml_attribute stamp = node.attribute("timestamp")) {
    timestamp.bits = static_cast<uint64_t>(TRY(platform::StrToInt64(std::string("0x") + stamp.value())));
  }
  File entry = TRY(File::FromList(critical, once, std::move(path), digest_text, size, timestamp));
  // The file's own size, when given; a value that is no size leaves it unknown.
  entry.usize = std::max<int64_t>(node.attribute("usize").as_llong(-1), -1);
  entry.mode = ParseMode(node.attribute("mode").value());
  entry.sha256 = TRY(ReadSha256(node));
  return entry;
}

}  // namespace

RunStatus ParseUpdateList(std::string_view listBuffer, FileSet& files, File& selfEntry, std::string* removedSha256) {
  return ParsePreparedList(PrepareListText(listBuffer), files, selfEntry, removedSha256);
}

RunStatus ParseUpdateList(std::string&& listBuffer, FileSet& files, File& selfEntry, std::string* removedSha256) {
  std::string text = PrepareListText(listBuffer);
  std::string().swap(listBuffer);  // a large list is held once, not twice
  return ParsePreparedList(std::move(text), files, selfEntry, removedSha256);
}

RunStatus ParsePreparedList(std::string text, FileSet& files, File& selfEntry, std::string* removedSha256) {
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

  pugi::xml_document document;
  // Parsed as a C string: the document ends at the first NUL byte. In place: the nodes
  // point into the text, which outlives the document, instead of into a copy of it.
  pugi::xml_parse_result result = document.load_buffer_inplace(text.data(), std::strlen(text.c_str()),
                                                               pugi::parse_default, pugi::encoding_utf8);
  if (!result) return ListError(result.description());
  pugi::xml_node timestamp_element = document.find_node([](pugi::xml_node n) {
    return n.type() == pugi::node_element && std::strcmp(n.name(), "timestamp") == 0;
  });
  if (timestamp_element) return ListError(messages::kListHasTimestampElement);

  pugi::xml_node node = document.document_element().first_child();
  const std::string removed = document.document_element().attribute("removed-sha256").value();
  if (node.type() == pugi::node_element && std::strcmp(node.name(), "self") == 0) {
    selfEntry = TRY(ReadSelfEntry(node));
    if (!selfEntry.path.empty()) TRY(RefuseUnsafe(selfEntry.path));
    node = node.next_sibling();
  }
  for (; node; node = node.next_sibling()) {
    File entry = TRY(ReadFileEntry(node));
    TRY(RefuseUnsafe(entry.path));
    files.insert(std::move(entry));
  }
  if (removedSha256 != nullptr) *removedSha256 = removed;
  clear.done = true;
  return {};
}

}  // namespace units
