// The minisign formats and checks: what verifies, what is told apart (another key, a
// changed file or comment), and what the readers refuse.
#include <gtest/gtest.h>

#include <string>

#include "Units/trust/Signature.h"

namespace units {
namespace {

constexpr char kList[] = "<files><normal path=\"a.txt\" hash=\"00000000000000000000000000000000\"/></files>\n";
constexpr char kComment[] = "timestamp:1700000000\tfile:files.xml\thashed";

TEST(Signature, ASignedListVerifiesAndEveryChangeIsToldApart) {
  const SecretKey key = GenerateSecretKey();
  const SecretKey other = GenerateSecretKey();
  const PublicKey trusted = PublicKeyOf(key);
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
         changed.replace(changed.find("1700000000"), 10, "1900000000");
         return changed;
       }(),
       SignatureCheck::Forged},
      {"signed with another key", kList, FormatSignatureFile(Sign(other, kList, kComment), "test"),
       SignatureCheck::OtherKey},
      {"another key claiming the trusted key's id", kList,
       [&] {
         Signature forged = Sign(other, kList, kComment);
         forged.keyId = key.id;
         return FormatSignatureFile(forged, "test");
       }(),
       SignatureCheck::Forged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signature = ParseSignature(c.signatureFile);
    ASSERT_TRUE(signature) << signature.error().Message();
    EXPECT_EQ(VerifySignature(trusted, *signature, c.list), c.expected);
  }
}

TEST(Signature, MalformedFilesAreRefusedWithAMessage) {
  const SecretKey key = GenerateSecretKey();
  const std::string good = FormatSignatureFile(Sign(key, kList, kComment), "test");
  const size_t line2 = good.find('\n') + 1;
  const size_t line3 = good.find('\n', line2) + 1;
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
  auto changed = [&](size_t byte, const char* replacement) {
    std::string copy = file;
    const size_t at = start + byte / 3 * 4;  // the group of 4 characters that holds the byte
    copy.replace(at, std::string_view(replacement).size(), replacement);
    return copy;
  };
  auto damaged = ParseSecretKey(changed(63, "AAAA"));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().Message().find("damaged"), std::string::npos);
  auto protectedKey = ParseSecretKey(changed(0, "RWRTY0Iy"));  // "EdScB2": minisign's password-protected form
  ASSERT_FALSE(protectedKey);
  EXPECT_NE(protectedKey.error().Message().find("password"), std::string::npos) << protectedKey.error().Message();
}

TEST(Signature, TrustedTimeIsTheLeadingTimestamp) {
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

}  // namespace
}  // namespace units
