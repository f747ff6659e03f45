// The update list files.xml: parsing into an ordered set of File records plus the
// launcher's own entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Units/list/File.h"
#include "Units/list/FileSet.h"
#include "Units/run/RunError.h"
#include "platform/Status.h"

namespace units {

// The list's bytes as the parser sees them: a UTF-8, UTF-16LE or UTF-16BE byte-order
// mark selects the encoding and is dropped (UTF-16 is converted to UTF-8); every line,
// ended by CR, LF or CR LF, is followed by one LF.
std::string PrepareListText(std::string_view bytes);

// One node below the list's root, as written: the one place that names the list's
// attributes and reads its sizes. The engine and publish convert the rest as each
// needs. Texts point into the parsed list; absent attributes are empty.
struct ListElement {
  bool isElement = false;  // false for text between elements
  bool isSelf = false;     // the launcher's entry: the first node, an element named "self"
  bool critical = false;   // an element named "critical"; any other name is an ordinary file
  bool once = false;       // the attribute "once" is present
  std::string_view path, hash, mode, earlier;
  std::optional<std::string_view> sha256, indexSha256, timestamp;  // present or not
  int64_t size = 0;        // "size"; when absent or no number, 0 (-1 for the launcher's entry)
  int64_t usize = -1;      // "usize" when it is a size, else -1
};

// The list parsed once, in place: `text` (made by PrepareListText) must outlive the reader
// and is read as a C string, up to its first NUL byte.
class ListReader {
 public:
  // An error whose context is the XML parser's description ("Error parsing start element
  // tag", "No document element found"); `errorOffset` receives the byte where it stopped.
  static platform::Result<ListReader> Parse(std::string& text, size_t* errorOffset = nullptr);

  ListReader(ListReader&&) noexcept;
  ListReader& operator=(ListReader&&) noexcept;
  ~ListReader();

  std::string_view RootName() const;
  // The root's "removed-sha256" attribute (Units/Removals.h); empty when absent.
  std::string_view RemovedSha256() const;
  // Whether an element named "timestamp" appears anywhere (a list of an unsupported form).
  bool HasTimestampElement() const;
  // How many nodes lie directly below the root.
  size_t NodeCount() const;
  // Hands every node below the root to `each`, in order, until it returns false.
  void ForEach(const std::function<bool(const ListElement&)>& each) const;

 private:
  struct Document;
  explicit ListReader(std::unique_ptr<Document> document);
  std::unique_ptr<Document> document_;
};

// An entry's time stamp: hexadecimal digits, the 8-byte pattern stored as they are; 0 when
// absent. Anything else fails with the integer reader's text.
platform::Result<Timestamp> ReadListTimestamp(std::optional<std::string_view> text);

// Parses the downloaded list. On success files holds the list's file entries (first
// occurrence kept per path, case ignored) and selfEntry the launcher's entry (empty path
// when the list names none). An entry's optional "usize" is the file's own size
// (File::usize), its optional "sha256" the SHA-256 of its content (File::sha256), its
// optional "index-sha256" the SHA-256 of its chunk index (File::indexSha256), its
// optional "mode" the permission bits it gets (File::mode; anything but 1-4 octal digits
// is ignored). With `removedSha256`, it receives the root's "removed-sha256" attribute
// (the digest of the removal record, Units/Removals.h), empty when the list has none.
// A path too long for the path fields is cut (ReadListPath) and, with `notices`, the
// "Too long" warning quoting the listed path is shown there before parsing goes on.
//
// On failure files is empty, and the error says what the user sees:
// - a list that is no XML, holds a <timestamp> element, or names a path (file entry or
//   launcher) that is empty, names a folder, is rooted, carries a drive or UNC prefix, or
//   has a ".." component or a NUL (it could lead outside the installation folder), or
//   two file entries whose paths differ beyond letter case but name one file
//   (SameFileKey): the box captioned "Error in XML file!" (RunError::BoxOnly);
// - a malformed digest (MD5 or SHA-256) or timestamp: the standard error display with
//   "Invalid hash: ", "Invalid sha256: ", "Invalid index-sha256: " or the integer reader's
//   text (RunEnd::Abandon).
RunStatus ParseUpdateList(std::string_view listBuffer, FileSet& files, File& selfEntry,
                          std::string* removedSha256 = nullptr, Noticeboard* notices = nullptr);
// The same, releasing the downloaded bytes once they are prepared.
RunStatus ParseUpdateList(std::string&& listBuffer, FileSet& files, File& selfEntry,
                          std::string* removedSha256 = nullptr, Noticeboard* notices = nullptr);
// The same for text that PrepareListText made.
RunStatus ParsePreparedList(std::string text, FileSet& files, File& selfEntry, std::string* removedSha256 = nullptr,
                            Noticeboard* notices = nullptr);

}  // namespace units
