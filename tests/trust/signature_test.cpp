// The minisign formats and checks: what verifies, what is told apart (another key, a
// changed file or comment), what the readers refuse, and the channel a signature names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Units/trust/Channel.h"
#include "Units/trust/Signature.h"

namespace units {
namespace {

// Signs a small list with freshly generated keys, writes the result in minisign's text form, and
// checks what parsing and verification make of it, intact or altered. Parsing and verifying are
// separate steps: ParseSignature refuses text that is malformed, while VerifySignature takes a
// parsed signature and answers Valid, Forged or OtherKey. The key tests do the same for public and
// secret key files. The remaining tests read the time and channel out of a trusted comment, and
// fall back on the address for a channel when none is stamped.
constexpr char kList[] = "<files><normal path=\"a.txt\" hash=\"00000000000000000000000000000000\"/></files>\n";
constexpr char kComment[] = "timestamp:1700000000\tfile:files.xml\thashed";

TEST(Signature, ASignedListVerifiesAndEveryChangeIsToldApart) {
  const SecretKey key = GenerateSecretKey();
  const SecretKey other = GenerateSecretKey();
  const PublicKey trusted = PublicKeyOf(key);
  // Signed once over the untouched list; the first cases pair this same file with altered lists.
  const std::string file = FormatSignatureFile(Sign(key, kList, kComment), "test");

  struct Case {
    const char* name;
    std::string list;
    std::string signatureFile;
    SignatureCheck expected;
  } cases[] = {
      {"as signed", kList, file, SignatureCheck::Valid},
      {"one byte of the list changed", std::string(kList).replace(10, 1, "N"), file, SignatureCheck::Forged},
      {"a byte appended to the list", std::string(kList) + " ", file, SignatureCheck::Forged},
      {"the trusted comment changed", kList,
       [&] {
         std::string changed = file;
         // Ten digits replace ten digits, so the file keeps its shape and still parses; only the
         // signature over the trusted comment can show the change.
         changed.replace(changed.find("1700000000"), 10, "1900000000");
         return changed;
       }(),
       SignatureCheck::Forged},
      {"signed with another key", kList, FormatSignatureFile(Sign(other, kList, kComment), "test"),
       SignatureCheck::OtherKey},
      {"another key claiming the trusted key's id", kList,
       [&] {
         Signature forged = Sign(other, kList, kComment);
         // The id is only a label that anyone can copy. With the trusted id in place the answer is
         // no longer OtherKey, and the check against the trusted key itself has to fail.
         forged.keyId = key.id;
         return FormatSignatureFile(forged, "test");
       }(),
       SignatureCheck::Forged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must parse, even the forged ones: the difference has to come from verification,
    // not from a refused format.
    auto signature = ParseSignature(c.signatureFile);
    ASSERT_TRUE(signature) << signature.error().Message();
    EXPECT_EQ(VerifySignature(trusted, *signature, c.list), c.expected);
  }
}

TEST(Signature, MalformedFilesAreRefusedWithAMessage) {
  const SecretKey key = GenerateSecretKey();
  const std::string good = FormatSignatureFile(Sign(key, kList, kComment), "test");
  // Offsets of the second line (the signature) and the third (the trusted comment), used to cut
  // and replace single lines below.
  const size_t line2 = good.find('\n') + 1;
  const size_t line3 = good.find('\n', line2) + 1;
  // Most cases spoil one part of a good file. Four base64 characters carry 3 bytes, so dropping
  // them leaves valid base64 that decodes too short. For the last line, the search for a newline
  // starts at size - 2 to step over the final one and stop at the one before it.
  const std::string cases[] = {
      "",
      "untrusted comment: x\n",
      good.substr(line2),                                                    // no untrusted comment line
      good.substr(0, line3) + "not trusted: x\n" + good.substr(good.find('\n', line3) + 1),
      good.substr(0, line2) + "RWQ" + good.substr(line2 + 3),                // "Ed": not prehashed
      good.substr(0, line2) + "!!!!" + good.substr(line2 + 4),               // not base64
      good.substr(0, line2) + good.substr(line2 + 4),                        // 4 characters short
      good.substr(0, good.rfind('\n', good.size() - 2) + 1) + "AAAA\n",      // global signature cut
      good.substr(0, line3) + "trusted comment: " + std::string(9000, 'x') + "\n" + "AAAA\n",
      good + std::string(kMaxSignatureFileSize, '\n'),
  };
  for (const std::string& text : cases) {
    // Only the start of the text is traced, since two of the cases are padded to thousands of
    // characters.
    SCOPED_TRACE(text.substr(0, 80));
    auto parsed = ParseSignature(text);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().Message().empty());
  }
  // Line ends written by Windows tools are accepted.
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto parsed = ParseSignature(crlf);
  ASSERT_TRUE(parsed);
  // Verification, not just parsing, shows that the '\r' was dropped from the trusted comment: the
  // comment is signed, so one extra byte would make it Forged.
  EXPECT_EQ(VerifySignature(PublicKeyOf(key), *parsed, kList), SignatureCheck::Valid);
}

TEST(Signature, PublicKeysReadFromAFileOrTheirLineAlone) {
  const PublicKey key = PublicKeyOf(GenerateSecretKey());
  for (const std::string& text : {FormatPublicKeyFile(key), PublicKeyLine(key), PublicKeyLine(key) + "\r\n"}) {
    auto parsed = ParsePublicKey(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->id, key.id);
    EXPECT_EQ(parsed->key, key.key);
  }
  const std::string line = PublicKeyLine(key);
  for (const std::string& bad : {std::string(), std::string("untrusted comment: only\n"), line.substr(4),
                                 "RUQ" + line.substr(3), line + "AAAA"}) {
    EXPECT_FALSE(ParsePublicKey(bad)) << bad;
  }
}

TEST(Signature, SecretKeysRoundTripAndDamagedOrProtectedOnesAreRefused) {
  const SecretKey key = GenerateSecretKey();
  const std::string file = FormatSecretKeyFile(key);
  auto parsed = ParseSecretKey(file);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->seed, key.seed);
  EXPECT_EQ(parsed->id, key.id);

  // Base64 of the key's bytes: the seed starts at byte 6 + 48 + 8 = 62, the
  // password-function name at byte 2.
  const size_t start = file.find('\n') + 1;
  // Works on a copy, so each call starts from the intact file. The replacement must be whole
  // groups of 4 characters to keep the base64 aligned: byte 63 gives 63 / 3 * 4 = 84, the group
  // that holds bytes 63 to 65.
  auto changed = [&](size_t byte, const char* replacement) {
    std::string copy = file;
    const size_t at = start + byte / 3 * 4;  // the group of 4 characters that holds the byte
    copy.replace(at, std::string_view(replacement).size(), replacement);
    return copy;
  };
  // Zeroes three bytes of the seed while length and base64 stay valid, so only a check of the
  // key's content can notice.
  auto damaged = ParseSecretKey(changed(63, "AAAA"));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().Message().find("damaged"), std::string::npos);
  auto protectedKey = ParseSecretKey(changed(0, "RWRTY0Iy"));  // "EdScB2": minisign's password-protected form
  ASSERT_FALSE(protectedKey);
  EXPECT_NE(protectedKey.error().Message().find("password"), std::string::npos) << protectedKey.error().Message();
}

TEST(Signature, TrustedTimeIsTheLeadingTimestamp) {
  // The number must start right after "timestamp:" and end at a tab, a space or the end of the
  // comment. The last case has 20 digits, as many as the largest 64-bit value,
  // 18446744073709551615, so counting digits would not be enough to catch it.
  struct Case {
    const char* comment;
    std::optional<uint64_t> seconds;
  } cases[] = {
      {"timestamp:1700000000\tfile:files.xml\thashed", 1700000000},
      {"timestamp:5", 5},
      {"timestamp:5 file:x", 5},
      {"timestamp:", std::nullopt},
      {"timestamp:12a", std::nullopt},
      {"timestamp:-5", std::nullopt},
      {"file:x timestamp:5", std::nullopt},
      {"timestamp:99999999999999999999", std::nullopt},  // past 64 bits
  };
  for (const Case& c : cases) EXPECT_EQ(TrustedTime(c.comment), c.seconds) << c.comment;
}

// The trusted comment alone verifies without its list: what stampwright reads of a
// signature it has no list for.
TEST(Signature, ATrustedCommentVerifiesWithoutItsList) {
  const SecretKey key = GenerateSecretKey();
  Signature signature = Sign(key, kList, kComment);
  // Valid here vouches for the comment only and says nothing about whether any list matches.
  EXPECT_EQ(VerifyTrustedComment(PublicKeyOf(key), signature), SignatureCheck::Valid);
  EXPECT_EQ(VerifyTrustedComment(PublicKeyOf(GenerateSecretKey()), signature), SignatureCheck::OtherKey);
  // Added after signing, so the key id still matches but the comment's signature does not.
  signature.trustedComment += "\tchannel:live";
  EXPECT_EQ(VerifyTrustedComment(PublicKeyOf(key), signature), SignatureCheck::Forged);
}

// The channel field among the comment's fields: found wherever it stands, refused when
// doubled or no name; without it the list names no channel.
TEST(Channel, TheTrustedCommentNamesAtMostOneChannel) {
  // A comment without a channel is valid and gives nullopt, while a doubled or unusable one is an
  // error; valid keeps the two apart. Fields are split at tabs only, unlike the timestamp, which a
  // space may end. The literal "\x01" "b" is in two pieces because "\x01b" would be read as the
  // single character 0x1b.
  struct Case {
    const char* comment;
    std::optional<std::string> channel;
    bool valid = true;
  } cases[] = {
      {"timestamp:1700000000\tfile:files.xml\thashed\tchannel:live", "live"},
      {"timestamp:1700000000\tchannel:beta test\tfile:files.xml", "beta test"},
      {"timestamp:1700000000\tfile:files.xml\thashed", std::nullopt},
      {"timestamp:1700000000 channel:live", std::nullopt},  // not a field of its own
      {"timestamp:1\tchannel:live\tchannel:beta", std::nullopt, false},
      {"timestamp:1\tchannel:", std::nullopt, false},
      {"timestamp:1\tchannel:a\x01" "b", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    auto named = TrustedChannel(c.comment);
    ASSERT_EQ(named.ok(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*named, c.channel);
    }
  }
  // What publish signs reads back: its time and its channel.
  const std::string comment = TrustedCommentFor(1700000000, "live");
  EXPECT_EQ(comment, "timestamp:1700000000\tfile:files.xml\thashed\tchannel:live");
  EXPECT_EQ(TrustedTime(comment), 1700000000u);
  EXPECT_EQ(*TrustedChannel(comment), "live");
  // An empty name leaves the field out altogether; a bare "channel:" would be refused when read
  // back.
  EXPECT_EQ(TrustedCommentFor(5, ""), "timestamp:5\tfile:files.xml\thashed");
}

// A launcher without a stamped channel belongs to its address's last folder name.
TEST(Channel, AnAddressGivesItsLastFolderNameOrNone) {
  // The query and trailing slashes are dropped before the last folder is taken, and
  // percent-encoding is decoded before the name is checked: "a%09b" becomes a name with a tab and
  // gives none. A host or port is never taken for a folder.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/live/", "live"},
      {"https://cdn.example/games/brindlemoor/beta/", "beta"},
      {"https://cdn.example/games/my%20game/", "my game"},
      {"https://cdn.example/live//", "live"},
      {"https://cdn.example/live/?v=2", "live"},
      {"http://updates.example/", ""},           // a site's root
      {"http://updates.example:8080/", ""},
      {"https://cdn.example/a%09b/", ""},         // a tab is no channel name
  };
  for (const auto& [address, channel] : cases) EXPECT_EQ(ChannelOfAddress(address), channel) << address;
  // A stamped channel wins over the address, which counts only when the stamp is empty.
  EXPECT_EQ(LauncherChannel("stamped", "http://h.example/live/"), "stamped");
  EXPECT_EQ(LauncherChannel("", "http://h.example/live/"), "live");
  EXPECT_TRUE(CheckChannelName("live"));
  EXPECT_FALSE(CheckChannelName(""));
  EXPECT_FALSE(CheckChannelName(std::string(kMaxChannelBytes + 1, 'a')));
  // The byte 0xff never occurs in UTF-8 text.
  EXPECT_FALSE(CheckChannelName("\xff"));
}

}  // namespace
}  // namespace units
