/*
 * Checks the parts a file list is built from: path order that ignores letter case, the set that
 * rests on it, the reading of MD5 text, the hashing of files on disk and the comparison of
 * timestamps. Most tests walk a table of inputs with their expected results. The set tests lean on
 * the order tests, because two paths count as one entry when neither sorts before the other. The
 * hashing tests put a recording desktop in place first, so that a message box would be noticed.
 */
#include "Units/list/File.h"
#include "Units/list/FileSet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include "Units/host/HeadlessHost.h"
#include "platform/Desktop.h"
#include "Units/run/RunError.h"
#include "platform/Text.h"
#include "tests/support/TestServer.h"

namespace units {
namespace {

class WithDesktop : public ::testing::Test {
 protected:
  // The body runs after the members are built and the destructor's body before they are destroyed,
  // so the installed pointer never outlives the desktop it points to.
  WithDesktop() { platform::InstallDesktop(&desktop); }
  ~WithDesktop() override { platform::InstallDesktop(nullptr); }
  RecordingDesktop desktop;
};

// Writes the high half of each byte first and in lower case, so 0xAB gives "ab". Digests read from
// upper-case text therefore compare equal to a lower-case expectation.
std::string Hex(const Md5Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

File WithPath(std::string path) {
  File f;
  f.path = std::move(path);
  return f;
}

// Paths that differ only in case must give false in both directions. That is what makes them
// equivalent to a sorted container, so both directions are in the table.
TEST(FileLessTest, OrdersPathsIgnoringCaseWithEmptyFirst) {
  struct Case {
    std::string a, b;
    bool less;
  } cases[] = {
      {"", "", false},
      {"", "a", true},
      {"a", "", false},
      {"System\\Foo.DAT", "system\\foo.dat", false},
      {"system\\foo.dat", "System\\Foo.DAT", false},
      {"a.txt", "B.txt", true},
      {"B.txt", "a.txt", false},
      {"data\\a", "data\\ab", true},
      {"\u00C4rger", "\u00E4rger", false},  // non-ASCII letters fold too
  };
  FileLess less;
  for (const Case& c : cases) {
    EXPECT_EQ(less(WithPath(c.a), WithPath(c.b)), c.less)
        << c.a << " < " << c.b;
  }
}

// A set built from entries in any order: sorted as FileLess orders, and of paths that
// differ only in letter case the one listed first stays, however far apart they are.
TEST(FileSetTest, OrdersEntriesAndKeepsTheFirstOfEachPath) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> kept;  // path and listed position, "path#i"
  } cases[] = {
      {{}, {}},
      {{"a", "b", "c"}, {"a#0", "b#1", "c#2"}},  // already in order
      {{"c", "a", "b"}, {"a#1", "b#2", "c#0"}},
      {{"System\\Foo.DAT", "system\\foo.dat"}, {"System\\Foo.DAT#0"}},
      {{"b", "A", "c", "a", "B", "a"}, {"A#1", "b#0", "c#2"}},
      {{"z", "y", "x", "w", "Z", "W"}, {"w#3", "x#2", "y#1", "z#0"}},
  };
  for (const Case& c : cases) {
    std::vector<File> entries;
    for (size_t i = 0; i < c.listed.size(); ++i) {
      entries.push_back(WithPath(c.listed[i]));
      // The size carries the listed position through the sort, to show which duplicate stayed. For
      // b, A, c, a, B, a the result is A#1, b#0, c#2: positions 3 to 5 repeat an earlier path and
      // are dropped.
      entries.back().size = static_cast<int64_t>(i);
    }
    FileSet set(std::move(entries));
    std::vector<std::string> kept;
    for (const File& f : set) kept.push_back(f.path + "#" + std::to_string(f.size));
    EXPECT_EQ(kept, c.kept);
    // The dropped spellings are looked up too: each must find the entry that was kept in its
    // place.
    for (const std::string& path : c.listed) {
      auto found = set.find(WithPath(path));
      ASSERT_NE(found, set.end()) << path;
      EXPECT_EQ(platform::CompareIgnoreCase(std::string_view(found->path), std::string_view(path)), 0);
    }
    EXPECT_FALSE(set.contains(WithPath("missing")));
  }
}

TEST(FileSetTest, InsertRefusesAPathThatIsTaken) {
  FileSet set;
  EXPECT_TRUE(set.insert(WithPath("b")));
  EXPECT_TRUE(set.insert(WithPath("a")));
  // "B" is equivalent to the stored "b", so the insert returns false and leaves the first
  // spelling, which the last check of this test reads back.
  EXPECT_FALSE(set.insert(WithPath("B")));
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set.begin()->path, "a");
  // Taking the entries needs an rvalue and gives up the set, so the set's own checks come before
  // it.
  std::vector<File> taken = std::move(set).TakeEntries();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].path, "b");
}

TEST(DigestTextTest, ListEntryAndParseHashAgreeOnEveryCase) {
  const std::string valid = "0123456789abcdefABCDEF0123456789";
  // Two flags, because the readers part ways on text that is too long: 40 characters pass as a
  // list entry but fail in ParseHash.
  struct Case {
    std::string text;
    bool constructorOk, parseHashOk;
  } cases[] = {
      {valid, true, true},
      {valid + "01234567", true, false},  // 40 characters: only the first 32 are read
      {valid.substr(0, 31), false, false},
      {"g" + valid.substr(1), false, false},
      {valid.substr(0, 20) + "g" + valid.substr(21), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Result<File> f = File::FromList(false, false, "p", c.text, 1, {});
    // This has to be an ASSERT: the branches below read the value or the error, and only one of
    // them exists.
    ASSERT_EQ(f.ok(), c.constructorOk);
    if (c.constructorOk) {
      EXPECT_EQ(Hex(f->hash), "0123456789abcdefabcdef0123456789");
      EXPECT_EQ(f->path, "p");
      EXPECT_EQ(f->size, 1);
    } else {
      EXPECT_EQ(f.error().Message(), "Invalid hash: " + c.text);
    }
    File g;
    platform::Status parsed = ParseHash(c.text, g);
    ASSERT_EQ(parsed.ok(), c.parseHashOk);
    if (c.parseHashOk) {
      EXPECT_EQ(Hex(g.hash), "0123456789abcdefabcdef0123456789");
    } else {
      EXPECT_EQ(parsed.error().Message(), "Invalid hash: " + c.text);
    }
  }
}

TEST(DigestTextTest, ParseHashKeepsBytesConvertedBeforeTheFailure) {
  File f;
  // The text is 4 + 26 + 2 = 32 characters long, so its length is right and only the last pair,
  // "zz", fails. By then ff and ee are already stored, so a caller must not take the hash as
  // untouched after an error.
  EXPECT_FALSE(ParseHash("ffee" + std::string(26, '0') + "zz", f));
  EXPECT_EQ(f.hash[0], 0xff);
  EXPECT_EQ(f.hash[1], 0xee);
  EXPECT_EQ(f.path, "");
  EXPECT_EQ(f.size, 0);
}

TEST_F(WithDesktop, FileMD5HashesContentAndEmptyFiles) {
  test_support::TempDir dir;
  dir.Write("empty.bin", "");
  dir.Write("abc.txt", "abc");
  // 200000 bytes are three full blocks of 65536 and a rest of 3392, so both the loop and a short
  // last read count towards the digest.
  dir.Write("big.bin", std::string(200000, 'q'));  // several 64 KiB blocks
  struct Case {
    const char* name;
    const char* md5;
  } cases[] = {
      {"empty.bin", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc.txt", "900150983cd24fb0d6963f7d28e17f72"},
      {"big.bin", "8dd65c27fcb847be3b404c0a49f71e81"},
  };
  for (const Case& c : cases) {
    platform::Result<Md5Digest> d = FileMD5("", (dir.Path() / c.name).string());
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(Hex(*d), c.md5) << c.name;
  }
  EXPECT_TRUE(desktop.Boxes().empty());
}

// What the box of an unreadable file shows: its path and the system's reason, then what
// the run does about it, as text; the errno as caption.
TEST_F(WithDesktop, FileMD5OfAnUnreadableFileNamesPathAndErrorNumber) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir.Path() / "sub");
  struct Case {
    std::string path;
    const char* caption;
    const char* reason;
  } cases[] = {
      {(dir.Path() / "missing.bin").string(), "2", "No such file or directory"},  // ENOENT
      // EISDIR: a folder fails like an unopenable file
      {(dir.Path() / "sub").string(), "21", "Is a directory"},
  };
  for (const Case& c : cases) {
    platform::Result<Md5Digest> d = FileMD5("", c.path);
    ASSERT_FALSE(d) << c.path;
    // FileMD5 only returns the error. The box is built from it here and is never shown, which the
    // last check confirms.
    const Notice box = FileErrorNotice(d.error());
    EXPECT_EQ(box.text, c.path + ": " + c.reason);
    EXPECT_EQ(box.caption, c.caption);
    EXPECT_EQ(box.icon, platform::MbIcon::None);
    // The second argument follows the reason after a blank line; without it the text ends at the
    // reason.
    EXPECT_EQ(FileErrorNotice(d.error(), "What happens next.").text,
              c.path + ": " + c.reason + "\n\nWhat happens next.");
  }
  EXPECT_TRUE(desktop.Boxes().empty());
}

// The bits are read as a floating-point number, not as an integer. As integers 0x8000000000000001
// is far above 1, but as binary64 it is a tiny negative number, so 1 is the greater. Values such
// as 0x5F5E1000 are subnormal and keep their integer order.
TEST(TimestampTest, ComparesBitPatternsAsBinary64) {
  auto ts = [](uint64_t bits) { return Timestamp{bits}; };
  struct Case {
    uint64_t a, b;
    bool greater;  // a > b as binary64
  } cases[] = {
      {1, 0, true},                                    // subnormals keep integer order
      {1, 2, false},
      {2, 1, true},
      {0x7FF0000000000000, 0x7FEFFFFFFFFFFFFF, true},  // infinity above the largest number
      {0x8000000000000000, 0, false},                  // -0.0 equals 0
      {0, 0x8000000000000000, false},
      {1, 0x8000000000000001, true},                   // top bit set: negative
      {0x7FF0000000000001, 0, false},                  // NaN compares false both ways
      {0, 0x7FF0000000000001, false},
      {0x5F5E1000, 0x5F5E0FFF, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ts(c.a).AsDouble() > ts(c.b).AsDouble(), c.greater) << std::hex << c.a << " > " << c.b;
  }
}

}  // namespace
}  // namespace units
