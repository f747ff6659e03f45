// The download of a signed update list, called as a run calls it: the list and its
// signature fetched from the local test server, verified against the trusted key, its
// signing time compared with the record beside the state cache; every refusal is the box
// the player sees. Then the record's update after a good list, and the rule that a signed
// list binds every file by its SHA-256.
#include "Units/trust/ListSignature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Units/fetch/Transfer.h"
#include "Units/list/FileSet.h"
#include "Units/list/ListPath.h"
#include "Units/trust/SignedTime.h"
#include "tests/support/EngineHost.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestServer.h"

namespace units {
namespace {

namespace fs = std::filesystem;
using test_support::HexBytes;
using test_support::ReadBytes;
using test_support::TempDir;
using test_support::TestServer;
using test_support::WriteBytes;

constexpr char kList[] =
    "<files>\n  <normal path=\"a.txt\" size=\"40\" hash=\"00000000000000000000000000000000\" timestamp=\"5\"/>\n"
    "</files>\n";
constexpr uint64_t kSignedAt = 1700000000;  // 2023-11-14 22:13:20 UTC

// Keys with identifiers of our choosing, so that the texts that show them are known.
SecretKey KeyWithId(KeyId id) {
  SecretKey key = GenerateSecretKey();
  key.id = id;
  return key;
}

std::string Comment(uint64_t seconds) { return "timestamp:" + std::to_string(seconds) + "\tfile:files.xml\thashed"; }

// What the refusal showed, as "caption | text"; "" when the check let the list through.
struct Checked {
  std::optional<uint64_t> signedAt;
  std::string list;  // the list taken
  std::string box;
  bool couldNotUpdate = false;
  RunEnd end = RunEnd::EndSteps;
  platform::MbIcon icon = platform::MbIcon::None;
};

class ListSignatureCheck : public ::testing::Test {
 protected:
  // A run against a server whose files.xml is `list` and whose files.xml.minisig is
  // `reply` (a scripted reply's JSON).
  Checked Check(const std::string& reply, std::string_view list = kList) {
    TestServer server({.root = {},
                       .scriptJson = R"({"routes": {"/files.xml": {"body_hex": ")" + HexBytes(list) +
                                     R"("}, "/files.xml.minisig": )" + reply + "}}"});
    return CheckAt(server.Url("/"));
  }
  Checked CheckSigned(const std::string& signatureFile, std::string_view list = kList) {
    return Check(R"({"body_hex": ")" + HexBytes(signatureFile) + "\"}", list);
  }
  Checked CheckAt(const std::string& address) {
    std::unique_ptr<TDownloaderThread> run = MakeRun(address);
    std::unique_ptr<Transfer> transfer = Transfer::Create(run->Context().limits);
    RunResult<TrustedList> result = DownloadTrustedList(run->Context(), *transfer, stateCache);
    Checked checked;
    if (result) {
      checked.signedAt = result->signedAt;
      checked.list = result->text;
      return checked;
    }
    const RunError& error = result.error();
    if (error.notice) {
      checked.box = error.notice->caption + " | " + error.notice->text;
      checked.icon = error.notice->icon;
    }
    checked.couldNotUpdate = error.couldNotUpdate;
    checked.end = error.end;
    return checked;
  }

  std::string Signed(const SecretKey& key, uint64_t seconds = kSignedAt, std::string_view list = kList) const {
    return FormatSignatureFile(Sign(key, list, Comment(seconds)), "signature from publish");
  }
  void Accepted(uint64_t seconds) const { ASSERT_TRUE(WriteSignedTime(SignedTimePath(stateCache), seconds)); }
  // A run that trusts `trusted` and fetches a pair that does not match once more at once.
  std::unique_ptr<TDownloaderThread> MakeRun(const std::string& address) {
    DownloadSettings settings = host.window.Settings(address, "", false);
    settings.installDir = host.installDir;
    settings.publicKey = PublicKeyOf(trusted);
    settings.listRetryPause = std::chrono::milliseconds(0);
    return host.MakeRun(settings);
  }

  engine_test::EngineHost host;
  CurlLibrary curl;
  TempDir folder;
  const std::string stateCache = (folder.Path() / "game" / "data.dat").string();
  const SecretKey trusted = KeyWithId({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  const SecretKey other = KeyWithId({0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17});
};

void ExpectRefused(const Checked& checked, const std::string& box) {
  EXPECT_EQ(checked.signedAt, std::nullopt);
  EXPECT_EQ(checked.box, box);
  // Then the status "Could not update files" and the end steps.
  EXPECT_TRUE(checked.couldNotUpdate);
  EXPECT_EQ(checked.end, RunEnd::EndSteps);
  EXPECT_EQ(checked.icon, platform::MbIcon::Error);
}

TEST_F(ListSignatureCheck, AGoodSignatureGivesItsSigningTimeAndWritesNothing) {
  const Checked checked = CheckSigned(Signed(trusted));
  EXPECT_EQ(checked.signedAt, kSignedAt);
  EXPECT_EQ(checked.list, kList);
  EXPECT_EQ(checked.box, "");
  // The record is written only once the list has been read whole (RecordSignedTime).
  EXPECT_FALSE(fs::exists(SignedTimePath(stateCache)));
  EXPECT_FALSE(fs::exists(folder.Path() / "game"));
}

TEST_F(ListSignatureCheck, ASignatureThatIsMissingOrNoSignatureIsRefused) {
  ExpectRefused(Check(R"({"status": 404, "body": "Not found"})"),
                "Update list not trusted | The server sent no signature for files.xml (files.xml.minisig: HTTP status "
                "404). Nothing was changed.");
  ExpectRefused(Check(R"({"status": 503, "body": "later"})"),
                "Update list not trusted | The server sent no signature for files.xml (files.xml.minisig: HTTP status "
                "503). Nothing was changed.");
  ExpectRefused(CheckSigned("<html>a web page where the signature should be</html>\n"),
                "Update list not trusted | files.xml.minisig is no valid signature: not a minisign signature. Nothing "
                "was changed.");
  // Larger than any signature file: refused without reading it whole.
  ExpectRefused(CheckSigned(Signed(trusted) + std::string(kMaxSignatureFileSize, '\n')),
                "Update list not trusted | files.xml.minisig is no valid signature: the signature file is too large. "
                "Nothing was changed.");
}

TEST_F(ListSignatureCheck, AnotherKeyAChangedListOrNoSigningTimeIsRefused) {
  ExpectRefused(CheckSigned(Signed(other)),
                "Update list not trusted | files.xml is signed with another key (key ID 1706F5E4D3C2B1A0); this "
                "launcher trusts only key ID 0807060504030201. Nothing was changed.");
  const std::string changed = std::string(kList).replace(std::string(kList).find("size=\"40\""), 9, "size=\"41\"");
  ExpectRefused(CheckSigned(Signed(trusted), changed),
                "Update list not trusted | files.xml does not match its signature: the list or its signed comment was "
                "changed after signing. Nothing was changed.");
  ExpectRefused(CheckSigned(FormatSignatureFile(Sign(trusted, kList, "file:files.xml\thashed"), "no time")),
                "Update list not trusted | The signature of files.xml carries no signing time. Nothing was changed.");
}

// A list validly signed, but older than the newest one this installation accepted, is a
// replay: refused, naming both times. One signed at the same second is the same list.
TEST_F(ListSignatureCheck, AListSignedBeforeTheAcceptedOneIsRefusedAndTheSameSecondPasses) {
  Accepted(kSignedAt + 3600);
  ExpectRefused(CheckSigned(Signed(trusted)),
                "Older update list refused | The server sent an update list signed at 2023-11-14 22:13:20 UTC, older "
                "than the one this installation has already accepted (signed at 2023-11-14 23:13:20 UTC). Nothing was "
                "changed.");
  Accepted(kSignedAt);
  EXPECT_EQ(CheckSigned(Signed(trusted)).signedAt, kSignedAt);
  Accepted(kSignedAt - 1);
  EXPECT_EQ(CheckSigned(Signed(trusted)).signedAt, kSignedAt);
}

// A damaged record, kept, would refuse every list for good: it is named in a warning box
// (its path as a player reads it) and taken as absent. The check writes nothing; the
// record is replaced once the list has been read whole.
TEST_F(ListSignatureCheck, ADamagedRecordIsNamedAndTakenAsAbsent) {
  const std::string record = SignedTimePath(stateCache);
  test_support::WriteFile(record, "1234");
  const Checked checked = CheckSigned(Signed(trusted));
  EXPECT_EQ(checked.signedAt, kSignedAt);
  EXPECT_EQ(checked.box, "");
  const std::vector<units::RecordingDesktop::Box> boxes = host.desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, kDamagedRecordCaption);
  EXPECT_EQ(boxes[0].text, SlashedPath(record) +
                               ", the record of the newest update list this installation accepted, is damaged (it is "
                               "4 bytes long, not 8). It is taken as absent, so every list signed with the "
                               "publisher's key is accepted; the next list accepted is recorded anew.");
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Warning);
  EXPECT_EQ(ReadBytes(record), "1234");
}

// A signature that cannot be fetched (its reply cut off) is a failed transfer, named as
// the list's is.
TEST_F(ListSignatureCheck, ASignatureThatCannotBeFetchedIsATransferFailure) {
  const Checked checked = Check(R"({"body": ")" + std::string(100, 'x') + R"(", "cut_after": 5})");
  EXPECT_EQ(checked.signedAt, std::nullopt);
  EXPECT_TRUE(checked.box.starts_with("Unable to download... | files.xml.minisig: ")) << checked.box;
  EXPECT_TRUE(checked.couldNotUpdate);
}

// The record only moves forward, and a record that cannot be written refuses the run
// with the write-failure box, naming the folder it could not make.
TEST(RecordSignedTime, RaisesTheRecordOnlyAndFailsWhenItCannotBeWritten) {
  engine_test::EngineHost host;
  CurlLibrary curl;
  const std::unique_ptr<TDownloaderThread> run = host.MakeRun("http://127.0.0.1:1/");
  TempDir folder;
  const std::string stateCache = (folder.Path() / "bin" / "data.dat").string();
  const std::string record = SignedTimePath(stateCache);
  struct Step {
    uint64_t signedAt;
    uint64_t recorded;  // the record afterwards
  } steps[] = {{kSignedAt, kSignedAt}, {kSignedAt + 10, kSignedAt + 10}, {kSignedAt, kSignedAt + 10},
               {kSignedAt + 10, kSignedAt + 10}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.signedAt);
    ASSERT_TRUE(RecordSignedTime(run->Context(), step.signedAt, stateCache));
    auto read = ReadSignedTime(record);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->seconds, step.recorded);
  }

  // A file where the game's folder should be: the record cannot be made.
  WriteBytes(folder.Path() / "blocked", "not a folder");
  const std::string blocked = (folder.Path() / "blocked" / "data.dat").string();
  RunStatus written = RecordSignedTime(run->Context(), kSignedAt, blocked);
  ASSERT_FALSE(written);
  ASSERT_TRUE(written.error().notice);
  // The errno is the caption, never "not trusted": this is a write like any other.
  const std::string& caption = written.error().notice->caption;
  EXPECT_TRUE(!caption.empty() && caption.find_first_not_of("0123456789") == std::string::npos) << caption;
  EXPECT_NE(written.error().notice->text.find((folder.Path() / "blocked").string() + ": "),
            std::string::npos)
      << written.error().notice->text;
  EXPECT_TRUE(written.error().notice->text.ends_with(
      "The list's signing time could not be recorded, so the list was not used. Nothing was changed."))
      << written.error().notice->text;
  EXPECT_TRUE(written.error().couldNotUpdate);
}

File Entry(const std::string& path, bool withSha256) {
  File entry;
  entry.path = path;
  entry.size = 10;
  if (withSha256) entry.sha256 = platform::Sha256Digest{};
  return entry;
}

// A signed list binds every file by its SHA-256, the launcher's own entry too: the first
// entry without one is named (the launcher's first, then the files in the list's order).
TEST(EveryEntryHasSha256, NamesTheFirstEntryWithoutOne) {
  const FileSet files(std::vector<File>{Entry("c.txt", false), Entry("b.txt", true), Entry("A.txt", false)});
  const FileSet complete(std::vector<File>{Entry("b.txt", true), Entry("data\\c.pak", true)});
  struct Case {
    const char* name;
    const FileSet& files;
    File self;
    std::string named;  // "" when the list passes
  } cases[] = {
      {"every entry has one", complete, Entry("launcher", true), ""},
      {"no launcher entry", complete, File{}, ""},
      {"the launcher's entry lacks it", complete, Entry("launcher", false), "launcher"},
      {"the launcher's entry comes first", files, Entry("launcher", false), "launcher"},
      {"files in the list's order", files, Entry("launcher", true), "A.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunStatus checked = EveryEntryHasSha256(c.files, c.self);
    if (c.named.empty()) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    ASSERT_TRUE(checked.error().notice);
    EXPECT_EQ(checked.error().notice->caption, "Error in XML file!");
    EXPECT_EQ(checked.error().notice->text, "The signed list names \"" + c.named + "\" without its sha256.");
    // A list that cannot be used: the box alone, then the end steps.
    EXPECT_FALSE(checked.error().couldNotUpdate);
    EXPECT_EQ(checked.error().end, RunEnd::EndSteps);
  }
}

}  // namespace
}  // namespace units
