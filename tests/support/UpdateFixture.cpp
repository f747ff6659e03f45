/*
 * Builds what an update run needs and collects what it did. A Publication writes compressed files
 * and their files.xml into a server's folder, an Installation reads and sets the timestamp stored
 * in data.dat, and RunUpdate drives one run on an EngineHost and copies its records into a
 * RunResult. The remaining helpers turn server logs and taskbar calls into something a test can
 * compare, and build resume points from decoded bytes.
 */
#include "tests/support/UpdateFixture.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Units/install/StateCache.h"
#include "platform/digest/Md5.h"
#include "platform/digest/Sha256.h"

namespace test_support {








namespace {

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// List paths may use backslashes. Forward slashes work as separators on both Windows and POSIX.
std::string Slashed(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

}  // namespace

Publication::Publication(const fs::path& root_, std::vector<Item> items_, std::optional<Item> self_)
    : root(root_), items(std::move(items_)), self(std::move(self_)) {
  // The file on the server has the list path with .bz2 added, so data\a.txt is stored as
  // data/a.txt.bz2.
  for (const Item& item : items) WriteFile(root / (Slashed(item.path) + ".bz2"), Compressed(item));
  if (self) WriteFile(root / (Slashed(self->path) + ".bz2"), Compressed(*self));
  WriteList();
}

void Publication::WriteList() const {
  auto attributes = [this](const Item& item) {
    // The listed size is that of the compressed file, whereas the hash below is the MD5 of the
    // uncompressed content. A test can override either one to publish an entry that does not match
    // its file.
    std::string size = std::to_string(item.listedSize ? *item.listedSize
                                                      : static_cast<int64_t>(Compressed(item).size()));
    std::string hash = item.listedHash.empty() ? Md5Hex(item.content) : item.listedHash;
    std::string usize = item.usize ? " usize=\"" + std::to_string(*item.usize) + "\"" : std::string();
    std::ostringstream mode;
    // The mode is written in octal, so 0755 appears as 755 and not as decimal 493.
    if (item.mode) mode << " mode=\"" << std::oct << *item.mode << "\"";
    return "path=\"" + XmlEscape(item.path) + "\" hash=\"" + hash + "\" size=\"" + size + "\"" + usize + mode.str() +
           item.attributes;
  };
  std::string root_attributes;
  if (!removedRecord.empty()) {
    WriteFile(root / "removed.xml", removedRecord);
    // The digest covers the exact bytes of removed.xml unless the test sets another. Without a
    // record, neither the file nor the attribute is written.
    root_attributes = " removed-sha256=\"" +
                      (removedDigest.empty() ? platform::Sha256Hex(platform::Sha256Of(removedRecord)) : removedDigest) + "\"";
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files" + root_attributes + ">\n";
  if (self) xml += "  <self " + attributes(*self) + "/>\n";
  for (const Item& item : items) {
    // The timestamp is hexadecimal without a prefix, so 255 is listed as ff.
    xml += std::string("  <") + (item.critical ? "critical " : "normal ") + attributes(item) + " timestamp=\"" +
           Hex(item.timestamp) + "\"" + (item.once ? " once=\"1\"" : "") + "/>\n";
  }
  xml += "</files>\n";
  WriteFile(root / "files.xml", xml);
}

fs::path OnDisk(const fs::path& installation, std::string_view listPath) {
  return installation / Slashed(std::string(listPath));
}

std::optional<uint64_t> Installation::StoredBits() const {
  // No data.dat gives nullopt, which keeps "never stored" apart from a stored 0. A file that
  // cannot be read fails the test and gives 0.
  if (!fs::exists(Path() / "data.dat")) return std::nullopt;
  platform::Result<units::Timestamp> stored = units::ReadStoredTimestamp((Path() / "data.dat").string());
  EXPECT_TRUE(stored) << (stored ? "" : stored.error().Message());
  return stored ? stored->bits : 0;
}

void Installation::SetStored(uint64_t bits) const {
  platform::Status written = units::WriteStoredTimestamp((Path() / "data.dat").string(), units::Timestamp{bits});
  ASSERT_TRUE(written) << written.error().Message();
}

bool RunResult::HasBox(std::string_view caption, std::string_view text) const {
  for (const auto& box : boxes) {
    if (box.caption == caption && box.text == text) return true;
  }
  return false;
}

// Checks the recorded "value position/max" calls of the fetch phase, which begins at the first
// position 0 with a max above 1. After 0/500 and 200/500, a call of 150/500 fails as a step back,
// and 501/500 fails as past the end.
testing::AssertionResult TotalBarOnlyForward(const RunResult& result) {
  uint64_t last = 0;
  bool fetching = false;
  for (const std::string& call : result.taskbarCalls) {
    unsigned long long position = 0, max = 0;
    // State calls do not match the format and are skipped, as are bars whose max is 0 or 1.
    if (std::sscanf(call.c_str(), "value %llu/%llu", &position, &max) != 2 || max <= 1) continue;
    if (!fetching) {
      fetching = position == 0;
      continue;
    }
    // A position of 0 or 1 after the start is taken as the next phase's bar, so the check stops
    // there without a failure.
    if (position <= 1) break;
    if (position < last) return testing::AssertionFailure() << "went back to " << call;
    if (position > max) return testing::AssertionFailure() << "passed its end: " << call;
    last = position;
  }
  if (!fetching) return testing::AssertionFailure() << "the fetch phase never started";
  return testing::AssertionSuccess();
}

RunResult RunUpdate(const Installation& installation, const std::string& address, bool fullCheck,
                    bool terminateFirst, const std::string& gamePath, const fs::path& programPath) {
  engine_test::EngineHost host;
  // An installation with no stored timestamp starts the run from 0.
  host.stored = units::Timestamp{installation.StoredBits().value_or(0)};
  units::DownloadSettings settings = host.window.Settings(address, gamePath, fullCheck);
  // The settings are built here and not through the address overload of MakeRun, which would put
  // in the host's own folder.
  settings.installDir = installation.Path().string();
  settings.programPath = programPath.string();
  auto run = host.MakeRun(settings);
  // Terminating before the start lets a test see a run that finds itself cancelled from the
  // outset.
  if (terminateFirst) run->Terminate();
  host.RunToEnd(*run);
  RunResult result;
  // The headless buttons start disabled: only the end steps enable them.
  result.done = host.window.StartBtn.Enabled() && host.window.FullCheckBtn.Enabled();
  // The outcome belongs to the run and must be read before the reset, while the other results come
  // from the host, which outlives it.
  result.outcome = run->Outcome();
  run.reset();
  result.boxes = host.desktop.Boxes();
  result.errors = host.desktop.Errors();
  result.statusCaptions = host.statusCaptions;
  result.taskbarCalls = host.taskbar->calls;
  result.status = host.window.lblStatus.Caption();
  result.statusTag = host.window.lblStatus.Tag();
  result.closed = host.desktop.Closed();
  return result;
}

std::string BatchNames(const std::string& body) {
  const std::string prefix = "files=";
  if (body.compare(0, prefix.size(), prefix) != 0) return "<no files field>";
  std::string packed;
  for (size_t i = prefix.size(); i < body.size(); ++i) {
    // Each %XX becomes one byte, so "%42%5A" gives "BZ". The result is binary bzip2 data, not
    // text.
    if (body[i] == '%' && i + 2 < body.size()) {
      packed += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      packed += body[i];
    }
  }
  // The names may take up to 16 MiB unpacked. Damaged or larger data gives the empty text.
  return Bunzip2(packed, size_t{16} << 20);
}

std::vector<std::string> RequestLines(const TestServer& server) {
  std::vector<std::string> lines;
  for (const auto& request : server.Requests()) {
    if (request.method == "POST" && request.path == "/download.php") {
      // A batch request is shown with its unpacked file names, so tests can compare what was asked
      // for and not compressed bytes.
      lines.push_back("POST " + BatchNames(request.body));
    } else {
      lines.push_back(request.method + " " + request.path);
    }
  }
  return lines;
}

units::ResumePoint ResumePointAfter(std::string_view decoded, uint64_t nextBit, uint32_t streamCrc, int level) {
  units::ResumePoint point{.nextBit = nextBit,
                           .written = static_cast<int64_t>(decoded.size()),
                           .streamCrc = streamCrc,
                           .level = level};
  platform::Md5 md5;
  md5.Update(decoded.data(), decoded.size());
  // Save keeps the state of an unfinished digest, so hashing can go on with the bytes that follow
  // decoded. Both digests and the written count must cover the same bytes.
  point.md5State = md5.Save();
  platform::Sha256 sha256;
  sha256.Update(decoded.data(), decoded.size());
  point.sha256State = sha256.Save();
  return point;
}

}  // namespace test_support
