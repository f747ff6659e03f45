/*
 * Feeds update lists as text to the parser and checks what comes out: a set of files, an entry for
 * the launcher, and a status that carries the error. The fixture fills both outputs with stale
 * data before each parse, so a test also proves that the parser resets them. Refused lists fall
 * into two groups, told apart by how the run is to end: EndSteps for unusable XML or paths,
 * Abandon for malformed digests and timestamps. Errors come back in the status and warnings go to
 * a noticeboard, so the recording desktop has to stay empty.
 */
#include "Units/list/UpdateList.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Units/host/HeadlessHost.h"
#include "platform/Desktop.h"
#include "platform/Exception.h"
#include "platform/Text.h"

namespace units {
namespace {

// One digest is in lower and one in upper case, and their first bytes are 0x01 and 0xFE, so a
// single byte shows which of them an entry received.
const std::string kHashA = "0123456789abcdef0123456789abcdef";
const std::string kHashB = "FEDCBA9876543210FEDCBA9876543210";

// The extra text lands directly behind the closing quote of the hash, so it must begin with a
// space. Nothing is escaped: a path with an ampersand has to be passed as XML already.
// Entry("normal", "a", " size=\"1\"") gives an element with path a, kHashA and size 1.
std::string Entry(const std::string& element, const std::string& path, const std::string& extra = "") {
  return "<" + element + " path=\"" + path + "\" hash=\"" + kHashA + "\"" + extra + "/>";
}

class UpdateListTest : public ::testing::Test {
 protected:
  UpdateListTest() { platform::InstallDesktop(&desktop); }
  ~UpdateListTest() override { platform::InstallDesktop(nullptr); }

  // Safe to call repeatedly within one test, since each call starts again from the same stale
  // state. The outputs stay in the fixture for the checks that follow.
  RunStatus Parse(const std::string& bytes) {
    files.clear();
    // The parser must empty a set that arrives with something in it.
    files.insert(*File::FromList(false, false, "stale", kHashA, 1, {}));
    // A list without a launcher must clear this as well, or an entry from an earlier parse would
    // pass for the current one.
    selfEntry.path = "stale";
    return ParseUpdateList(bytes, files, selfEntry);
  }

  // The order is that of the set, sorted without regard to case, and not the order of the list.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const File& f : files) out.push_back(f.path);
    return out;
  }


  RecordingDesktop desktop;
  FileSet files;
  File selfEntry;
};

TEST_F(UpdateListTest, ReadsEntriesFlagsSizesAndTimestamps) {
  // The sizes cover the lenient number format: " 77" skips the blank, "0x10" is hexadecimal and
  // gives 16, "12abc" stops at the first letter and gives 12. The timestamp is hexadecimal without
  // a prefix: 5F5E1000 is 1600000000.
  ASSERT_TRUE(Parse("<files>"
                    "<critical path=\"sys\\core.dll\" size=\"1200\" hash=\"" + kHashA + "\" timestamp=\"5F5E1000\"/>"
                    "<normal path=\"maps\\a.map\" size=\" 77\" hash=\"" + kHashB + "\" once=\"\"/>"
                    "<other path=\"readme.txt\" hash=\"" + kHashA + "\" size=\"0x10\"/>"
                    "<normal path=\"x &amp; y.txt\" hash=\"" + kHashA + "\" size=\"12abc\"/>"
                    "</files>"));
  EXPECT_TRUE(desktop.Boxes().empty());
  EXPECT_EQ(selfEntry.path, "");
  EXPECT_EQ(selfEntry.size, 0);
  ASSERT_EQ(Paths(), (std::vector<std::string>{"maps\\a.map", "readme.txt", "sys\\core.dll", "x & y.txt"}));
  // The entries are taken in sorted order, so sys\core.dll, listed first, comes third. The
  // references point into the set and hold only until the next parse.
  auto it = files.begin();
  const File& map = *it++;
  const File& readme = *it++;
  const File& core = *it++;
  const File& xy = *it++;
  EXPECT_TRUE(core.critical);
  EXPECT_FALSE(core.once);
  EXPECT_EQ(core.size, 1200);
  EXPECT_EQ(core.timestamp.bits, 1600000000u);
  EXPECT_EQ(core.hash[0], 0x01);
  EXPECT_FALSE(map.critical);
  EXPECT_TRUE(map.once);  // present, even with an empty value
  EXPECT_EQ(map.size, 77);
  EXPECT_EQ(map.hash[0], 0xFE);
  EXPECT_EQ(map.timestamp.bits, 0u);
  EXPECT_FALSE(readme.critical);
  EXPECT_EQ(readme.size, 16);
  EXPECT_EQ(xy.size, 12);
}

TEST_F(UpdateListTest, LeadingSelfIsTheLauncherAndALaterOneAFile) {
  // Position decides, not the element's name alone: the first self fills selfEntry and stays out
  // of the set, while b.txt, also a self, becomes an ordinary file.
  ASSERT_TRUE(Parse("<files><self path=\"launcher\" hash=\"" + kHashB + "\" size=\"900\" timestamp=\"5\"/>" +
                    Entry("normal", "a.txt") + Entry("self", "b.txt", " size=\"3\"") + "</files>"));
  EXPECT_EQ(selfEntry.path, "launcher");
  EXPECT_EQ(selfEntry.size, 900);
  EXPECT_EQ(selfEntry.hash[0], 0xFE);
  EXPECT_EQ(selfEntry.timestamp.bits, 0u);  // only path, hash and size are read
  EXPECT_EQ(Paths(), (std::vector<std::string>{"a.txt", "b.txt"}));

  // A leading self without a path is accepted, and it is still read: its missing size gives -1,
  // whereas a list with no self at all leaves 0. An ordinary entry without a path is refused.
  ASSERT_TRUE(Parse("<files><self hash=\"" + kHashB + "\"/></files>"));
  EXPECT_EQ(selfEntry.path, "");  // names no launcher
  EXPECT_EQ(selfEntry.size, -1);
  EXPECT_TRUE(files.empty());
}

TEST_F(UpdateListTest, KeepsTheFirstOfPathsDifferingInCase) {
  // The second entry differs in size and kind as well, so the checks show that the first is kept
  // whole and nothing is merged into it.
  ASSERT_TRUE(Parse("<f>" + Entry("normal", "Data\\A.txt", " size=\"1\"") +
                    Entry("critical", "data\\a.TXT", " size=\"2\"") + "</f>"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->path, "Data\\A.txt");
  EXPECT_EQ(files.begin()->size, 1);
  EXPECT_FALSE(files.begin()->critical);
}

// Paths spelt differently that name one file on disk: the disk can hold only one content
// for both, so the list is refused with a box naming both; the same path in other letter
// case alone is one entry listed twice (the first is kept, above).
TEST_F(UpdateListTest, RefusesTwoEntriesThatNameOneFile) {
  // In a refused row both spellings come to the same path once separators are unified, "." and
  // doubled separators dropped and case folded: a\b\c.dat and a/./b//C.dat both become a/b/c.dat.
  // Rows that differ in case alone must pass, as must names that merely look alike.
  struct Case {
    const char* first;
    const char* second;
    bool refused;
  } cases[] = {
      {"d\\x.txt", "d/x.txt", true},
      {"d\\x.txt", "d\\.\\x.txt", true},
      {"d\\x.txt", "d\\\\x.txt", true},
      {"d\\x.txt", ".\\d\\x.txt", true},
      {"d/x.txt", "D\\X.TXT", true},  // another separator and other letter case
      {"a\\b\\c.dat", "a/./b//C.dat", true},
      {"d\\x.txt", "D\\X.txt", false},  // other letter case only
      {"d\\x.txt", "d\\x.txt", false},
      {"d\\x.txt", "dx.txt", false},
      {"d\\x.txt", "d\\x.txt.bak", false},
      {"d\\x.txt", "e\\x.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    // An unrelated valid entry comes first, so that the empty set checked below shows that a
    // refusal also drops what was already read.
    const RunStatus parsed =
        Parse("<f>" + Entry("normal", "other.txt") + Entry("normal", c.first) + Entry("critical", c.second) + "</f>");
    if (!c.refused) {
      EXPECT_TRUE(parsed);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(files.empty());
    const RunError& error = parsed.error();
    ASSERT_TRUE(error.notice);
    // The later entry is named first, each in its own spelling, so that both can be found in the
    // list.
    EXPECT_EQ(error.notice->caption + " | " + error.notice->text,
              std::string("Error in XML file! | Invalid path: \"") + c.second + "\" names the same file as \"" + c.first +
                  "\"");
    EXPECT_EQ(error.notice->icon, platform::MbIcon::Error);
    EXPECT_FALSE(error.couldNotUpdate);
    EXPECT_EQ(error.end, RunEnd::EndSteps);
  }
}

TEST_F(UpdateListTest, RootWithoutChildrenIsAnEmptyList) {
  // A root without children is a valid list and succeeds, while empty input has no root and is
  // refused.
  ASSERT_TRUE(Parse("<files/>"));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(selfEntry.path, "");
  EXPECT_TRUE(desktop.Boxes().empty());
}

TEST_F(UpdateListTest, UnusableListsAreRefusedWithABox) {
  // A timestamp element is refused at any depth tried here, even as the root. One bad path refuses
  // the whole list, also when a good entry precedes it, and the launcher's path is held to the
  // same rule as the others.
  struct Case {
    std::string list, box;
  } cases[] = {
      {"", "Error in XML file! | No document element found"},
      {"Not found", "Error in XML file! | No document element found"},
      {"<files><normal path=\"a\"", "Error in XML file! | Error parsing start element tag"},
      {"<files><a><b><timestamp/></b></a></files>", "Error in XML file! | Invalid XML (contains <timestamp />)!"},
      {"<timestamp/>", "Error in XML file! | Invalid XML (contains <timestamp />)!"},
      {"<f>" + Entry("normal", "..\\..\\evil.dll") + "</f>", "Error in XML file! | Invalid path: \"..\\..\\evil.dll\""},
      {"<f>" + Entry("normal", "ok.txt") + Entry("normal", "/etc/cron.d/x") + "</f>",
       "Error in XML file! | Invalid path: \"/etc/cron.d/x\""},
      {"<f>" + Entry("normal", "C:\\Windows\\x.dll") + "</f>", "Error in XML file! | Invalid path: \"C:\\Windows\\x.dll\""},
      {"<f>" + Entry("normal", "\\\\host\\share\\x") + "</f>", "Error in XML file! | Invalid path: \"\\\\host\\share\\x\""},
      {"<f>" + Entry("normal", "data\\..\\x") + "</f>", "Error in XML file! | Invalid path: \"data\\..\\x\""},
      {"<f><self path=\"../launcher\" hash=\"" + kHashA + "\"/></f>", "Error in XML file! | Invalid path: \"../launcher\""},
      // An entry that names no file: without a path it would pass for the end marker and
      // end the fetch early; a folder name cannot be written as a file.
      {"<f>" + Entry("normal", "ok.txt") + "<normal hash=\"" + kHashA + "\" size=\"0\"/></f>",
       "Error in XML file! | Invalid path: \"\""},
      {"<f><normal hash=\"" + kHashA + "\" size=\"3\"/></f>", "Error in XML file! | Invalid path: \"\""},
      {"<f>" + Entry("normal", "data\\") + "</f>", "Error in XML file! | Invalid path: \"data\\\""},
      {"<f>" + Entry("normal", "data\\.") + "</f>", "Error in XML file! | Invalid path: \"data\\.\""},
      {"<f>" + Entry("normal", ".") + "</f>", "Error in XML file! | Invalid path: \".\""},
  };
  for (const Case& c : cases) {
    RunStatus parsed = Parse(c.list);
    ASSERT_FALSE(parsed) << c.list;
    // The set held an entry before the call, so this shows that it is emptied on failure too, even
    // when the text is not XML at all.
    EXPECT_TRUE(files.empty()) << c.list;
    // The box alone: the run's status stays as it was, and its end steps follow.
    const RunError& error = parsed.error();
    // The notice is optional, so it has to be asserted before the lines below read through it.
    ASSERT_TRUE(error.notice) << c.list;
    EXPECT_EQ(error.notice->caption + " | " + error.notice->text, c.box);
    EXPECT_EQ(error.notice->icon, platform::MbIcon::Error);
    EXPECT_FALSE(error.couldNotUpdate) << c.list;
    EXPECT_EQ(error.end, RunEnd::EndSteps) << c.list;
  }
  // The parser shows nothing itself: the run does.
  EXPECT_TRUE(desktop.Boxes().empty());
}

TEST_F(UpdateListTest, TimestampAttributeIsAllowedButNotTheElement) {
  ASSERT_TRUE(Parse("<f>" + Entry("normal", "a", " timestamp=\"1\"") + "</f>"));
  // The attribute is hexadecimal text and sets the raw bits, so "1" gives bit pattern 1 and not
  // the number 1.0.
  EXPECT_EQ(files.begin()->timestamp.bits, 1u);
}

TEST_F(UpdateListTest, MalformedDigestsAndTimestampsEndTheRunOnTheStandardErrorDisplay) {
  // The timestamp is read with "0x" put in front, which is why the messages show 0x0x5 and a bare
  // 0x. The last bad one has 17 digits and equals 2 to the power of 64, one more than 64 bits can
  // hold. Digests need their exact length: 34 digits fail for the launcher's hash, 63 or 65 for a
  // SHA-256. An attribute that is present but empty is an error, while a missing sha256 is not.
  struct Case {
    std::string list, error;
  } cases[] = {
      {"<f><normal path=\"a\" hash=\"123\"/></f>", "Invalid hash: 123"},
      {"<f><normal path=\"a\"/></f>", "Invalid hash: "},
      {"<f>stray text</f>", "Invalid hash: "},  // a text node is an entry too
      {"<f><self path=\"l\" hash=\"" + kHashA + "00\"/></f>", "Invalid hash: " + kHashA + "00"},
      {"<f>" + Entry("normal", "a", " timestamp=\"0x5\"") + "</f>", "'0x0x5' is not a valid integer value"},
      {"<f>" + Entry("normal", "a", " timestamp=\"\"") + "</f>", "'0x' is not a valid integer value"},
      {"<f>" + Entry("normal", "a", " timestamp=\"zz\"") + "</f>", "'0xzz' is not a valid integer value"},
      {"<f>" + Entry("normal", "a", " timestamp=\"10000000000000000\"") + "</f>",
       "'0x10000000000000000' is not a valid integer value"},
      {"<f>" + Entry("normal", "a", " sha256=\"" + std::string(63, 'a') + "\"") + "</f>",
       "Invalid sha256: " + std::string(63, 'a')},
      {"<f>" + Entry("normal", "a", " sha256=\"" + std::string(63, 'a') + "g\"") + "</f>",
       "Invalid sha256: " + std::string(63, 'a') + "g"},
      {"<f><self path=\"l\" hash=\"" + kHashA + "\" sha256=\"\"/></f>", "Invalid sha256: "},
      {"<f>" + Entry("normal", "a", " index-sha256=\"" + std::string(65, 'a') + "\"") + "</f>",
       "Invalid index-sha256: " + std::string(65, 'a')},
      {"<f>" + Entry("normal", "a", " index-sha256=\"\"") + "</f>", "Invalid index-sha256: "},
  };
  for (const Case& c : cases) {
    RunStatus parsed = Parse(c.list);
    ASSERT_FALSE(parsed) << "no error for " << c.list;
    const RunError& error = parsed.error();
    // These faults abandon the run, unlike bad paths, which still let the end steps follow. The
    // stray text node has neither path nor hash and reports the hash, so the digest fault takes
    // precedence over the missing path.
    EXPECT_EQ(error.end, RunEnd::Abandon) << c.list;
    ASSERT_TRUE(error.notice) << c.list;
    EXPECT_EQ(error.notice->text, c.error);
    EXPECT_TRUE(files.empty()) << c.list;
  }
  EXPECT_TRUE(desktop.Boxes().empty());
}

TEST_F(UpdateListTest, Sha256IsReadInEitherCaseWhereGiven) {
  const std::string lower = "98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4";
  std::string upper = lower;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(Parse("<f><self path=\"l\" hash=\"" + kHashA + "\" sha256=\"" + lower + "\"/>" +
                    Entry("normal", "a", " sha256=\"" + upper + "\"") + Entry("normal", "b") + "</f>"));
  ASSERT_TRUE(selfEntry.sha256);
  EXPECT_EQ(platform::Sha256Hex(*selfEntry.sha256), lower);
  ASSERT_EQ(files.size(), 2u);
  // The first entry in the set is "a", the one given in upper case. Sha256Hex writes lower case,
  // so equality with the lower-case text shows that both spellings gave the same bytes.
  ASSERT_TRUE(files.begin()->sha256);
  EXPECT_EQ(platform::Sha256Hex(*files.begin()->sha256), lower);
  EXPECT_FALSE(std::next(files.begin())->sha256);  // optional without a key
}

// The chunk index's digest sits beside the others; the entry reads as it would without it,
// and entries without it have none.
TEST_F(UpdateListTest, IndexSha256IsReadBesideTheOtherAttributes) {
  const std::string digest = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
  // The two SHA-256 attributes carry different digests and stand in the opposite order to the
  // checks, so a mix-up between the fields would show. The same goes for size 77 and usize 900.
  ASSERT_TRUE(Parse("<f><critical path=\"big\" size=\"77\" hash=\"" + kHashA + "\" timestamp=\"1f\" index-sha256=\"" +
                    digest + "\" sha256=\"" + std::string(64, 'c') + "\" usize=\"900\"/>" + Entry("normal", "small") +
                    "</f>"));
  ASSERT_EQ(files.size(), 2u);
  const File& big = *files.begin();
  EXPECT_EQ(big.path, "big");
  EXPECT_TRUE(big.critical);
  EXPECT_EQ(big.size, 77);
  EXPECT_EQ(big.usize, 900);
  ASSERT_TRUE(big.sha256);
  EXPECT_EQ(platform::Sha256Hex(*big.sha256), std::string(64, 'c'));
  ASSERT_TRUE(big.indexSha256);
  EXPECT_EQ(platform::Sha256Hex(*big.indexSha256), digest);
  EXPECT_FALSE(std::next(files.begin())->indexSha256);
}

TEST_F(UpdateListTest, TextPreparationHandlesMarksAndLineEnds) {
  // Each line end, whether CR LF, CR or LF, becomes one LF, and text that does not end in one gets
  // it, except empty text. In "a\r\r\nb" the first CR stands alone and the second belongs to the
  // LF, which makes two line ends. A leading byte order mark selects the encoding and is removed.
  // The UTF-16 rows give their length, 12 and 10 bytes, because the text contains zero bytes at
  // which a plain C string would end.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"a", "a\n"},
      {"a\r\nb\rc\nd\n", "a\nb\nc\nd\n"},
      {"a\r\r\nb", "a\n\nb\n"},
      {"\xEF\xBB\xBF<x>\xC3\xA9</x>\r\n", "<x>\xC3\xA9</x>\n"},
      {std::string("\xFF\xFE<\0x\0>\0\r\0\n\0", 12), "<x>\n"},
      {std::string("\xFE\xFF\0<\0x\0>\0\xE9", 10), "<x>\xC3\xA9\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrepareListText(c.bytes), c.text) << c.bytes;
}

TEST_F(UpdateListTest, Utf16ListsParseLikeUtf8) {
  // The line breaks around the entry are part of the test: a text node with words in it counts as
  // an entry, but one of white space must not.
  std::string xml = "<files>\r\n" + Entry("normal", "caf\xC3\xA9.txt") + "\r\n</files>";
  std::u16string units = platform::Utf8ToUtf16(xml);
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  // Little endian puts the low byte first, big endian the high byte. The accented letter is the
  // single unit 0x00E9, so it is written as E9 00 in one and 00 E9 in the other.
  for (char16_t u : units) {
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
    be += static_cast<char>(u >> 8);
    be += static_cast<char>(u & 0xFF);
  }
  for (const std::string& bytes : {le, be, "\xEF\xBB\xBF" + xml, xml}) {
    ASSERT_TRUE(Parse(bytes));
    EXPECT_EQ(Paths(), (std::vector<std::string>{"caf\xC3\xA9.txt"}));
  }
}

// The boxes a parse hands over, in order.
class RecordingNotices : public Noticeboard {
 public:
  // Stores a copy, so the notices can be read after the parse has returned.
  void Notify(const Notice& notice) override { shown.push_back(notice); }
  std::vector<Notice> shown;
};

TEST_F(UpdateListTest, ALongPathWarnsOnTheNoticeboardAndGoesOnWithTheCutPath) {
  const std::string longName(9000, 'n');
  RecordingNotices notices;
  // The warning comes before a later fault's box: the second entry's digest is malformed.
  const std::string list = "<f>" + Entry("normal", longName) + Entry("normal", "short.txt") +
                           "<normal path=\"bad.txt\" hash=\"xyz\"/></f>";
  // The parse fails on the third entry's digest, yet the warning about the first has already
  // reached the board. The fault itself is only returned: the count of one below shows that it is
  // not posted as well.
  EXPECT_FALSE(ParseUpdateList(list, files, selfEntry, nullptr, &notices));
  ASSERT_EQ(notices.shown.size(), 1u);
  // The warning quotes the name in full, all 9000 characters, although only the first 4095 are
  // kept as the path.
  EXPECT_EQ(notices.shown[0].text, "Too long: \"" + longName + "\"");
  EXPECT_EQ(notices.shown[0].caption, "Warning");
  EXPECT_EQ(notices.shown[0].icon, platform::MbIcon::Warning);

  notices.shown.clear();
  // With no other fault in the list, the long path does not make the parse fail. The board was
  // cleared before, so the count below belongs to this call alone.
  ASSERT_TRUE(ParseUpdateList("<f>" + Entry("normal", longName) + "</f>", files, selfEntry, nullptr, &notices));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->path, std::string(4095, 'n'));
  EXPECT_EQ(notices.shown.size(), 1u);
  // The parser itself shows nothing.
  EXPECT_TRUE(desktop.Boxes().empty());
}

}  // namespace
}  // namespace units
