// The built launcher, stampwright and imagepack, run as programs on copies in
// temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "Units/trust/Channel.h"
#include "Units/trust/Signature.h"
#include "platform/format/Resources.h"
#include "platform/Text.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestServer.h"
#include "platform/format/ImagePack.h"
#include "window/AppSettings.h"

namespace {

using window::AppSettings;
using window::DescribeSettings;
using window::LoadSettings;

using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::RunResult;
using test_support::WriteBytes;
namespace fs = std::filesystem;

// The macros name the programs under test. kLauncher itself is only copied, read and asked for its
// version and help; stampwright gets it as a copy, because stamping rewrites its target in place.
const std::string kLauncher = LAUNCHER_PROGRAM;
const std::string kStampwright = STAMPWRIGHT_PROGRAM;
const std::string kImagepack = IMAGEPACK_PROGRAM;
// Holds the pictures that picture specs are built from and that exported or stamped pictures are
// compared with, byte for byte.
const fs::path kImages = fs::path(RESOURCES_DIR) / "images";

// Streamed into assertions so that a failed child run shows its exit code and both streams. The
// "stderr:" label follows stdout directly, so output without a final newline runs into it.
std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// googletest builds a new fixture for each test, so every test starts from its own folder and an
// unstamped launcher. AppSettings is not part of that: it is one object shared by the whole
// process, and it keeps what the last LoadSettings put there. A test must therefore call
// LoadSettings on its launcher before it reads AppSettings.
class ToolsTest : public ::testing::Test {
 protected:
  // copy_file throws when the built launcher is missing, which ends the test here instead of
  // letting it go on with no file to stamp.
  void SetUp() override {
    launcher = dir.Path() / "launcher";
    fs::copy_file(kLauncher, launcher);
  }

  // Takes the options by value because it puts the program and the launcher's path in front of
  // them: Stamp({"--show"}) runs stampwright with the arguments LAUNCHER --show. The exit code is
  // left to the caller, since many tests expect a refusal.
  RunResult Stamp(std::vector<std::string> options) {
    options.insert(options.begin(), {kStampwright, launcher.string()});
    return RunProgram(options);
  }

  // Besides the launcher it holds the input files of the tests, and its path with a slash added is
  // the base folder given to LoadSettings, below which the game's path is resolved.
  test_support::TempDir dir;
  // Set in SetUp. Tests that expect a refusal read its bytes before and after the run, as a
  // refused stamp must not change even one.
  fs::path launcher;
};

// Reads the built launcher directly, without a stamp, so it pins what the build attaches. String
// identifiers come in two sets: a text of the second language has the number of its English
// counterpart plus 100, as 0 and 100 or 4 and 104 show.
TEST_F(ToolsTest, BuiltLauncherCarriesEverythingButSettings) {
  platform::ResourceArchive archive = platform::ResourceArchive::FromFile(kLauncher);
  // Must stop the test when it fails: the font check further down dereferences what Load returns,
  // which holds nothing if the archive could not be read.
  ASSERT_EQ(archive.GetState(), platform::ResourceArchive::State::Valid) << archive.Problem();
  using platform::ResourceType;
  EXPECT_TRUE(archive.Find(ResourceType::RcData, uint16_t{1}));
  // Compares the size with the font installed on the build machine, so this test needs that font
  // file at this path; file_size throws if it is not there.
  EXPECT_EQ(archive.Load(ResourceType::RcData, "caladea")->size(),
            fs::file_size("/usr/share/fonts/truetype/crosextra/Caladea-Regular.ttf"));
  EXPECT_TRUE(archive.Find(ResourceType::Design, "TMAINFORM"));
  EXPECT_FALSE(archive.Find(ResourceType::RcData, uint16_t{64832}));
  // Turns an absent string into the text "<missing>", so that a gap can be compared like any other
  // value and a lost string gives a readable failure instead of a dereference of nothing.
  auto text = [&](uint16_t id) {
    auto bytes = archive.Load(ResourceType::StringTable, id);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  };
  EXPECT_EQ(text(0), "CALADEA|Caladea");
  EXPECT_EQ(text(100), "CALADEA|Caladea");
  EXPECT_EQ(text(4), "Downloading ");
  EXPECT_EQ(text(104), "تحميل %s");
  EXPECT_EQ(text(16).substr(0, 14), "FILE IN USE!\n\n");
  EXPECT_EQ(text(117), "Path is case-sensitive - try to correct it.");
  // Pins that both languages have a gap at the same place. Whoever adds a text with number 18 or
  // 118 has to change these two lines with it.
  EXPECT_EQ(text(18), "<missing>");
  EXPECT_EQ(text(118), "<missing>");
  EXPECT_EQ(text(64834), "Play Brindlemoor");
  EXPECT_EQ(text(64837), "system\\Brindlemoor.exe");
}

// Follows one set of options through both readers: stampwright's --show and the launcher's
// LoadSettings must produce the same `expected` text. In the --show output it is only searched
// for, since the name and the language texts are printed around it; DescribeSettings must return
// exactly it.
TEST_F(ToolsTest, StampedSettingsReadBackThroughTheLauncher) {
  // The options are given in another order than the settings are printed in, so the output cannot
  // simply mirror the command line. Note the turned sense of one of them: --make-shortcut is shown
  // as "skipShortcut: false", while --extra-flag 1 is shown as "extraFlag: true".
  RunResult stamp = Stamp({"--address", "http://127.0.0.1:8080/files/", "--game-path", "system\\game.exe",
                           "--shortcut", "Brindlemoor Online", "--make-shortcut", "--extra-text", "note",
                           "--extra-flag", "1"});
  ASSERT_EQ(stamp.exitCode, 0) << Describe(stamp);
  const std::string expected =
      "extraText: note\n"
      "address: http://127.0.0.1:8080/files/\n"
      "shortcutName: Brindlemoor Online\n"
      "skipShortcut: false\n"
      "extraFlag: true\n"
      "gamePath: system\\game.exe\n"
      "forumUrl: (not set: the button is hidden)\n"
      "websiteUrl: (not set: the button is hidden)\n"
      "communityUrl: (not set: the button is hidden)\n";
  RunResult show = Stamp({"--show"});
  ASSERT_EQ(show.exitCode, 0) << Describe(show);
  EXPECT_NE(show.out.find(expected), std::string::npos) << show.out;

  fs::create_directories(dir.Path() / "system");
  // The file lies in the folder of the stamped game path, system\game.exe, and is found there
  // although the path is written with a backslash. The length 8 must be given: the text begins
  // with a zero byte, so without it the string would be empty. The eight bytes come back as the
  // double 1.0 below.
  WriteBytes(dir.Path() / "system" / "data.dat", std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8));
  // The launcher's own reader sees the same, with the stored timestamp beside the game.
  ASSERT_TRUE(LoadSettings(platform::ResourceArchive::FromFile(launcher), dir.Path().string() + "/").ok());
  EXPECT_EQ(DescribeSettings(AppSettings), expected);
  EXPECT_EQ(AppSettings.storedTimestamp.AsDouble(), 1.0);

  // Stamping again with defaults: item 4 "1", item 5 "0", link addresses given.
  ASSERT_EQ(Stamp({"--address", "https://a.example/", "--game-path", "game.exe", "--shortcut", "G",
                   "--website-url", "https://site.example/"})
                .exitCode,
            0);
  // Nothing of the first stamp's --make-shortcut and --extra-flag 1 survives: both were left out
  // this time, so both settings go back to their defaults. A setting that should stay has to be
  // given again.
  show = Stamp({"--show"});
  EXPECT_NE(show.out.find("skipShortcut: true\nextraFlag: false\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("websiteUrl: https://site.example/\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("forumUrl: (not set: the button is hidden)\n"), std::string::npos);
}

// The publisher's key travels as an optional tenth item: --show prints it, the launcher
// reads it, and a launcher whose stored key is damaged refuses to run without it.
// --show prints what a player will read, escaped for the terminal: the name and where it
// shows, the settings with the links that stay hidden, and every language's texts.
TEST_F(ToolsTest, ShowPrintsEverythingAPlayerSeesEscaped) {
  // The shortcut name contains a raw escape character and the extra text a line break. Both are
  // accepted here, unlike in --name, so --show has to make them harmless to the terminal when it
  // prints them.
  ASSERT_EQ(Stamp({"--address", "http://h.example/", "--game-path", "bin\\game.sh", "--shortcut", "My \x1b[31mGame",
                   "--extra-text", "line one\nline two", "--forum-url", "https://forum.example/"})
                .exitCode,
            0);
  RunResult unbranded = Stamp({"--show"});
  ASSERT_EQ(unbranded.exitCode, 0) << Describe(unbranded);
  // No --name was given yet, so the name is still the one the launcher was built with, and the
  // stamped shortcut name does not take its place. starts_with also pins that the name is printed
  // first.
  EXPECT_TRUE(unbranded.out.starts_with("name: Brindlemoor\n")) << unbranded.out;

  // --name works without the settings options and leaves the stamped settings alone: the lines
  // expected below still contain the extra text, shortcut and forum link of the stamp before.
  RunResult named = Stamp({"--name", "Ashfall Online"});
  ASSERT_EQ(named.exitCode, 0) << Describe(named);
  RunResult show = Stamp({"--show"});
  ASSERT_EQ(show.exitCode, 0) << Describe(show);
  // Each entry is one unbroken stretch of the output, often several lines long. The order within
  // an entry is thereby checked, the order of the entries among themselves is not. The doubled
  // backslashes stand for escapes that --show must print as visible characters, so a text with
  // line breaks stays on one line.
  const std::string expected_lines[] = {
      "name: Ashfall Online\nwindowTitle: Ashfall Online\nwindowClass: Ashfall Online\n"
      "desktopComment: Play Ashfall Online\n",
      "extraText: line one\\nline two\n",
      "shortcutName: My \\x1B[31mGame\n",
      "gamePath: bin\\game.sh\n",
      "forumUrl: https://forum.example/\nwebsiteUrl: (not set: the button is hidden)\n",
      "language 0:\n  0: CALADEA|Caladea\n  1: Checking files, please wait...\n",
      "  16: FILE IN USE!\\n\\nYour game",
      "language 100:\n  100: CALADEA|Caladea\n",
  };
  for (const std::string& line : expected_lines) {
    EXPECT_NE(show.out.find(line), std::string::npos) << line << "\n---\n" << show.out;
  }
  // Finding the escaped form above would not rule out a raw copy elsewhere, for instance in
  // another line that repeats the shortcut name, so the whole output is searched.
  EXPECT_EQ(show.out.find('\x1b'), std::string::npos) << "no raw control character reaches the terminal";

  // A string table of the admin's own without the name: the design's caption.
  WriteBytes(dir.Path() / "strings.txt", "0 \"CALADEA|Caladea\"\n1 \"Hello\"\n");
  // --strings replaces the whole string table, and the name stamped before goes with it. Given
  // together with --name in one run, as below, the name is put into the new table whichever
  // strings the file holds.
  ASSERT_EQ(Stamp({"--strings", (dir.Path() / "strings.txt").string()}).exitCode, 0);
  EXPECT_TRUE(Stamp({"--show"}).out.starts_with("name: Brindlemoor\n"));
  ASSERT_EQ(Stamp({"--strings", (dir.Path() / "strings.txt").string(), "--name", "Ashfall"}).exitCode, 0);
  EXPECT_TRUE(Stamp({"--show"}).out.starts_with("name: Ashfall\n"));
}

TEST_F(ToolsTest, StampedPublicKeyReadsBackAndADamagedOneIsNoSilentNone) {
  // The key pair is new in each run, so every expected text has to be built from `key` and none
  // can be written out as a literal.
  const units::PublicKey key = units::PublicKeyOf(units::GenerateSecretKey());
  WriteBytes(dir.Path() / "publish.pub", units::FormatPublicKeyFile(key));
  RunResult stamp = Stamp({"--address", "https://h.example/", "--game-path", "game.exe", "--shortcut", "G",
                           "--public-key", (dir.Path() / "publish.pub").string()});
  ASSERT_EQ(stamp.exitCode, 0) << Describe(stamp);
  RunResult show = Stamp({"--show"});
  // The searched text spans the end of the line before, which pins that the key is printed
  // directly after the last link.
  EXPECT_NE(show.out.find("communityUrl: (not set: the button is hidden)\npublicKey: " + units::PublicKeyLine(key) +
                          " (key ID " + units::KeyIdText(key.id) + ")\n"),
            std::string::npos)
      << show.out;
  ASSERT_TRUE(LoadSettings(platform::ResourceArchive::FromFile(launcher), dir.Path().string() + "/").ok());
  ASSERT_TRUE(AppSettings.publicKey);
  EXPECT_EQ(AppSettings.publicKey->key, key.key);

  // The same items with the key's text cut short.
  std::vector<std::u16string> items = {u"", u"https://h.example/", u"G", u"1", u"0", u"game.exe", u"", u"", u"",
                                       platform::Utf8ToUtf16(units::PublicKeyLine(key).substr(0, 20))};
  // The items are positional, in the order in which --show prints the settings: extra text,
  // address, shortcut, the two flags, game path, three links, then the key. With only 20
  // characters of the key's text, Decode must fail as a whole. Returning the other settings
  // without a key would turn a launcher that demands signatures into one that takes unsigned
  // lists.
  EXPECT_FALSE(window::Settings::Decode(*window::EncodeSettings(items), 0.0).ok());
  items.back().clear();  // an empty tenth item is no key
  EXPECT_FALSE(window::Settings::Decode(*window::EncodeSettings(items), 0.0)->publicKey);
}

// The channel and the earliest signing time travel as items 11 and 12: --show prints
// them (or what holds without them), the launcher reads them, and a damaged one is no
// silent none.
TEST_F(ToolsTest, StampedChannelAndEarliestTimeReadBack) {
  // The three cases stamp the same launcher one after the other. They do not disturb each other
  // because each one gives --public-key, which states channel and time anew: the second case
  // expects no channel and time 0 although the first has just stamped "live" and 1700000000.
  const units::PublicKey key = units::PublicKeyOf(units::GenerateSecretKey());
  WriteBytes(dir.Path() / "publish.pub", units::FormatPublicKeyFile(key));
  const std::string pub = (dir.Path() / "publish.pub").string();
  // `shown` is what must follow the key's line immediately, `channel` and `signedAfter` what the
  // launcher must read. The last case ends at a site's root, where the address offers no folder
  // name to take a channel from; the stamp still succeeds and only prints a note.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string shown;  // the lines after publicKey
    std::u16string channel;
    uint64_t signedAfter;
    const char* note;  // on stderr, or nothing
  } cases[] = {
      {"both stamped",
       {"--address", "https://h.example/games/beta/", "--channel", "live", "--signed-after", "1700000000"},
       "channel: live\nsignedAfter: 1700000000 (2023-11-14 22:13:20 UTC)\n",
       u"live",
       1700000000,
       nullptr},
      {"from the address",
       {"--address", "https://h.example/games/beta/"},
       "channel: (not stamped: beta, the address's last folder name)\nsignedAfter: (not stamped: any)\n",
       u"",
       0,
       nullptr},
      {"at a site's root",
       {"--address", "https://h.example/"},
       std::string("channel: ") + window::kNoChannelText + "\nsignedAfter: (not stamped: any)\n",
       u"",
       0,
       "has no folder name, so the launcher has no channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--game-path", "game.exe", "--shortcut", "G", "--public-key", pub};
    options.insert(options.end(), c.options.begin(), c.options.end());
    RunResult stamp = Stamp(options);
    ASSERT_EQ(stamp.exitCode, 0) << Describe(stamp);
    // With a note, both sides are true only if stderr contains it. Without one, both sides are
    // false whatever stderr says, and the && keeps the null pointer from reaching find().
    EXPECT_EQ(c.note != nullptr && stamp.err.find(c.note) != std::string::npos, c.note != nullptr) << stamp.err;
    RunResult show = Stamp({"--show"});
    const std::string keyLine = "publicKey: " + units::PublicKeyLine(key) + " (key ID " + units::KeyIdText(key.id) + ")\n";
    EXPECT_NE(show.out.find(keyLine + c.shown), std::string::npos) << show.out;
    ASSERT_TRUE(LoadSettings(platform::ResourceArchive::FromFile(launcher), dir.Path().string() + "/").ok());
    EXPECT_EQ(AppSettings.channel, c.channel);
    EXPECT_EQ(AppSettings.signedAfter, c.signedAfter);
  }

  // The complete list must decode first; only then do the failures below prove anything about the
  // one item that was changed.
  std::vector<std::u16string> items = {u"", u"https://h.example/", u"G", u"1", u"0", u"game.exe", u"", u"", u"",
                                       platform::Utf8ToUtf16(units::PublicKeyLine(key)), u"live", u"1700000000"};
  EXPECT_TRUE(window::Settings::Decode(*window::EncodeSettings(items), 0.0).ok());
  items[10] = u"li\tve";
  EXPECT_FALSE(window::Settings::Decode(*window::EncodeSettings(items), 0.0).ok());
  // The channel is put right again before the time is spoiled, so that the next failure can only
  // come from the time. Read as a floating-point number, 17e8 would be 1700000000, the very value
  // accepted above, yet the text is refused.
  items[10] = u"live";
  items[11] = u"17e8";
  EXPECT_FALSE(window::Settings::Decode(*window::EncodeSettings(items), 0.0).ok());
}

// The earliest time taken from the signature live at the address: its signed comment
// must be the stamped key's, unchanged, and of the launcher's channel.
TEST_F(ToolsTest, EarliestTimeComesFromASignatureOfTheLaunchersChannel) {
  // Two key pairs: the launcher is stamped with the public key from `keys`, and `other` serves to
  // make a signature that is sound in itself but comes from the wrong key.
  test_support::TempDir keys, other;
  ASSERT_EQ(RunProgram({PUBLISH_PROGRAM, "--keygen", keys.Path().string()}).exitCode, 0);
  ASSERT_EQ(RunProgram({PUBLISH_PROGRAM, "--keygen", other.Path().string()}).exitCode, 0);
  const fs::path game = dir.Path() / "game";
  fs::create_directories(game);
  WriteBytes(game / "a.txt", "a");
  const fs::path live = dir.Path() / "www" / "live";
  // The output folder is named "live" and no --channel is given, so the list is signed for channel
  // "live". The changed comment and the refusal text below depend on that name.
  ASSERT_EQ(RunProgram({PUBLISH_PROGRAM, game.string(), live.string(), "--sign", (keys.Path() / "publish.key").string()})
                .exitCode,
            0);
  const std::string signature = ReadBytes(live / "files.xml.minisig");
  auto parsed = units::ParseSignature(signature);
  ASSERT_TRUE(parsed);
  // publish picks the time when it signs, so the expected value cannot be known beforehand and is
  // taken from the signature's own comment.
  const uint64_t signedAt = *units::TrustedTime(parsed->trustedComment);

  // Writes a text to a file in the test's folder and returns the path, so that the case table can
  // create its input files in place.
  auto variant = [&](const std::string& name, const std::string& text) {
    WriteBytes(dir.Path() / name, text);
    return (dir.Path() / name).string();
  };
  std::string changed = signature;
  // Both texts are 12 characters long, and the signature over the comment stays as it was, so it
  // no longer fits. The case that uses this file stamps an address ending in /beta/: the forged
  // channel would match, and only the check of the comment's signature can refuse it.
  changed.replace(changed.find("channel:live"), 12, "channel:beta");
  // The other key signs the same trusted comment, with the right time and channel, so that nothing
  // but the key differs. The signed content is just the word "list"; the case expects the key to
  // be named as the reason.
  auto secret = units::ParseSecretKey(ReadBytes(other.Path() / "publish.key"));
  ASSERT_TRUE(secret);
  // The second case shows that a stamped channel outranks the address: the address ends in /x/,
  // but --channel live makes the signature fit. In the third there is no --channel, so the
  // address's beta is compared with the signature's live.
  struct Case {
    const char* name;
    std::string file;
    std::string address;
    std::vector<std::string> extra;
    const char* refusal;  // nothing: stamped with the signature's time
  } cases[] = {
      {"the live list's", (live / "files.xml.minisig").string(), "https://h.example/live/", {}, nullptr},
      {"the live list's, channel stamped", (live / "files.xml.minisig").string(), "https://h.example/x/",
       {"--channel", "live"}, nullptr},
      {"another channel's", (live / "files.xml.minisig").string(), "https://h.example/beta/", {},
       "signs a list of channel \"live\", and this launcher takes channel \"beta\" only"},
      {"a changed comment", variant("changed.minisig", changed), "https://h.example/beta/", {},
       "its signed comment was changed after signing"},
      {"another key's", variant("other.minisig", units::FormatSignatureFile(
                                                     units::Sign(*secret, "list", parsed->trustedComment), "x")),
       "https://h.example/live/", {}, "is signed with another key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--address", c.address, "--game-path", "game.exe", "--shortcut", "G",
                                        "--public-key", (keys.Path() / "publish.pub").string(),
                                        "--signed-after-signature", c.file};
    options.insert(options.end(), c.extra.begin(), c.extra.end());
    // Read anew for each case, since the cases before may have stamped the launcher. A refusal is
    // then compared with the state directly before it, not with the built file.
    const std::string before = ReadBytes(launcher);
    RunResult stamp = Stamp(options);
    if (c.refusal) {
      EXPECT_EQ(stamp.exitCode, 1) << Describe(stamp);
      EXPECT_NE(stamp.err.find(c.refusal), std::string::npos) << Describe(stamp);
      EXPECT_EQ(ReadBytes(launcher), before);
      continue;
    }
    ASSERT_EQ(stamp.exitCode, 0) << Describe(stamp);
    ASSERT_TRUE(LoadSettings(platform::ResourceArchive::FromFile(launcher), dir.Path().string() + "/").ok());
    EXPECT_EQ(AppSettings.signedAfter, signedAt);
  }
}

// Stamping again states the settings anew, but a stamped key is never dropped by
// leaving --public-key out: without it, launchers would take unsigned lists from then on,
// and nobody would notice. Only --no-public-key removes it. Every change is printed, one
// line a setting.
TEST_F(ToolsTest, RestampingKeepsThePublicKeyUnlessRemovedAndSaysWhatChanged) {
  const units::PublicKey key = units::PublicKeyOf(units::GenerateSecretKey());
  const fs::path key_file = dir.Path() / "publish.pub";
  WriteBytes(key_file, units::FormatPublicKeyFile(key));
  // The form in which a key appears in every printed line below: its text followed by its
  // identifier in brackets.
  const std::string key_text = units::PublicKeyLine(key) + " (key ID " + units::KeyIdText(key.id) + ")";
  // Loads the launcher's file into AppSettings on each call, so the result is the key stamped now
  // and not one left from an earlier step. It uses EXPECT because ASSERT returns without a value,
  // which a lambda with a result does not allow.
  auto stamped_key = [&]() -> std::optional<units::PublicKey> {
    EXPECT_TRUE(LoadSettings(platform::ResourceArchive::FromFile(launcher), dir.Path().string() + "/").ok());
    return AppSettings.publicKey;
  };

  // On a launcher without any settings the old side of each change reads "(not stamped)". Once
  // there are settings but no key, it reads "(none)" instead, as the last step below shows.
  RunResult first = Stamp({"--address", "https://h.example/", "--game-path", "game.exe", "--shortcut", "G",
                           "--website-url", "https://site.example/", "--public-key", key_file.string()});
  ASSERT_EQ(first.exitCode, 0) << Describe(first);
  EXPECT_NE(first.out.find("address: (not stamped) -> https://h.example/\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("extraText: (not stamped) -> (empty)\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("publicKey: (not stamped) -> " + key_text + "\n"), std::string::npos) << first.out;

  // The steps build on one another: each stamps the launcher that the step before left, so they
  // cannot be reordered or taken out singly. `printed` is the complete standard output, so an
  // additional line fails the step as well. In the first, the link left out is cleared while the
  // key left out is kept, which is the difference this test is about.
  struct Step {
    const char* what;
    std::vector<std::string> options;
    std::string printed;  // exactly
    bool keyAfter;
  } steps[] = {
      {"another address, no link, no key named",
       {"--address", "https://h2.example/", "--game-path", "game.exe", "--shortcut", "G"},
       "address: https://h.example/ -> https://h2.example/\n"
       "websiteUrl: https://site.example/ -> (not set: the button is hidden)\n"
       "publicKey kept: " + key_text + "; --no-public-key removes it\n",
       true},
      {"the same again", {"--address", "https://h2.example/", "--game-path", "game.exe", "--shortcut", "G"},
       "no setting changed\npublicKey kept: " + key_text + "; --no-public-key removes it\n", true},
      {"the key removed on purpose",
       {"--address", "https://h2.example/", "--game-path", "game.exe", "--shortcut", "G", "--no-public-key"},
       "publicKey: " + key_text + " -> (none)\n", false},
      {"no key to keep", {"--address", "https://h2.example/", "--game-path", "game.exe", "--shortcut", "G"},
       "no setting changed\n", false},
      {"the key stamped again",
       {"--address", "https://h2.example/", "--game-path", "game.exe", "--shortcut", "G", "--make-shortcut",
        "--public-key", key_file.string()},
       "skipShortcut: true -> false\npublicKey: (none) -> " + key_text + "\nchannel: (none) -> " +
           window::kNoChannelText + "\nsignedAfter: (none) -> (not stamped: any)\n",
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    RunResult r = Stamp(step.options);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    // Removing a key that had neither channel nor time stamped prints the key's line alone.
    // Stamping it again prints three lines, because channel and earliest time then change from
    // "(none)" to what holds without a stamped value.
    EXPECT_EQ(r.out, step.printed);
    const std::optional<units::PublicKey> now = stamped_key();
    ASSERT_EQ(now.has_value(), step.keyAfter);
    if (now) {
      EXPECT_EQ(now->key, key.key);
    }
  }

  // Settings whose key is damaged hide whether there is one: the admin must say.
  std::vector<std::u16string> items = {u"", u"https://h2.example/", u"G", u"1", u"0", u"game.exe", u"", u"", u"",
                                       platform::Utf8ToUtf16(units::PublicKeyLine(key).substr(0, 20))};
  // Plants the damaged settings by rewriting the launcher's resources directly: all are loaded,
  // the settings entry is replaced and the whole set is written back, so that everything but the
  // settings stays as it was.
  std::vector<platform::Resource> resources = *platform::ResourceArchive::FromFile(launcher).LoadAll();
  platform::SetResource(resources, {platform::ResourceType::RcData, window::SettingsResourceId,
                                    *window::EncodeSettings(items)});
  ASSERT_TRUE(platform::RewriteResources(launcher, resources).ok());
  const std::string damaged = ReadBytes(launcher);
  // Without --public-key the tool would have to keep the key, but it cannot read whether there is
  // one. It must refuse and leave the file as it is, since going on could drop a key unnoticed.
  RunResult refused = Stamp({"--address", "https://h2.example/", "--game-path", "game.exe", "--shortcut", "G"});
  EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
  EXPECT_NE(refused.err.find("whether it carries a public key cannot be told: give --public-key FILE"),
            std::string::npos)
      << Describe(refused);
  EXPECT_EQ(ReadBytes(launcher), damaged);
  // Naming the key settles the question, so the same stamp now goes through. The old side of the
  // change is printed as "(damaged)", apart from both "(none)" and "(not stamped)".
  RunResult mended = Stamp({"--address", "https://h2.example/", "--game-path", "game.exe", "--shortcut", "G",
                            "--public-key", key_file.string()});
  ASSERT_EQ(mended.exitCode, 0) << Describe(mended);
  EXPECT_NE(mended.out.find("publicKey: (damaged) -> " + key_text + "\n"), std::string::npos) << mended.out;
  EXPECT_TRUE(stamped_key());
}

// The channel and the earliest signing time belong to the key: with a key kept from the
// last stamp they are stamped, kept and changed as with one given now, and every change
// and everything kept is printed. --public-key stamps them anew; --no-public-key takes
// them along with the key, and without a key there is nothing to hold them.
TEST_F(ToolsTest, AKeptKeyKeepsItsChannelAndEarliestTimeUntilChanged) {
  const units::SecretKey secret = units::GenerateSecretKey();
  const units::PublicKey key = units::PublicKeyOf(secret);
  const fs::path key_file = dir.Path() / "publish.pub";
  WriteBytes(key_file, units::FormatPublicKeyFile(key));
  const std::string key_text = units::PublicKeyLine(key) + " (key ID " + units::KeyIdText(key.id) + ")";
  // Makes a signature by the launcher's own key with a chosen time and channel. The signed content
  // is the word "list", as stampwright is given only the signature file and reads the comment from
  // it.
  auto signature_file = [&](const std::string& name, uint64_t seconds, const std::string& channel) {
    const fs::path file = dir.Path() / name;
    WriteBytes(file, units::FormatSignatureFile(units::Sign(secret, "list", units::TrustedCommentFor(seconds, channel)),
                                                "x"));
    return file.string();
  };
  // Both signatures carry the same key and time, so when the second is refused, its channel is the
  // only possible reason.
  const std::string beta_signature = signature_file("beta.minisig", 1800000000, "beta");
  const std::string live_signature = signature_file("live.minisig", 1800000000, "live");
  // The address ends in /live/ while the steps stamp beta. The two names differ on purpose of the
  // checks: an unstamped channel shows as live, so beta can come only from a stamped item.
  const std::vector<std::string> base = {"--address", "https://h.example/games/live/", "--game-path", "game.exe",
                                         "--shortcut", "G"};
  // Only this first stamp and one later step give --public-key. The other steps use `base` without
  // it and so work on the key that is already in the launcher.
  std::vector<std::string> first = base;
  first.insert(first.end(), {"--public-key", key_file.string()});
  ASSERT_EQ(Stamp(first).exitCode, 0);

  // The lines for what was kept follow the changes, in the order key, channel, time. A setting
  // shows up either as changed or as kept: a step that stamps a new channel has no "channel kept"
  // line.
  const std::string key_kept = "publicKey kept: " + key_text + "; --no-public-key removes it\n";
  const std::string beta_kept = "channel kept: beta; --channel NAME changes it\n";
  const std::string from_address = "(not stamped: live, the address's last folder name)";
  const std::string time_1 = "1700000000 (2023-11-14 22:13:20 UTC)", time_2 = "1800000000 (2027-01-15 08:00:00 UTC)";
  auto time_kept = [](const std::string& time) {
    return "signedAfter kept: " + time + "; --signed-after SECONDS changes it (0: any)\n";
  };
  // The steps run in order on one launcher. `channel`, `signedAfter` and `keyAfter` describe the
  // launcher after the step, so for a refused step they repeat the state before it. A time of 0
  // means no limit and is not listed as kept; that is why stamping the key anew, after the time
  // was cleared, prints only the channel's change.
  struct Step {
    const char* what;
    std::vector<std::string> options;  // after `base`
    std::string printed;               // exactly; for a refusal, part of stderr
    bool refused;
    std::u16string channel;
    uint64_t signedAfter;
    bool keyAfter;
  } steps[] = {
      {"both stamped with the kept key",
       {"--channel", "beta", "--signed-after", "1700000000"},
       "channel: " + from_address + " -> beta\nsignedAfter: (not stamped: any) -> " + time_1 + "\n" + key_kept,
       false, u"beta", 1700000000, true},
      {"both kept", {}, "no setting changed\n" + key_kept + beta_kept + time_kept(time_1), false, u"beta", 1700000000,
       true},
      {"the earliest time from a signature of the kept channel",
       {"--signed-after-signature", beta_signature},
       "signedAfter: " + time_1 + " -> " + time_2 + "\n" + key_kept + beta_kept, false, u"beta", 1800000000, true},
      {"a signature of another channel than the kept one",
       {"--signed-after-signature", live_signature},
       "signs a list of channel \"live\", and this launcher takes channel \"beta\" only", true, u"beta", 1800000000,
       true},
      {"the earliest time cleared", {"--signed-after", "0"},
       "signedAfter: " + time_2 + " -> (not stamped: any)\n" + key_kept + beta_kept, false, u"beta", 0, true},
      {"the key stamped anew", {"--public-key", key_file.string()}, "channel: beta -> " + from_address + "\n", false,
       u"", 0, true},
      {"both stamped again", {"--channel", "beta", "--signed-after", "1700000000"},
       "channel: " + from_address + " -> beta\nsignedAfter: (not stamped: any) -> " + time_1 + "\n" + key_kept,
       false, u"beta", 1700000000, true},
      {"the key removed, and with it both", {"--no-public-key"},
       "publicKey: " + key_text + " -> (none)\nchannel: beta -> (none)\nsignedAfter: " + time_1 + " -> (none)\n",
       false, u"", 0, false},
      {"a channel without a key to hold it", {"--channel", "beta"},
       "need a public key, and \"" + launcher.string() + "\" carries none: give --public-key FILE", true, u"", 0,
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<std::string> options = base;
    options.insert(options.end(), step.options.begin(), step.options.end());
    const std::string before = ReadBytes(launcher);
    RunResult r = Stamp(options);
    // A refusal is matched by a part of stderr and by unchanged bytes, a success by the complete
    // standard output. Both kinds then go through the same reload below, which shows that the
    // launcher can still be read after a refusal.
    if (step.refused) {
      EXPECT_EQ(r.exitCode, 1) << Describe(r);
      EXPECT_NE(r.err.find(step.printed), std::string::npos) << Describe(r);
      EXPECT_EQ(ReadBytes(launcher), before);
    } else {
      ASSERT_EQ(r.exitCode, 0) << Describe(r);
      EXPECT_EQ(r.out, step.printed);
    }
    ASSERT_TRUE(LoadSettings(platform::ResourceArchive::FromFile(launcher), dir.Path().string() + "/").ok());
    EXPECT_EQ(AppSettings.publicKey.has_value(), step.keyAfter);
    EXPECT_EQ(AppSettings.channel, step.channel);
    EXPECT_EQ(AppSettings.signedAfter, step.signedAfter);
  }
}

// A signed list that publishes the launcher (--self) makes every player's launcher
// replace itself with it: one without the signing key would take unsigned lists from
// then on, one with another key would refuse every list that follows. publish refuses
// both before anything is published.
TEST_F(ToolsTest, PublishSignsOnlyWithALauncherThatCarriesTheSigningKey) {
  // `keys` signs the lists; `other_keys` supplies a public key that is valid but does not belong
  // to the signing key.
  const fs::path keys = dir.Path() / "keys", other_keys = dir.Path() / "other-keys", game = dir.Path() / "game";
  ASSERT_EQ(RunProgram({PUBLISH_PROGRAM, "--keygen", keys.string()}).exitCode, 0);
  ASSERT_EQ(RunProgram({PUBLISH_PROGRAM, "--keygen", other_keys.string()}).exitCode, 0);
  fs::create_directories(game);
  WriteBytes(game / "a.txt", "alpha");
  auto key_id = [](const fs::path& pub) { return units::KeyIdText(units::ParsePublicKey(ReadBytes(pub))->id); };
  const std::string signing_pub = (keys / "publish.pub").string();
  // The output folder is "www", so a list is signed for channel "www" unless --channel names another.
  auto at = [](const std::string& address, std::vector<std::string> extra) {
    // The game path names the one file of the published game. Options in `extra` come last, so a
    // case can add a key or a channel to the same basic stamp.
    std::vector<std::string> all = {"--address", address, "--game-path", "a.txt", "--shortcut", "G"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // An address at a site's root has no folder name and so gives the launcher no channel. The cases
  // built with it test the key alone, unless they stamp a channel themselves.
  auto with = [&](std::vector<std::string> extra) { return at("http://h/", std::move(extra)); };
  const std::string key_hint = "--public-key PUBLIC_KEY_FILE";
  // `refusal` is the reason printed after the launcher's path and `hint` a part of the advice on
  // mending it. Where the channels differ, the advice names both ways out: stamping the launcher
  // with the list's channel, or signing for the launcher's. An unsigned list needs no key in the
  // launcher, so that case is published.
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> stamp;  // nothing: an unstamped launcher
    bool sign;
    std::vector<std::string> publish_extra;
    std::string refusal;  // empty: published
    std::string hint;
  } cases[] = {
      {"unstamped", std::nullopt, true, {}, "it carries no settings", key_hint},
      {"stamped without a key", with({}), true, {},
       "it carries no public key, so launchers that replace themselves with it would take unsigned lists", key_hint},
      {"stamped with another key", with({"--public-key", (other_keys / "publish.pub").string()}), true, {},
       "it carries the public key with key ID " + key_id(other_keys / "publish.pub") +
           ", not the signing key's (key ID " + key_id(keys / "publish.pub") + ")",
       key_hint},
      {"stamped with the signing key, at a site's root: no channel of its own", with({"--public-key", signing_pub}),
       true, {}, "", ""},
      {"stamped without a key, the list unsigned", with({}), false, {}, "", ""},
      {"its address's channel another than the output folder's", at("http://h/live/", {"--public-key", signing_pub}),
       true, {},
       "it takes only lists of channel \"live\" (the last folder name of its address), not \"www\", the channel "
       "this list is signed for, so launchers that replace themselves with it would refuse every list of channel "
       "\"www\"",
       "--shortcut ... --channel www, or sign for its channel with publish --channel live"},
      {"its stamped channel another than --channel", with({"--public-key", signing_pub, "--channel", "beta"}), true,
       {"--channel", "live"},
       "it takes only lists of channel \"beta\" (stamped with stampwright --channel), not \"live\"",
       "--shortcut ... --channel live, or sign for its channel with publish --channel beta"},
      {"its stamped channel, not its address's, counts",
       at("http://h/www/", {"--public-key", signing_pub, "--channel", "beta"}), true, {},
       "it takes only lists of channel \"beta\" (stamped with stampwright --channel), not \"www\"",
       "--channel www, or sign for its channel with publish --channel beta"},
      {"its stamped channel the one signed for", at("http://h/www/", {"--public-key", signing_pub, "--channel", "beta"}),
       true, {"--channel", "beta"}, "", ""},
      {"its address's channel the output folder's", at("http://h/games/www/", {"--public-key", signing_pub}), true, {},
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Unlike the steps of the tests before, these cases are independent: each begins with a fresh
    // launcher. The old copy has to go first, because copy_file throws when the target exists.
    fs::remove(launcher);
    fs::copy_file(kLauncher, launcher);
    if (c.stamp) {
      ASSERT_EQ(Stamp(*c.stamp).exitCode, 0);
    }
    const fs::path www = dir.Path() / "www";
    // Clears the output of the case before, so that the checks for files below speak of this run
    // only.
    fs::remove_all(www);
    std::vector<std::string> argv = {PUBLISH_PROGRAM, game.string(), www.string(), "--self", launcher.string()};
    if (c.sign) argv.insert(argv.end(), {"--sign", (keys / "publish.key").string()});
    argv.insert(argv.end(), c.publish_extra.begin(), c.publish_extra.end());
    RunResult r = RunProgram(argv);
    if (c.refusal.empty()) {
      ASSERT_EQ(r.exitCode, 0) << Describe(r);
      // The list names the launcher by its file name alone, not by the path given to --self. The
      // signature file must be there exactly when signing was asked for.
      EXPECT_NE(ReadBytes(www / "files.xml").find("<self path=\"launcher\""), std::string::npos);
      EXPECT_EQ(fs::exists(www / "files.xml.minisig"), c.sign);
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_NE(r.err.find("refusing to sign a list that publishes the launcher " + launcher.string() + " (--self): " +
                         c.refusal),
              std::string::npos)
        << Describe(r);
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << Describe(r);
    // Neither the list nor the packed launcher may exist after a refusal. A launcher already lying
    // in the output folder would mean that the check came after work had been written.
    EXPECT_FALSE(fs::exists(www / "files.xml"));
    EXPECT_FALSE(fs::exists(www / "launcher.bz2"));
  }
}

// A file without the launcher's resources is never stamped: another program, an empty
// file, a launcher cut short (its archive's trailer is at the very end).
TEST_F(ToolsTest, FilesThatAreNoLauncherAreRefusedAndLeftUntouched) {
  // The cases cover three ways to lack resources: an archive whose last byte is gone, a working
  // program that never had one, and a file with nothing in it at all.
  const std::string built = ReadBytes(launcher);
  const std::pair<const char*, std::string> cases[] = {
      {"cut by one byte", built.substr(0, built.size() - 1)},
      {"another program", ReadBytes("/bin/true")},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : cases) {
    const fs::path file = dir.Path() / "candidate";
    WriteBytes(file, bytes);
    RunResult r = RunProgram({kStampwright, file.string(), "--address", "http://h/", "--game-path", "g", "--shortcut", "G"});
    EXPECT_EQ(r.exitCode, 1) << what << "\n" << Describe(r);
    EXPECT_NE(r.err.find("launcher's resources"), std::string::npos) << what << "\n" << Describe(r);
    // Compares inside EXPECT_TRUE, so a mismatch prints the case's name and not the contents of
    // two whole programs.
    EXPECT_TRUE(ReadBytes(file) == bytes) << what;
  }
}

TEST_F(ToolsTest, RefusalsLeaveTheLauncherUntouched) {
  // A mode that differs from the usual ones for programs, so that a rewrite which creates the file
  // anew with default permissions would be noticed at the end of the test.
  ASSERT_EQ(::chmod(launcher.c_str(), 0750), 0);
  // One reading is enough for all cases: each of them must be refused, so the launcher stays
  // unstamped throughout. The messages that say it "carries none" rely on that too.
  const std::string before = ReadBytes(launcher);
  WriteBytes(dir.Path() / "not.png", "plain text");
  WriteBytes(dir.Path() / "publish.pub", units::FormatPublicKeyFile(units::PublicKeyOf(units::GenerateSecretKey())));
  WriteBytes(dir.Path() / "bad.pack", std::string(40, 'x'));
  WriteBytes(dir.Path() / "bad.strings", "1 \"unterminated\n");
  // Leaves out --address on purpose. A case that needs complete settings adds its own, good or
  // bad, through `with`, and "missing shortcut" writes its options out in full.
  const std::vector<std::string> base = {"--game-path", "g.exe", "--shortcut", "G"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // `message` is a part of stderr. The long text has 65536 characters, one more than the limit of
  // 65535 named in its message. The case that both gives and removes a key names k.pub, a file
  // that this test never creates: the contradiction must be reported without the file being read.
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {"address without a trailing slash", with({"--address", "http://h/files"}), "must end with \"/\""},
      {"missing shortcut", {"--address", "http://h/", "--game-path", "g"}, "needs --address"},
      {"text longer than an item", with({"--address", "http://h/", "--extra-text", std::string(65536, 'x')}),
       "at most 65535"},
      {"extra flag other than 0 or 1", with({"--address", "http://h/", "--extra-flag", "yes"}), "0 or 1"},
      {"link that is not a web address", with({"--address", "http://h/", "--forum-url", "file:///etc"}),
       "http://"},
      {"picture pack that is not a pack", {"--image-pack", (dir.Path() / "bad.pack").string()}, "not a sound"},
      {"missing pack file", {"--image-pack", (dir.Path() / "none").string()}, "cannot read"},
      {"font that is not a font", {"--font", "X=" + (dir.Path() / "not.png").string()}, "not a TrueType"},
      {"font without a name", {"--font", "=" + (dir.Path() / "not.png").string()}, "NAME=FILE"},
      {"broken strings file", {"--strings", (dir.Path() / "bad.strings").string()}, "line 1"},
      {"unknown option", {"--colour", "red"}, "unknown argument"},
      {"empty name", {"--name", ""}, "--name must not be empty"},
      {"name with a control character", {"--name", "My\x1b]0;x\aGame"}, "without control characters"},
      {"name on two lines", {"--name", "My\nGame"}, "without control characters"},
      {"show with stamping", with({"--address", "http://h/", "--show"}), "stand alone"},
      {"nothing to do", {}, "nothing to do"},
      {"public key file that is no key", with({"--address", "http://h/", "--public-key", (dir.Path() / "not.png").string()}),
       "not a minisign public key"},
      {"a channel without a key", with({"--address", "http://h/", "--channel", "live"}),
       "need a public key, and \"" + launcher.string() + "\" carries none: give --public-key FILE"},
      {"an earliest time without a key", with({"--address", "http://h/", "--signed-after", "5"}), "carries none"},
      {"a channel with the key removed", with({"--address", "http://h/", "--no-public-key", "--channel", "live"}),
       "--no-public-key removes it"},
      {"an earliest time that is no time",
       with({"--address", "http://h/", "--public-key", (dir.Path() / "publish.pub").string(), "--signed-after", "5s"}),
       "Unix seconds"},
      {"two earliest times",
       with({"--address", "http://h/", "--public-key", (dir.Path() / "publish.pub").string(), "--signed-after", "5",
             "--signed-after-signature", (dir.Path() / "not.png").string()}),
       "exclude each other"},
      {"a channel with a tab",
       with({"--address", "http://h/", "--public-key", (dir.Path() / "publish.pub").string(), "--channel", "a\tb"}),
       "without control characters"},
      {"a signature file that is none",
       with({"--address", "http://h/", "--public-key", (dir.Path() / "publish.pub").string(),
             "--signed-after-signature", (dir.Path() / "not.png").string()}),
       "not a minisign signature"},
      {"a key given and removed", with({"--address", "http://h/", "--public-key", "k.pub", "--no-public-key"}),
       "--public-key and --no-public-key exclude each other"},
  };
  // Wrong arguments exit with 2 and the usage; refusals of what they name exit with 1.
  const std::set<std::string> wrong_arguments = {"address without a trailing slash", "missing shortcut",
                                                 "font without a name", "unknown option", "show with stamping",
                                                 "nothing to do", "a key given and removed",
                                                 "a channel with the key removed", "an earliest time that is no time",
                                                 "two earliest times"};
  // `what` is also the key looked up in wrong_arguments. A case renamed in one place only would be
  // expected to exit with 1 and without the usage text, so both names must change together.
  for (const Case& c : cases) {
    RunResult r = Stamp(c.options);
    const bool wrong = wrong_arguments.count(c.what) > 0;
    EXPECT_EQ(r.exitCode, wrong ? 2 : 1) << c.what << "\n" << Describe(r);
    // Checked in both directions: the usage must appear for wrong arguments and must not appear
    // for other refusals, where it would bury the actual reason.
    EXPECT_EQ(r.err.find("usage: stampwright") != std::string::npos, wrong) << c.what << "\n" << Describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << Describe(r);
    EXPECT_EQ(ReadBytes(launcher), before) << c.what;
  }
  EXPECT_EQ(Stamp({"--show"}).exitCode, 1);  // no settings yet
  struct stat st {};
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  // The mask removes the file type from st_mode and leaves the permission bits along with the
  // set-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A successful stamp keeps the permission bits too.
  ASSERT_EQ(Stamp(with({"--address", "http://h/"})).exitCode, 0);
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// strip cuts off everything appended to a program. A stamped launcher that went through
// it must say what happened and how to mend it, and must not be stamped into a launcher
// that has settings but no pictures or design.
TEST_F(ToolsTest, LauncherWhoseResourcesWereCutOffSaysSo) {
  ASSERT_EQ(Stamp({"--address", "http://h/", "--game-path", "g.exe", "--shortcut", "G"}).exitCode, 0);
  RunResult stripped = RunProgram({STRIP_PROGRAM, launcher.string()});
  ASSERT_EQ(stripped.exitCode, 0) << Describe(stripped);
  // The state must be Absent, not merely something other than Valid: the runs below are about a
  // launcher whose archive is gone altogether, not one that is damaged.
  ASSERT_EQ(platform::ResourceArchive::FromFile(launcher).GetState(), platform::ResourceArchive::State::Absent);
  // Taken after strip has run, since strip itself changed the file. What must stay the same is the
  // stripped launcher.
  const std::string before = ReadBytes(launcher);
  // Covers reading as well as stamping: --show, --list and a complete set of settings must all end
  // with the same explanation.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--show"}, {"--list"}, {"--address", "http://h/", "--game-path", "g", "--shortcut", "G"}}) {
    RunResult r = Stamp(options);
    EXPECT_EQ(r.exitCode, 1) << options[0] << "\n" << Describe(r);
    EXPECT_NE(r.err.find(window::ResourcesCutOffText), std::string::npos) << options[0] << "\n" << Describe(r);
    EXPECT_EQ(ReadBytes(launcher), before) << options[0];
  }

  // Attaching the resources again (as the build does after a strip) mends it.
  const platform::ResourceArchive original = platform::ResourceArchive::FromFile(kLauncher);
  // Puts back the resources of the built launcher, which include no settings. The launcher can be
  // listed and stamped again, but what was stamped before strip is lost and has to be given anew.
  ASSERT_EQ(platform::RewriteResources(launcher, *original.LoadAll()).ok(), true);
  EXPECT_EQ(Stamp({"--list"}).exitCode, 0);

  // A file that never carried resources is just that: no settings, no word of stripping.
  const fs::path other = dir.Path() / "other";
  // stampwright's own program serves as a file without resources. It lacks them just as the
  // stripped launcher does, yet the message must differ, so the missing archive alone cannot be
  // what decides between the two.
  fs::copy_file(kStampwright, other);
  RunResult plain = RunProgram({kStampwright, other.string(), "--show"});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.err.find("carries no settings"), std::string::npos) << Describe(plain);
}

// Every picture the window takes from the pack for English, from the default pictures.
std::vector<std::string> EnglishPictures() {
  std::vector<std::string> specs = {"-1=" + (kImages / "background.png").string(), "900=" + (kImages / "icon.png").string()};
  // The position in this list decides the identifier: the entry at index 4, start_normal, becomes
  // 54. Reordering the names would file the pictures under the wrong buttons.
  const char* names[] = {"fullcheck_disabled", "fullcheck_normal", "fullcheck_hover",
                         "start_disabled",     "start_normal",     "start_hover"};
  for (int i = 0; i < 6; ++i) specs.push_back(std::to_string(50 + i) + "=" + (kImages / (std::string(names[i]) + ".png")).string());
  return specs;
}

// The bytes of the picture filed last under `id` in the pack that `program` carries.
std::string PackedPicture(const fs::path& program, int32_t id) {
  auto pack = platform::ResourceArchive::FromFile(program).Load(platform::ResourceType::RcData, uint16_t{1});
  if (!pack) return "<no pack>";
  auto listing = platform::imagepack::ListPack(*pack);
  // ListPack tells where each picture lies, UnsealPack supplies the bytes. The offsets in the
  // records count from the start of the unsealed payload, not from the start of the stored pack.
  auto unsealed = platform::imagepack::UnsealPack(*pack);
  if (!listing || !unsealed) return "<unsound pack>";
  std::string found = "<missing>";
  for (const auto& picture : *listing) {
    // The loop does not stop at the first match: a pack may hold an identifier twice, and the
    // picture stored later is the one that counts.
    if (picture.record.id != id) continue;
    found.assign(reinterpret_cast<const char*>(unsealed->payload.data()) + picture.record.offset, picture.bytes);
  }
  return found;
}

// A pack that lacks pictures, or holds them in other sizes than the design's, would build
// half a window: both tools refuse it and name each picture with its purpose.
TEST_F(ToolsTest, AnIncompletePackIsRefusedWithWhatItLacks) {
  const std::string before = ReadBytes(launcher);
  // Starts from a complete English set, so that what is reported for this case comes from sizes
  // and not from gaps.
  std::vector<std::string> wrong_size = EnglishPictures();
  wrong_size.push_back("54=" + (kImages / "icon.png").string());  // stored later, so it wins
  // The second language gets the same 158x36 picture under all six identifiers. That is no size
  // for its Full check button, which is expected to be 121x16, so 150 has to be reported.
  for (int id = 150; id <= 155; ++id) wrong_size.push_back(std::to_string(id) + "=" + (kImages / "start_hover.png").string());
  // Each text in `named` must appear in the messages of both tools. For the Start button two sizes
  // are allowed: a single picture of 158x36, or 48 frames below one another, which makes 48 times
  // 36 = 1728 pixels in height.
  struct Case {
    const char* what;
    std::vector<std::string> pictures;
    std::vector<std::string> named;
  } cases[] = {
      {"background and icon only",
       {"-1=" + (kImages / "background.png").string(), "900=" + (kImages / "icon.png").string()},
       {"50 (Full check button, disabled (English)): missing", "55 (Start button, under the pointer (English)): missing",
        "153 (Start button, disabled (second language)): missing"}},
      {"pictures in other sizes",
       wrong_size,
       {"54 (Start button, normal and pressed (English)): 256x256, expected 158x36 or a strip of 48 frames, 158x1728",
        "150 (Full check button, disabled (second language)): 158x36, expected 121x16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path pack = dir.Path() / (std::string(c.what) + ".pack");
    std::vector<std::string> argv = {kImagepack, pack.string()};
    argv.insert(argv.end(), c.pictures.begin(), c.pictures.end());
    // With --launcher, imagepack holds the pack against what this launcher needs, which includes
    // the second language: picture 153 is reported missing although no picture of that language
    // was given.
    argv.insert(argv.end(), {"--launcher", launcher.string()});
    RunResult refused = RunProgram(argv);
    EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
    EXPECT_FALSE(fs::exists(pack));
    // --partial makes imagepack write the pack it has just refused. Only so is there a file with
    // which stampwright's own check can be put to the test.
    argv.push_back("--partial");
    ASSERT_EQ(RunProgram(argv).exitCode, 0);

    RunResult r = Stamp({"--image-pack", pack.string()});
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    for (const std::string& line : c.named) {
      EXPECT_NE(refused.err.find(line), std::string::npos) << line << "\n" << Describe(refused);
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << Describe(r);
    }
    EXPECT_EQ(ReadBytes(launcher), before);
  }
  // Without a launcher, imagepack asks for the English pictures and those of every
  // language that the given pictures start.
  const fs::path pack = dir.Path() / "english.pack";
  std::vector<std::string> argv = {kImagepack, pack.string()};
  std::vector<std::string> english = EnglishPictures();
  argv.insert(argv.end(), english.begin(), english.end());
  EXPECT_EQ(RunProgram(argv).exitCode, 0);
  // A single picture of the second language is enough to make its whole set required. Without it
  // the same command was accepted just before; with 151 added, 150 is missing.
  argv.push_back("151=" + (kImages / "fullcheck_normal.png").string());
  RunResult partial_language = RunProgram(argv);
  EXPECT_EQ(partial_language.exitCode, 1);
  EXPECT_NE(partial_language.err.find("150 (Full check button, disabled (second language)): missing"), std::string::npos)
      << Describe(partial_language);
}

// The pack a launcher carries comes out as editable files named by identifier and
// purpose, and goes back in after an edit.
TEST_F(ToolsTest, ExportedPackRoundTripsAfterAnEdit) {
  const fs::path folder = dir.Path() / "pictures";
  // Exporting needs no stamped settings: the launcher here is as it was built.
  RunResult exported = Stamp({"--export-pack", folder.string()});
  ASSERT_EQ(exported.exitCode, 0) << Describe(exported);
  const fs::path start = folder / "54-start-button-normal-and-pressed-english.png";
  EXPECT_EQ(ReadBytes(start), ReadBytes(kImages / "start_normal.png"));
  EXPECT_EQ(ReadBytes(folder / "-1-window-background.png"), ReadBytes(kImages / "background.png"));
  const std::string manifest = ReadBytes(folder / "manifest.txt");
  // A manifest line holds identifier, file name, size and purpose, separated by tabs. The size
  // 158x1728 is that of the whole strip, so it shows the animated Start button with its 48 frames.
  EXPECT_NE(manifest.find("54\t54-start-button-normal-and-pressed-english.png\t158x1728\tStart button, normal and pressed (English)\n"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("155\t155-start-button-under-the-pointer-second-language.png\t158x36\t"), std::string::npos)
      << manifest;

  // The admin's edit: a still Start button instead of the animated one.
  WriteBytes(start, ReadBytes(kImages / "start_hover.png"));
  const fs::path pack = dir.Path() / "edited.pack";
  // Here imagepack takes the exported folder in place of single ID=FILE specs, and checks the
  // result against the launcher it is meant for.
  RunResult packed = RunProgram({kImagepack, pack.string(), folder.string(), "--launcher", launcher.string()});
  ASSERT_EQ(packed.exitCode, 0) << Describe(packed);
  RunResult stamped = Stamp({"--image-pack", pack.string()});
  ASSERT_EQ(stamped.exitCode, 0) << Describe(stamped);
  // The edited picture must have changed, while its counterpart in the second language and the
  // background must have come through export and repacking without a changed byte.
  EXPECT_EQ(PackedPicture(launcher, 54), ReadBytes(kImages / "start_hover.png"));
  EXPECT_EQ(PackedPicture(launcher, 154), ReadBytes(kImages / "start_normal_ar.png"));
  EXPECT_EQ(PackedPicture(launcher, -1), ReadBytes(kImages / "background.png"));
}

TEST_F(ToolsTest, ReplacedResourcesReadBack) {
  const fs::path pack = dir.Path() / "new.pack";
  std::vector<std::string> pack_argv = {kImagepack, pack.string()};
  std::vector<std::string> english = EnglishPictures();
  // English pictures are enough for this stamp. The strings given in the same run have no second
  // language and the design has no controls, so the pack is not held to the picture set of the
  // built launcher.
  pack_argv.insert(pack_argv.end(), english.begin(), english.end());
  RunResult built = RunProgram(pack_argv);
  ASSERT_EQ(built.exitCode, 0) << Describe(built);
  const fs::path font = dir.Path() / "font.ttf";
  // Four header bytes and filler are enough to be taken as a font here, whereas plain text is
  // refused elsewhere. The length 4 has to be given because the header begins with a zero byte.
  WriteBytes(font, std::string("\x00\x01\x00\x00", 4) + std::string(60, 'f'));
  const fs::path strings = dir.Path() / "strings.txt";
  // The file format has # comments and lines of a number and a quoted text, in which \" and \n are
  // escapes. The backslashes are doubled for C++; entry 1 must be stored as Say "hi" followed by a
  // real line break.
  WriteBytes(strings, "# replacement\n0 \"MYFONT|My Face\"\n1 \"Say \\\"hi\\\"\\n\"\n");
  const fs::path design = dir.Path() / "form.design";
  const std::string designText = R"({"form": {"name": "TMainForm", "width": 849, "height": 645}, "controls": []})";
  WriteBytes(design, designText);

  // Replaces all four kinds of resource in one run and without settings options, which are not
  // needed for this.
  RunResult r = Stamp({"--image-pack", pack.string(), "--font", "MyFont=" + font.string(), "--strings",
                       strings.string(), "--design", design.string()});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);

  platform::ResourceArchive archive = platform::ResourceArchive::FromFile(launcher);
  using platform::ResourceType;
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(archive.Load(ResourceType::RcData, uint16_t{1}), bytes(ReadBytes(pack)));
  // The font was given as MyFont and is found as MYFONT, so looking up a name ignores case. The
  // listing below still shows it as it was written.
  EXPECT_EQ(archive.Load(ResourceType::RcData, "MYFONT"), bytes(ReadBytes(font)));
  EXPECT_EQ(archive.Load(ResourceType::Design, "TMAINFORM"), bytes(designText));
  EXPECT_EQ(archive.Load(ResourceType::StringTable, uint16_t{1}), bytes("Say \"hi\"\n"));
  // The old string table is gone as a whole; the old font stays.
  EXPECT_FALSE(archive.Find(ResourceType::StringTable, uint16_t{2}));
  EXPECT_FALSE(archive.Find(ResourceType::StringTable, uint16_t{100}));
  EXPECT_TRUE(archive.Find(ResourceType::RcData, "CALADEA"));

  RunResult list = Stamp({"--list"});
  ASSERT_EQ(list.exitCode, 0) << Describe(list);
  EXPECT_NE(list.out.find("RCDATA   #1"), std::string::npos) << list.out;
  // The listing must contain the size of the new pack in bytes, which ties the entry to the file
  // that was just stamped.
  EXPECT_NE(list.out.find(std::to_string(fs::file_size(pack))), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("MyFont"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("DESIGN   TMAINFORM"), std::string::npos) << list.out;
}

// Reads the pack of an unstamped launcher, so a build that attached a broken or empty pack fails
// here.
TEST_F(ToolsTest, LauncherCarriesASoundDefaultPack) {
  auto pack = platform::ResourceArchive::FromFile(launcher).Load(platform::ResourceType::RcData, uint16_t{1});
  ASSERT_TRUE(pack);
  auto listing = platform::imagepack::ListPack(*pack);
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_FALSE(listing->empty());
}

// Every program answers --version and --help on standard output with 0, without a
// display for the launcher, and names a wrong argument on standard error with 2.
TEST(CommandLineTest, EveryProgramAnswersVersionHelpAndWrongArguments) {
  // `wrong` ends in an unknown option after arguments that are well formed, so the option is the
  // only thing to complain about. A null `named` leaves that part out, as for the launcher, which
  // is asked for version and help only.
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> wrong;
    const char* named;
  } programs[] = {
      {"launcher", kLauncher, {}, nullptr},
      {"publish", PUBLISH_PROGRAM, {"game", "out", "--colour"}, "unknown option --colour"},
      {"updater", UPDATER_PROGRAM, {"--address", "http://127.0.0.1:1/", "--colour"}, "unknown option --colour"},
      {"stampwright", kStampwright, {"launcher", "--colour"}, "unknown argument \"--colour\""},
      {"imagepack", kImagepack, {"out.pack", "--colour"}, "unknown option --colour"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    // No display: the launcher must answer before it would open a window.
    RunResult version = RunProgram({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb",
                                    p.program, "--version"});
    EXPECT_EQ(version.exitCode, 0) << Describe(version);
    // The whole output is compared, so nothing but the program's name and version may be printed.
    EXPECT_EQ(version.out, std::string(p.name) + " " + PROJECT_VERSION_TEXT + "\n");
    RunResult help = RunProgram({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb",
                                 p.program, "--help"});
    EXPECT_EQ(help.exitCode, 0) << Describe(help);
    EXPECT_NE(help.out.find(std::string("usage: ") + p.name), std::string::npos) << Describe(help);
    // Help that was asked for is a result and goes to standard output alone. After a wrong
    // argument the same usage belongs on standard error, and standard output stays empty for
    // whoever reads it in a script.
    EXPECT_EQ(help.err, "");
    if (!p.named) continue;
    std::vector<std::string> argv = {p.program};
    argv.insert(argv.end(), p.wrong.begin(), p.wrong.end());
    RunResult wrong = RunProgram(argv);
    EXPECT_EQ(wrong.exitCode, 2) << Describe(wrong);
    // The message begins with the program's name and a colon, so that its source can be told when
    // several programs write to one log.
    EXPECT_NE(wrong.err.find(std::string(p.name) + ": " + p.named), std::string::npos) << Describe(wrong);
    EXPECT_NE(wrong.err.find(std::string("usage: ") + p.name), std::string::npos) << Describe(wrong);
    EXPECT_EQ(wrong.out, "");
  }
}

}  // namespace
