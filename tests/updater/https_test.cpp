// HTTPS as a user expects it: the updater checks a server's certificate against the
// system's trust store, follows a site that moved from http to https (a batch POST stays
// a POST through a 308), and never follows a redirect from https down to http.
//
// The servers' certificate comes from a certificate authority made for the test. It is
// added to the system's trust store only as the updater under test sees it: the updater
// runs in a mount namespace of its own in which the store's bundle file is replaced by
// the system's bundle plus the test authority. The store of the machine is never
// changed, and the authority is gone with the namespace, also when a test crashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TestServer.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::TestServer;
using test_support::WriteBytes;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kContent[] = "served over https\n";

// A test authority and a server certificate for 127.0.0.1 that it signed.
struct TestAuthority {
  explicit TestAuthority(const fs::path& dir)
      : ca(dir / "ca.pem"), server{dir / "server.pem", dir / "server.key"}, bundle(dir / "bundle.pem") {
    const std::string d = "'" + dir.string() + "'";
    const std::string script =
        "set -e; cd " + d +
        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj '/CN=Launcher test authority' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem"
        "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
        " -keyout server.key -out server.csr"
        "; printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext"
        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
        " -extfile server.ext -out server.pem"
        "; rm ca.key";  // nobody signs anything else with it
    made = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    WriteBytes(bundle, ReadBytes(kSystemBundle) + ReadBytes(ca));
  }
  fs::path ca;
  TestServer::Tls server;
  fs::path bundle;  // the system's authorities and the test authority
  bool made = false;
};

// The command that runs argv with the test authority in the system's trust store.
std::vector<std::string> Trusting(const TestAuthority& authority, const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"/usr/bin/unshare", "--mount"};
  if (::geteuid() != 0) command.push_back("--map-root-user");
  command.insert(command.end(), {"--", "/bin/sh", "-c",
                                 std::string("mount --bind \"$1\" ") + kSystemBundle + " && shift && exec \"$@\"",
                                 "sh", authority.bundle.string()});
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::vector<std::string> BoxLines(const std::string& out) {
  std::vector<std::string> boxes;
  for (size_t start = 0; start < out.size();) {
    size_t end = std::min(out.find('\n', start), out.size());
    if (out.compare(start, 5, "box: ") == 0) boxes.push_back(out.substr(start + 5, end - start - 5));
    start = end + 1;
  }
  return boxes;
}

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kSystemBundle) || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no trust store or unshare";
    ASSERT_TRUE(authority.made) << "openssl could not make the test authority";
    if (RunProgram(Trusting(authority, {"/bin/true"})).exitCode != 0) {
      GTEST_SKIP() << "this machine allows no private mount namespace (unshare --mount)";
    }
    fs::create_directories(game);
    WriteBytes(game / "a.txt", kContent);
    ASSERT_EQ(RunProgram({PUBLISH_PROGRAM, game.string(), www.string()}).exitCode, 0);
    fs::create_directories(install);
  }

  test_support::RunResult Update(const std::string& address, bool trusted) const {
    std::vector<std::string> argv = {UPDATER_PROGRAM, "--address", address, "--dir", install.string()};
    return RunProgram(trusted ? Trusting(authority, argv) : argv);
  }

  std::optional<std::string> Installed() const {
    if (!fs::exists(install / "a.txt")) return std::nullopt;
    return ReadBytes(install / "a.txt");
  }

  TempDir work;
  TestAuthority authority{work.Path()};
  fs::path game = work.Path() / "game", www = work.Path() / "www", install = work.Path() / "install";
};

TEST_F(Https, ACertificateTheStoreTrustsIsAcceptedAndOneItDoesNotIsRefused) {
  TestServer server({.root = www, .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"},
                    authority.server);
  ASSERT_TRUE(server.Url("/").starts_with("https://"));

  test_support::RunResult refused = Update(server.Url("/"), /*trusted=*/false);
  EXPECT_EQ(refused.exitCode, 1) << refused.out;
  ASSERT_EQ(BoxLines(refused.out).size(), 1u) << refused.out;
  EXPECT_TRUE(BoxLines(refused.out)[0].starts_with(
      "Unable to download... | files.xml: the server's certificate is not trusted by this system. "))
      << refused.out;
  EXPECT_EQ(Installed(), std::nullopt);

  test_support::RunResult accepted = Update(server.Url("/"), /*trusted=*/true);
  EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
  EXPECT_TRUE(BoxLines(accepted.out).empty()) << accepted.out;
  EXPECT_EQ(Installed(), kContent);
}

// The address stamped into launchers stays http; the site answers every request with a
// redirect to https, the batch POST with a 308.
TEST_F(Https, ASiteMovedToHttpsIsFollowedAndTheBatchStaysAPost) {
  TestServer secure({.root = www, .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"},
                    authority.server);
  const std::string to = secure.Url("");
  TestServer moved({.root = {},
                    .scriptJson = R"({"routes": {"/files.xml": {"redirect": ")" + to + R"(/files.xml", "status": 301},)"
                                  R"("POST /download.php": {"redirect": ")" + to + R"(/download.php", "status": 308}}})"});

  test_support::RunResult result = Update(moved.Url("/"), /*trusted=*/true);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(Installed(), kContent);
  bool batchArrived = false;
  for (const auto& request : secure.Requests()) {
    if (request.path == "/download.php") batchArrived = request.method == "POST" && request.body.starts_with("files=");
  }
  EXPECT_TRUE(batchArrived);
}

// However the target is written, libcurl's reading of it decides: white space that it
// skips before the address (a vertical tab, a form feed) or capitals in the scheme still
// lead to http, and are refused with a box that names where they led.
TEST_F(Https, ARedirectFromHttpsDownToHttpIsRefused) {
  TestServer plain({.root = www, .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  const std::string down = plain.Url("/files.xml");
  const std::string downAddress = down.substr(std::string("http").size());  // "://127.0.0.1:PORT/files.xml"
  struct Case {
    const char* name;
    std::string location;  // as a JSON string's content
  } cases[] = {
      {"plain", down},
      {"a vertical tab first", "\\u000b" + down},
      {"a form feed first", "\\u000c" + down},
      {"tabs and spaces first", " \\t " + down},
      {"capitals", "HTTP" + downAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer secure({.root = {}, .scriptJson = R"({"routes": {"/files.xml": {"redirect": ")" + c.location + R"("}}})"},
                      authority.server);

    test_support::RunResult result = Update(secure.Url("/"), /*trusted=*/true);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_EQ(BoxLines(result.out),
              std::vector<std::string>{"Unable to download... | files.xml: redirect from https to http refused: " + down});
    EXPECT_EQ(secure.Requests().size(), 1u);
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_EQ(Installed(), std::nullopt);
  }
}

}  // namespace
