// What the update tests share: a published file set (files.xml plus one .bz2 per file in
// a server folder), an installation folder, and one update run against a server with the
// window and desktop recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Units/list/File.h"
#include "Units/resume/ResumeRecord.h"
#include "tests/support/Bytes.h"
#include "tests/support/EngineHost.h"
#include "tests/support/TestServer.h"

namespace test_support {

namespace fs = std::filesystem;

// One published file.
struct Item {
  std::string path;     // list path, backslashes as separators
  std::string content;  // the file's bytes
  bool critical = false;
  bool once = false;
  // The listed size; the compressed length when not given. The engine uses it only to
  // choose requests and to show progress.
  std::optional<int64_t> listedSize;
  // The listed file size ("usize"); none when not given.
  std::optional<int64_t> usize;
  uint64_t timestamp = 5;   // the listed bit pattern
  std::string listedHash;   // the listed digest; the content's when empty
  std::optional<int> mode;  // the listed permission bits ("mode", octal); none when not given
  std::string attributes;   // further attributes, written as given (" name=\"value\"")
};

// A server folder with files.xml and path.bz2 for every item (and the launcher's own
// entry when given).
struct Publication {
  Publication(const fs::path& root, std::vector<Item> items, std::optional<Item> self = std::nullopt);
  // Writes files.xml again after items changed.
  void WriteList() const;
  std::string Compressed(const Item& item) const { return Bzip2(item.content); }

  fs::path root;
  std::vector<Item> items;
  std::optional<Item> self;
  // Written as removed.xml by WriteList when not empty, and named by the list's root
  // attribute removed-sha256: its SHA-256, or removedDigest when that is given.
  std::string removedRecord;
  std::string removedDigest;
};

// Where a list path lies below the installation folder (separators as '/').
fs::path OnDisk(const fs::path& installation, std::string_view listPath);

// A temporary installation folder; runs get it explicitly, never as the current folder.
class Installation {
 public:
  const fs::path& Path() const { return dir_.Path(); }
  fs::path File(std::string_view listPath) const { return OnDisk(Path(), listPath); }
  // data.dat's stored timestamp; nothing when there is no data.dat.
  std::optional<uint64_t> StoredBits() const;
  void SetStored(uint64_t bits) const;

 private:
  TempDir dir_;
};

// The outcome of one update run.
struct RunResult {
  std::vector<units::RecordingDesktop::Box> boxes;
  std::vector<std::string> errors;
  std::vector<std::string> statusCaptions;
  std::vector<std::string> taskbarCalls;
  std::string status;
  int statusTag = 0;
  bool closed = false;  // the window's close action: a failed fetch
  bool done = false;    // the end steps ran: both buttons are enabled again
  units::RunOutcome outcome = units::RunOutcome::Running;
  bool Failed() const { return closed; }
  bool HasBox(std::string_view caption, std::string_view text) const;
};

// Whether the total bar never went back nor past its end while files arrived: from the
// fetch phase's start (position 0 of its total) to the end steps (position 0 or 1). A
// run whose fetch phase never started fails it.
testing::AssertionResult TotalBarOnlyForward(const RunResult& result);

// One run with the stored timestamp read from the installation's data.dat (0.0 when
// there is none), as the window starts it.
// programPath plays the running program (empty: this test program).
RunResult RunUpdate(const Installation& installation, const std::string& address, bool fullCheck = false,
                    bool terminateFirst = false, const std::string& gamePath = "",
                    const fs::path& programPath = {});

// The names text of a batch request body: "files=" and the percent-encoded bzip2 data.
std::string BatchNames(const std::string& body);

// The requests of a server, as "GET /path" or "POST names-text".
std::vector<std::string> RequestLines(const TestServer& server);

// A block boundary at `nextBit` after a file's first decoded bytes `decoded`, with the
// digest states a fetch saves there.
units::ResumePoint ResumePointAfter(std::string_view decoded, uint64_t nextBit, uint32_t streamCrc = 0, int level = 9);

}  // namespace test_support
