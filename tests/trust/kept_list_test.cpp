// The kept list on disk: what is written reads back whole, and anything that is not
// exactly what was written (cut, changed, lengthened, of another address, beyond the
// list's bound, not a file) reads as nothing kept.
#include "Units/trust/KeptList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Units/install/StateCache.h"
#include "tests/support/Bytes.h"
#include "tests/support/TempDir.h"

namespace units {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Writes a record with WriteKeptList and checks that ReadKeptList returns it field by field, or
// returns nothing once the file has changed. Sample supplies the record and ExpectSame compares
// it, and each test works in its own TempDir. The reader is also told which address and bound to
// expect, so an intact file can still be refused.
constexpr char kAddress[] = "https://updates.example/live/";
constexpr int64_t kLimit = 1 << 20;

// The signature's second validator is empty, so an absent value has to survive the trip too. The
// damage cases search the written file for "a.txt", "AAA" and "5f3a"; without these texts here,
// find would return npos, which is no usable index.
KeptList Sample() {
  KeptList kept;
  kept.address = kAddress;
  kept.list = {"<files>\n  <normal path=\"a.txt\" hash=\"00000000000000000000000000000000\"/>\n</files>\n",
               {"W/\"5f3a-1c\"", "Mon, 04 Jan 2027 09:00:00 GMT"}};
  kept.signature = KeptReply{"untrusted comment: x\nRUQ...\ntrusted comment: timestamp:1\nAAA...\n", {"\"77\"", ""}};
  return kept;
}

// A failed ASSERT leaves only this function, not the calling test; it guards the dereferences that
// follow.
void ExpectSame(const std::optional<KeptList>& read, const KeptList& written) {
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, written.address);
  EXPECT_EQ(read->list.bytes, written.list.bytes);
  EXPECT_EQ(read->list.validators, written.list.validators);
  ASSERT_EQ(read->signature.has_value(), written.signature.has_value());
  if (written.signature) {
    EXPECT_EQ(read->signature->bytes, written.signature->bytes);
    EXPECT_EQ(read->signature->validators, written.signature->validators);
  }
}

TEST(KeptList, WhatIsWrittenReadsBackWithOrWithoutASignature) {
  TempDir folder;
  const std::string path = KeptListPath((folder.Path() / "game" / "data.dat").string());
  // Beside the state cache, under a name no list entry can take; its folder is made.
  EXPECT_EQ(path.rfind((folder.Path() / "game").string(), 0), 0u) << path;
  EXPECT_NE(fs::path(path).filename().string().find("files.xml"), std::string::npos);
  KeptList kept = Sample();
  ASSERT_TRUE(WriteKeptList(path, kept));
  ExpectSame(ReadKeptList(path, kAddress, kLimit), kept);
  // The second write holds less than the first, so a signature or date left over from the earlier
  // file would show in the comparison.
  kept.signature.reset();
  kept.list.validators.lastModified.clear();
  ASSERT_TRUE(WriteKeptList(path, kept));
  ExpectSame(ReadKeptList(path, kAddress, kLimit), kept);
  // Nothing beside it but the file itself: the temporary one was renamed over it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(KeptList, AnythingButWhatWasWrittenIsNothingKept) {
  // Cases without an address or limit read with the ones the sample was written for. The last two
  // leave the file alone and change what the reader asks for: with a limit of 16, the sample's
  // much longer list is refused.
  struct Case {
    const char* name;
    std::function<void(std::string& file)> damage;
    std::string address = kAddress;
    int64_t limit = kLimit;
  } cases[] = {
      {"cut short", [](std::string& file) { file.resize(file.size() - 3); }},
      {"a byte of the list changed", [](std::string& file) { file[file.find("a.txt")] = 'b'; }},
      {"a byte of the signature changed", [](std::string& file) { file[file.rfind("AAA")] = 'B'; }},
      {"bytes added at the end", [](std::string& file) { file += "\n"; }},
      {"another first line", [](std::string& file) { file[0] = 'K'; }},
      {"a header line without a value", [](std::string& file) { file.insert(file.find('\n') + 1, "nonsense\n"); }},
      {"a validator with a control character",
       [](std::string& file) { file.insert(file.find("5f3a"), "\x01"); }},
      {"no header end", [](std::string& file) { file = file.substr(0, file.find("\n\n")); }},
      {"kept from another address", [](std::string&) {}, "https://updates.example/beta/"},
      {"a list beyond the bound now", [](std::string&) {}, kAddress, 16},
  };
  TempDir folder;
  const std::string path = (folder.Path() / "kept").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh each time, so that damage does not add up from case to case.
    ASSERT_TRUE(WriteKeptList(path, Sample()));
    std::string file = ReadFile(path).value();
    c.damage(file);
    WriteFile(path, file);
    EXPECT_FALSE(ReadKeptList(path, c.address, c.limit));
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(ReadKeptList(path, kAddress, kLimit));
  // A folder under the same name exists but has no bytes to read.
  fs::create_directory(path);
  EXPECT_FALSE(ReadKeptList(path, kAddress, kLimit));
}

#ifndef _WIN32
// A FIFO in its place would block a reader for good: it is nothing kept, at once.
TEST(KeptList, AFifoInItsPlaceIsNothingKept) {
  TempDir folder;
  const std::string path = (folder.Path() / "kept").string();
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader that
  // waited would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadKeptList(path, kAddress, kLimit));
  EXPECT_FALSE(ReadKeptBytes(path, kLimit));
}
#endif

TEST(KeptList, KeptBytesReadBackWithinTheirBound) {
  TempDir folder;
  const std::string path = KeptRemovalRecordPath((folder.Path() / "data.dat").string());
  ASSERT_TRUE(WriteKeptBytes(path, "<removed/>\n"));
  EXPECT_EQ(ReadKeptBytes(path, kLimit), "<removed/>\n");
  // The text is 11 bytes long, so a bound of 4 refuses it whole rather than returning its first 4
  // bytes.
  EXPECT_FALSE(ReadKeptBytes(path, 4));
  EXPECT_NE(path, KeptListPath((folder.Path() / "data.dat").string()));
}

}  // namespace
}  // namespace units
