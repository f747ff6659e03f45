// The baked-in settings: the scrambled item format, the flag rule, damaged resources,
// and LoadSettings with its data.dat cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/Desktop.h"
#include "platform/format/Resources.h"
#include "platform/Text.h"
#include "tests/support/RunProgram.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/TestServer.h"
#include "window/AppSettings.h"

namespace window {
namespace {

using test_support::WriteBytes;

// The plain item encoding written out by hand, independent of EncodeSettings.
std::vector<uint8_t> Plain(const std::vector<std::u16string>& items) {
  // Each item is a two-byte count of UTF-16 units, low byte first, followed by the units in the
  // same byte order. u"hi" becomes 2, 0, 'h', 0, 'i', 0. The count has 16 bits, so an item may
  // hold at most 65535 units.
  std::vector<uint8_t> out;
  for (const auto& item : items) {
    out.push_back(static_cast<uint8_t>(item.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(item.size() >> 8));
    for (char16_t c : item) {
      out.push_back(static_cast<uint8_t>(c & 0xFF));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  return out;
}

// XORs each byte with the table, which repeats every 512 bytes. Doing it twice gives the plain
// bytes back. The parameter is a copy, so the caller's bytes stay plain.
std::vector<uint8_t> Scrambled(std::vector<uint8_t> plain) {
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= K[i % 512];
  return plain;
}

// The order is the format: extra text, address, shortcut name, the skipShortcut and extraFlag
// flags, then the game path. The tests replace items by these positions, so a reordering here
// breaks them.
const std::vector<std::u16string> kItems = {u"extra", u"http://127.0.0.1/game/", u"Brindlemoor", u"0", u"1",
                                            u"system\\game.exe"};

TEST(SettingsTest, ScrambleTableIsTheOneStampedLaunchersUse) {
  // Launchers stamped earlier must stay readable: the table never changes.
  EXPECT_EQ(K[0], 0x36);
  EXPECT_EQ(K[1], 0x65);
  EXPECT_EQ(K[511], 0x6D);
  // Each step multiplies what came before, so the hash depends on the order of the bytes as well
  // as their values. The unsigned product wraps, as FNV-1a expects.
  uint32_t hash = 2166136261u;  // FNV-1a over the whole table
  for (uint8_t b : K) hash = (hash ^ b) * 16777619u;
  EXPECT_EQ(hash, 0xD7130F5Au);
}

TEST(SettingsTest, ScramblingRestartsTheTableAtByte512) {
  // A zero byte XORed with the table shows the table byte itself. The length 1030 passes two
  // wraps: index 1029 is 2 * 512 + 5, hence K[5].
  std::vector<uint8_t> bytes(1030, 0);
  ScrambleSettings(bytes);
  EXPECT_EQ(bytes[511], K[511]);
  EXPECT_EQ(bytes[512], K[0]);
  EXPECT_EQ(bytes[513], K[1]);
  EXPECT_EQ(bytes[1029], K[5]);
  ScrambleSettings(bytes);
  EXPECT_EQ(bytes, std::vector<uint8_t>(1030, 0));

  // A resource longer than the table decodes across the wrap.
  std::vector<std::u16string> items = kItems;
  // The wrap falls inside this first text, and the address begins at offset 602, which is table
  // index 90. A decoder that restarted the table for each item would misread it.
  items[0] = std::u16string(300, u'x');  // 602 bytes: item 2 starts past byte 512
  Settings s = *Settings::Decode(Scrambled(Plain(items)), 0.0);
  EXPECT_EQ(s.extraText, items[0]);
  EXPECT_EQ(s.address, items[1]);
  EXPECT_EQ(s.gamePath, items[5]);
}

TEST(SettingsTest, DecodesTheSixItemsInOrder) {
  // The timestamp is no item of the resource: it is handed to Decode separately and must come out
  // unchanged.
  Settings s = *Settings::Decode(Scrambled(Plain(kItems)), 2.5);
  EXPECT_EQ(s.extraText, u"extra");
  EXPECT_EQ(s.address, u"http://127.0.0.1/game/");
  EXPECT_EQ(s.shortcutName, u"Brindlemoor");
  EXPECT_FALSE(s.skipShortcut);
  EXPECT_TRUE(s.extraFlag);
  EXPECT_EQ(s.gamePath, u"system\\game.exe");
  EXPECT_EQ(s.storedTimestamp.AsDouble(), 2.5);
  // No link addresses: the window hides those buttons.
  EXPECT_EQ(s.forumUrl, u"");
  EXPECT_EQ(s.websiteUrl, u"");
  EXPECT_EQ(s.communityUrl, u"");
  // What Stampwright writes is what the launcher reads.
  EXPECT_EQ(*EncodeSettings(kItems), Scrambled(Plain(kItems)));
}

TEST(SettingsTest, TextsKeepEveryCodeUnit) {
  std::vector<std::u16string> items = kItems;
  // The explicit length is needed: built from the pointer alone, the string would end at the zero
  // and hold just "a".
  items[0] = std::u16string(u"a\0b", 3);          // a zero unit is part of the text
  // The count is in code units, not characters: five units up to the space and two for the
  // surrogate pair make 7.
  items[2] = u"لعبة \U0001F3AE";                  // Arabic and a surrogate pair
  items[5] = std::u16string(1, char16_t{0xD800});  // a lone surrogate stays as it is
  Settings s = *Settings::Decode(*EncodeSettings(items), 0.0);
  EXPECT_EQ(s.extraText, items[0]);
  EXPECT_EQ(s.shortcutName, items[2]);
  EXPECT_EQ(s.gamePath, items[5]);
}

TEST(SettingsTest, SixZeroCountsGiveEmptyTextsAndTrueFlags) {
  // Twelve zero bytes are six counts of 0, so this is a complete resource and not a damaged one.
  // The flags come out true because an empty text is not "0".
  Settings s = *Settings::Decode(Scrambled(std::vector<uint8_t>(12, 0)), 0.0);
  EXPECT_EQ(s.extraText, u"");
  EXPECT_EQ(s.address, u"");
  EXPECT_EQ(s.shortcutName, u"");
  EXPECT_EQ(s.gamePath, u"");
  EXPECT_TRUE(s.skipShortcut);
  EXPECT_TRUE(s.extraFlag);
}

TEST(SettingsTest, OnlyExactlyZeroIsFalse) {
  // The whole text is compared, not its numeric value: "00", a "0" with a space beside it and a
  // "0" followed by a zero unit are all true, and so is the word "false".
  struct Case {
    std::u16string text;
    bool value;
  } cases[] = {{u"0", false}, {u"1", true}, {u"", true}, {u"00", true}, {u" 0", true}, {u"0 ", true},
               {std::u16string(u"0\0", 2), true}, {u"false", true}};
  for (const Case& c : cases) {
    std::vector<std::u16string> items = kItems;
    items[3] = c.text;
    items[4] = c.text;
    Settings s = *Settings::Decode(*EncodeSettings(items), 0.0);
    EXPECT_EQ(s.skipShortcut, c.value) << platform::Utf16ToUtf8(c.text);
    EXPECT_EQ(s.extraFlag, c.value) << platform::Utf16ToUtf8(c.text);
  }
}

TEST(SettingsTest, BytesAfterTheSixthItemDoNotChangeIt) {
  const Settings plain = *Settings::Decode(*EncodeSettings(kItems), 0.0);
  // The tails are half a count, a count of 65535 with 3 bytes behind it, a count of 0xABAB (43947
  // units) with 598 bytes behind it, and a well-formed seventh item that is no web address. Damage
  // here is tolerated, whereas damage within the first six items makes decoding fail.
  for (std::vector<uint8_t> tail : {std::vector<uint8_t>{0x7F}, std::vector<uint8_t>{0xFF, 0xFF, 1, 2, 3},
                                    std::vector<uint8_t>(600, 0xAB), Plain({u"ftp://x/"})}) {
    std::vector<uint8_t> bytes = Plain(kItems);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    Settings s = *Settings::Decode(Scrambled(bytes), 0.0);
    EXPECT_EQ(DescribeSettings(s), DescribeSettings(plain)) << tail.size();
  }
}

TEST(SettingsTest, LinkAddressesAfterTheSixthItemAreTakenWhenTheyAreWebAddresses) {
  std::vector<std::u16string> items = kItems;
  // Items seven to nine are the forum, website and community addresses, by position. The empty
  // eighth item must stay in place, or the last address would be taken for the website. The scheme
  // is matched whatever its case, and the text is kept as written.
  items.insert(items.end(), {u"https://forum.example/login", u"", u"HTTP://chat.example/"});
  Settings s = *Settings::Decode(*EncodeSettings(items), 0.0);
  EXPECT_EQ(s.forumUrl, u"https://forum.example/login");
  EXPECT_EQ(s.websiteUrl, u"");  // empty: not set
  EXPECT_EQ(s.communityUrl, u"HTTP://chat.example/");
  EXPECT_EQ(s.address, kItems[1]);

  items[6] = u"file:///etc/passwd";  // only web addresses are taken
  EXPECT_EQ(Settings::Decode(*EncodeSettings(items), 0.0)->forumUrl, u"");
}

TEST(SettingsTest, ItemsRunningPastTheEndAreDamaged) {
  std::vector<uint8_t> six = Plain(kItems);
  std::vector<uint8_t> count_past_end = six;
  // The last count still says 15 units, which need 30 bytes, but 29 are left.
  count_past_end.resize(six.size() - 1);  // the last text is one byte short
  std::vector<uint8_t> huge_count = Plain({u"a", u"b", u"c", u"d", u"e"});
  // The sixth count asks for 65535 units, or 131070 bytes, where 2 remain. The reader has to check
  // the count against what is left before it reads the text.
  huge_count.insert(huge_count.end(), {0xFF, 0xFF, 'x', 0});
  struct Case {
    const char* what;
    std::vector<uint8_t> plain;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0}},
      {"five items", Plain({u"a", u"b", u"c", u"d", u"e"})},
      {"five items and half a count", [] {
         auto b = Plain({u"a", u"b", u"c", u"d", u"e"});
         // One byte is left where a count needs two, so the sixth item fails before its length is
         // known.
         b.push_back(0);
         return b;
       }()},
      {"last text cut short", count_past_end},
      {"count of 65535 over 2 bytes", huge_count},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Settings::Decode(Scrambled(c.plain), 0.0).ok()) << c.what;
  }
}

TEST(SettingsTest, ReadItemStaysWithinTheBufferAndKeepsItsPlace) {
  // The first item takes 6 bytes. The second claims 3 units, or 6 bytes, but after its count just
  // 2 bytes remain.
  const std::vector<uint8_t> bytes = {2, 0, 'h', 0, 'i', 0, 3, 0, 'x', 0};
  ItemCursor cursor{bytes, 0};
  EXPECT_EQ(*ReadItem(cursor), u"hi");
  EXPECT_EQ(cursor.position, 6u);
  EXPECT_FALSE(ReadItem(cursor).ok());
  // A failed read leaves the cursor at the start of the item, at 6, and not behind the count, at
  // 8.
  EXPECT_EQ(cursor.position, 6u);
}

// LoadSettings over a resource set and a launcher folder.
class LoadSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::InstallDesktop(&desktop);
    // AppSettings is a global that outlives each test, so it is reset here; otherwise values
    // loaded by an earlier test could satisfy or spoil the checks.
    AppSettings = Settings();
  }

  // The bytes are stored as given, so the caller passes them already scrambled.
  platform::ResourceArchive WithSettings(const std::vector<uint8_t>& stored) {
    return platform::ResourceArchive::FromBytes(
        platform::BuildResourceArchive({{platform::ResourceType::RcData, SettingsResourceId, stored}}));
  }

  std::string Folder() const { return dir.Path().string() + "/"; }

  test_support::RecordingDesktop desktop;
  test_support::TempDir dir;
};

TEST_F(LoadSettingsTest, MissingOrDamagedResourceFailsWithTheTextOfItsBox) {
  // The texts separate a resource that is absent from one that is present but cannot be decoded.
  // An RcData resource under another id counts as absent.
  struct Case {
    const char* what;
    platform::ResourceArchive archive;
    const char* boxText;
  } cases[] = {
      {"no resources at all", platform::ResourceArchive(), NoSettingsText},
      {"no settings resource",
       platform::ResourceArchive::FromBytes(
           platform::BuildResourceArchive({{platform::ResourceType::RcData, uint16_t{1}, {1, 2, 3}}})),
       NoSettingsText},
      {"two items only", WithSettings(Scrambled(Plain({u"a", u"b"}))), DamagedSettingsText},
  };
  for (const Case& c : cases) {
    const platform::Status loaded = LoadSettings(c.archive, Folder());
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error().context, c.boxText) << c.what;
    // The two-item resource does hold an address, "b", yet it must not reach AppSettings: a failed
    // load leaves no partly decoded settings behind.
    EXPECT_EQ(AppSettings.address, u"") << c.what;
  }
  // The caller shows the box: loading itself shows nothing.
  EXPECT_TRUE(desktop.boxes.empty());
}

TEST_F(LoadSettingsTest, StoredTimestampComesFromDataDatBesideTheGame) {
  // The file is looked for in the game path's folder: "system\game.exe" leads to system/data.dat,
  // "game.exe" to data.dat in the launcher folder itself. Its bytes fill the timestamp from the
  // lowest up, so 01 02 03 gives 0x030201, and the 8-byte case is the double 2.5.
  struct Case {
    const char* what;
    std::u16string gamePath;
    const char* cacheFile;  // relative to the launcher folder; null: none
    // Contents with zero bytes need an explicit length. The literal before "abcd" is split because
    // a hex escape would otherwise swallow those letters as further digits.
    std::string content;
    uint64_t bits;
  } cases[] = {
      {"no data.dat", u"system\\game.exe", nullptr, "", 0},
      {"3 bytes fill the low bytes", u"system\\game.exe", "system/data.dat", "\x01\x02\x03", 0x030201},
      {"8 bytes", u"system\\game.exe", "system/data.dat", std::string("\x00\x00\x00\x00\x00\x00\x04\x40", 8),
       0x4004000000000000},
      {"12 bytes: the first 8 count", u"system\\game.exe", "system/data.dat",
       std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F" "abcd", 12), 0x3FF0000000000000},
      {"game path without a folder", u"game.exe", "data.dat", "\x05", 5},
      {"data.dat of another folder is not read", u"game.exe", "system/data.dat", "\x05", 0},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps one case's data.dat from being found by the next.
    test_support::TempDir launcher;
    if (c.cacheFile) launcher.Write(c.cacheFile, c.content);
    std::vector<std::u16string> items = kItems;
    items[5] = c.gamePath;
    AppSettings = Settings();
    // A missing data.dat is no failure: loading succeeds and the timestamp bits stay 0.
    ASSERT_TRUE(LoadSettings(WithSettings(*EncodeSettings(items)), launcher.Path().string() + "/").ok()) << c.what;
    EXPECT_EQ(AppSettings.storedTimestamp.bits, c.bits) << c.what;
    EXPECT_EQ(AppSettings.gamePath, c.gamePath) << c.what;
    EXPECT_EQ(AppSettings.address, kItems[1]) << c.what;
  }
  EXPECT_TRUE(desktop.boxes.empty());
}

// LoadSettings shows nothing itself: it hands over the text of the box the launcher then
// shows, naming the file and the system's reason.
TEST_F(LoadSettingsTest, UnreadableDataDatFailsWithTheTextOfItsBox) {
  // A link that leads to itself cannot be opened, even by root.
  std::filesystem::create_directories(dir.Path() / "system");
  // The target is relative to the link's own folder, so the link names itself and opening it fails
  // with ELOOP.
  std::filesystem::create_symlink("data.dat", dir.Path() / "system" / "data.dat");
  const platform::Status loaded = LoadSettings(WithSettings(*EncodeSettings(kItems)), Folder());
  ASSERT_FALSE(loaded.ok());
  // Unlike a missing file, one that exists but cannot be opened fails the load. The text joins the
  // folder, the path with "/" and the system's reason, then the hint on its own line.
  EXPECT_EQ(loaded.error().context, "Cannot open file \"" + Folder() + "system/data.dat\". " + std::strerror(ELOOP) +
                                        "\n" + StateCacheUnreadableHint);
  EXPECT_TRUE(desktop.boxes.empty());
}

}  // namespace
}  // namespace window
