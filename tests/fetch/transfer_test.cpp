// One transfer against the real local test server: what a reply of every status brings,
// ranges and form posts, the stall limit, a sink that stops taking bytes or throws, the
// redirect rules, an untrusted certificate and the stop request; and a handle used again
// after each of them.
#include "Units/fetch/Transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TestServer.h"

namespace units {
namespace {

using test_support::HexBytes;
using test_support::TempDir;
using test_support::TestServer;

// Keeps what arrives: the body up to `limit` bytes (then it takes less than it is
// given, which stops the transfer), every header line, and how often it was called.
class KeepingSink : public ByteSink {
 public:
  explicit KeepingSink(size_t limit = SIZE_MAX) : limit_(limit) {}

  size_t Write(const char* data, size_t size) override {
    if (refused) ++writesAfterRefusal;
    const size_t taken = std::min(size, limit_ - body.size());
    body.append(data, taken);
    if (taken < size) refused = true;
    return taken;
  }
  void Header(std::string_view line) override { headers.emplace_back(line); }
  void Idle() override { ++idles; }

  std::string body;
  std::vector<std::string> headers;
  bool refused = false;
  int writesAfterRefusal = 0;
  std::atomic<int> idles{0};

 private:
  size_t limit_;
};

// {"routes": {...}} from "PATH": REPLY pairs written as JSON text.
std::string Routes(const std::vector<std::pair<std::string, std::string>>& routes) {
  std::string json = R"({"routes": {)";
  for (const auto& [path, reply] : routes) json += (json.back() == '{' ? "\"" : ", \"") + path + "\": " + reply;
  return json + "}}";
}

// Every byte value, twice: a body that text handling would change.
std::string AllBytes() {
  std::string bytes;
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  return bytes;
}

std::vector<std::string> RequestLines(const TestServer& server) {
  std::vector<std::string> lines;
  for (const auto& r : server.Requests()) lines.push_back(r.method + " " + r.path);
  return lines;
}

class TransferAgainstServer : public ::testing::Test {
 protected:
  static std::unique_ptr<Transfer> Make(long stallSeconds = 60, StopRequested stop = {}) {
    TransferLimits limits;
    limits.stallSeconds = stallSeconds;
    std::unique_ptr<Transfer> transfer = Transfer::Create(limits, std::move(stop));
    EXPECT_NE(transfer, nullptr);
    return transfer;
  }

  CurlLibrary curl;
};

// A reply that arrives whole is a whole transfer whatever its status says; the caller
// reads the status, and the failure reason names it from 400 on.
TEST_F(TransferAgainstServer, EveryStatusArrivesWholeAndFromFourHundredOnTheReasonNamesIt) {
  const std::string bytes = AllBytes();
  struct Case {
    const char* name;
    std::string reply;
    long status;
    std::string body;
    std::string reason;
  } cases[] = {
      {"200 with bytes of every value", R"({"body_hex": ")" + HexBytes(bytes) + "\"}", 200, bytes, ""},
      {"204 without a body", R"({"status": 204})", 204, "", ""},
      {"ended by closing, no length", R"({"body": "to the end", "content_length": false})", 200, "to the end", ""},
      {"404", R"({"status": 404, "body": "Not found"})", 404, "Not found", "HTTP status 404"},
      {"500", R"({"status": 500, "body": "<html><body"})", 500, "<html><body", "HTTP status 500"},
      {"503", R"({"status": 503, "body": "<files/>"})", 503, "<files/>", "HTTP status 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.root = {}, .scriptJson = Routes({{"/reply", c.reply}})});
    std::unique_ptr<Transfer> transfer = Make();
    KeepingSink sink;
    const TransferResult result = transfer->Get(server.Url("/reply"), sink);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.httpStatus, c.status);
    EXPECT_TRUE(sink.body == c.body) << sink.body.size() << " bytes";
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(FailureReason(result), c.reason);
    EXPECT_FALSE(result.stopped || result.refusedRedirect || result.untrustedCertificate);
  }
}

// The sink sees every header line of the reply as it came, line end included, the
// status line first.
TEST_F(TransferAgainstServer, TheSinkSeesEveryHeaderLineWithItsLineEnd) {
  TestServer server({.root = {}, .scriptJson = Routes({{"/reply", R"({"body": "x", "headers": [["X-Kept", "As Sent"]]})"}})});
  KeepingSink sink;
  ASSERT_TRUE(Make()->Get(server.Url("/reply"), sink).ok);
  ASSERT_FALSE(sink.headers.empty());
  EXPECT_TRUE(sink.headers.front().starts_with("HTTP/1.1 200 ")) << sink.headers.front();
  for (const std::string& line : sink.headers) EXPECT_TRUE(line.ends_with("\r\n")) << line;
  EXPECT_NE(std::find(sink.headers.begin(), sink.headers.end(), "X-Kept: As Sent\r\n"), sink.headers.end());
  EXPECT_NE(std::find(sink.headers.begin(), sink.headers.end(), "Content-Length: 1\r\n"), sink.headers.end());
}

// A reply cut before its announced length is no whole reply: what came is in the sink,
// and libcurl says why.
TEST_F(TransferAgainstServer, AReplyCutBeforeItsLengthFails) {
  const std::string body(50'000, 'c');
  TestServer server({.root = {}, .scriptJson = Routes({{"/cut", R"({"body": ")" + body + R"(", "cut_after": 20000})"}})});
  KeepingSink sink;
  const TransferResult result = Make()->Get(server.Url("/cut"), sink);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.httpStatus, 200);
  EXPECT_EQ(sink.body, body.substr(0, 20'000));
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(FailureReason(result), result.error);
}

TEST_F(TransferAgainstServer, AnUnreachableServerIsNamedWithTheSystemsReason) {
  KeepingSink sink;
  const TransferResult result =
      Make()->Get("http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/files.xml", sink);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.httpStatus, 0);
  EXPECT_EQ(FailureReason(result), "Couldn't connect to server: Connection refused");
  EXPECT_TRUE(sink.body.empty());
}

// GetFrom asks for the bytes from an offset on; the server decides whether it answers
// with them (206) or with everything (200). A handle used again asks plainly.
TEST_F(TransferAgainstServer, GetFromAsksForTheRestAndTheHandleForgetsTheRangeAfterwards) {
  TempDir root;
  const std::string content = AllBytes() + std::string(5000, 'z');
  root.Write("big.bin", content);
  TestServer server({.root = root.Path(), .scriptJson = Routes({{"/whole.bin", R"({"body_file": "big.bin"})"}})});
  std::unique_ptr<Transfer> transfer = Make();

  KeepingSink rest;
  TransferResult result = transfer->GetFrom(server.Url("/big.bin"), 1000, rest);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.httpStatus, 206);
  EXPECT_TRUE(rest.body == content.substr(1000));

  KeepingSink everything;
  result = transfer->GetFrom(server.Url("/whole.bin"), 1000, everything);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.httpStatus, 200);  // this server ignores ranges
  EXPECT_TRUE(everything.body == content);

  KeepingSink again;
  result = transfer->Get(server.Url("/big.bin"), again);
  EXPECT_EQ(result.httpStatus, 200);
  EXPECT_TRUE(again.body == content);

  const std::vector<TestServer::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_EQ(requests[1].range, "bytes=1000-");
  EXPECT_EQ(requests[2].range, "");
}

// A form post sends its body byte for byte, NUL bytes included; the same handle then
// gets with a plain GET and no body.
TEST_F(TransferAgainstServer, APostSendsItsBodyAsGivenAndAGetAfterItIsAPlainGet) {
  TestServer server({.root = {}, .scriptJson = Routes({{"POST /download.php", R"({"body": "streams"})"},
                                                       {"/files.xml", R"({"body": "<files/>"})"}})});
  std::unique_ptr<Transfer> transfer = Make();
  const std::string body = std::string("files=BZh91AY%26SY") + '\0' + "\xff\x01&x=1";

  KeepingSink posted;
  EXPECT_TRUE(transfer->Post(server.Url("/download.php"), body, posted).ok);
  EXPECT_EQ(posted.body, "streams");
  KeepingSink got;
  EXPECT_TRUE(transfer->Get(server.Url("/files.xml"), got).ok);
  EXPECT_EQ(got.body, "<files/>");

  const std::vector<TestServer::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].body == body) << HexBytes(requests[0].body);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
}

// A server that stops sending fails the transfer once nothing arrived for the stall
// limit, before headers or in the middle of a body; the reply's pause is far longer, so
// a transfer without the limit would succeed in the end. (libcurl judges the speed over
// its last few seconds: a stall after data fails some seconds after the limit.)
TEST_F(TransferAgainstServer, AStalledReplyFailsOnceNothingArrivesForTheStallLimit) {
  const std::string body(4000, 's');
  struct Case {
    const char* name;
    std::string reply;
    long status;
    std::string received;
  } cases[] = {
      {"no headers", R"({"delay": 40, "body": ")" + body + "\"}", 0, ""},
      {"headers, then nothing", R"({"body": ")" + body + R"(", "pause_after": 0, "pause": 40})", 200, ""},
      {"part of the body", R"({"body": ")" + body + R"(", "pause_after": 1000, "pause": 40})", 200, body.substr(0, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.root = {}, .scriptJson = Routes({{"/slow", c.reply}})});
    KeepingSink sink;
    const TransferResult result = Make(/*stallSeconds=*/1)->Get(server.Url("/slow"), sink);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.httpStatus, c.status);
    EXPECT_EQ(sink.body, c.received);
    EXPECT_TRUE(result.error.starts_with("Timeout was reached")) << result.error;
    EXPECT_EQ(FailureReason(result), result.error);
  }
}

// A sink that takes fewer bytes than it is given stops the transfer at once: it is
// never called again, and the reason is the sink's to give (none from the transfer).
TEST_F(TransferAgainstServer, ASinkThatTakesLessStopsTheTransferAtOnce) {
  TestServer server({.root = {}, .scriptJson = Routes({{"/endless", R"({"stream_bytes": 1073741824})"}})});
  std::unique_ptr<Transfer> transfer = Make();
  KeepingSink bounded(100'000);
  const TransferResult result = transfer->Get(server.Url("/endless"), bounded);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.httpStatus, 200);
  EXPECT_EQ(bounded.body.size(), 100'000u);
  EXPECT_EQ(bounded.writesAfterRefusal, 0);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(FailureReason(result), "");
  EXPECT_FALSE(result.stopped);

  // The handle goes on.
  TestServer other({.root = {}, .scriptJson = Routes({{"/small", R"({"body": "small"})"}})});
  KeepingSink next;
  EXPECT_TRUE(transfer->Get(other.Url("/small"), next).ok);
  EXPECT_EQ(next.body, "small");
}

// Should the standard library throw inside a sink, the transfer stops and the exception
// comes out of Get once libcurl has returned; the handle still works afterwards.
TEST_F(TransferAgainstServer, AnExceptionInASinkComesOutOfGetAndTheHandleStaysUsable) {
  struct Throwing : KeepingSink {
    enum class Where { Write, Header, Idle } where;
    explicit Throwing(Where w) : where(w) {}
    size_t Write(const char* data, size_t size) override {
      if (where == Where::Write) throw std::bad_alloc();
      return KeepingSink::Write(data, size);
    }
    void Header(std::string_view line) override {
      if (where == Where::Header) throw std::bad_alloc();
      KeepingSink::Header(line);
    }
    void Idle() override {
      if (where == Where::Idle) throw std::bad_alloc();
    }
  };
  // The reply pauses before its end: without the exception the transfer would wait.
  TestServer server({.root = {}, .scriptJson = Routes({{"/reply", R"({"body": "0123456789", "pause_after": 5, "pause": 40})"},
                                                       {"/small", R"({"body": "small"})"}})});
  for (Throwing::Where where : {Throwing::Where::Write, Throwing::Where::Header, Throwing::Where::Idle}) {
    SCOPED_TRACE(static_cast<int>(where));
    // Idle is called by transfers that can be stopped only.
    std::unique_ptr<Transfer> transfer = Make(60, [] { return false; });
    Throwing sink(where);
    EXPECT_THROW(transfer->Get(server.Url("/reply"), sink), std::bad_alloc);
    // Stopped there: the rest of the reply, after its pause, never reached the sink.
    EXPECT_NE(sink.body, "0123456789");
    if (where != Throwing::Where::Idle) {
      EXPECT_EQ(sink.body, "");
    }
    KeepingSink next;
    const TransferResult result = transfer->Get(server.Url("/small"), next);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(next.body, "small");
  }
}

// Redirects are followed: a site that moved, to another path or another server, and a
// POST stays a POST with its body after a 307 or 308. Past the hop limit, or to an
// address that is neither http nor https, the transfer fails as a refused redirect.
TEST_F(TransferAgainstServer, RedirectsAreFollowedWithinTheirRules) {
  TestServer moved({.root = {}, .scriptJson = Routes({{"/new/files.xml", R"({"body": "moved here"})"},
                                                      {"POST /new/download.php", R"({"body": "posted here"})"}})});
  // "/hops<n>" redirects n times (with each of the redirect statuses in turn) to /real.
  std::vector<std::pair<std::string, std::string>> routes = {
      {"/real", R"({"body": "the real one"})"},
      {"/elsewhere", R"({"redirect": ")" + moved.Url("/new/files.xml") + R"(", "status": 301})"},
      {"POST /temporary", R"({"redirect": ")" + moved.Url("/new/download.php") + R"(", "status": 307})"},
      {"POST /permanent", R"({"redirect": ")" + moved.Url("/new/download.php") + R"(", "status": 308})"},
      {"/to-file", R"({"redirect": "file:///etc/hostname"})"},
      {"/to-ftp", R"({"redirect": "ftp://127.0.0.1/files.xml"})"},
  };
  const char* statuses[] = {"301", "302", "303", "307", "308"};
  for (int hops = 1; hops <= kMaxRedirects + 1; ++hops) {
    for (int step = 0; step < hops; ++step) {
      const std::string from = "/hops" + std::to_string(hops) + (step == 0 ? "" : "-" + std::to_string(step));
      const std::string to = step + 1 == hops ? "/real" : "/hops" + std::to_string(hops) + "-" + std::to_string(step + 1);
      routes.push_back({from, R"({"redirect": ")" + to + R"(", "status": )" + statuses[step % 5] + R"(, "body": "Moved"})"});
    }
  }
  TestServer server({.root = {}, .scriptJson = Routes(routes)});
  std::unique_ptr<Transfer> transfer = Make();

  for (int hops = 1; hops <= kMaxRedirects; ++hops) {
    SCOPED_TRACE(std::to_string(hops) + " hops");
    KeepingSink sink;
    const TransferResult result = transfer->Get(server.Url("/hops" + std::to_string(hops)), sink);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.httpStatus, 200);
    EXPECT_EQ(sink.body, "the real one");  // the redirects' own bodies are not the reply's
    EXPECT_FALSE(result.refusedRedirect);
  }
  {
    SCOPED_TRACE("to another server");
    KeepingSink sink;
    EXPECT_TRUE(transfer->Get(server.Url("/elsewhere"), sink).ok);
    EXPECT_EQ(sink.body, "moved here");
  }
  for (const char* path : {"/temporary", "/permanent"}) {
    SCOPED_TRACE(path);
    KeepingSink sink;
    EXPECT_TRUE(transfer->Post(server.Url(path), "files=abc", sink).ok);
    EXPECT_EQ(sink.body, "posted here");
    const TestServer::Request last = moved.Requests().back();
    EXPECT_EQ(last.method + " " + last.path + " " + last.body, "POST /new/download.php files=abc");
  }

  const size_t requestsBefore = server.Requests().size();
  for (const std::string& path : {"/hops" + std::to_string(kMaxRedirects + 1), std::string("/to-file"),
                                 std::string("/to-ftp")}) {
    SCOPED_TRACE(path);
    KeepingSink sink;
    const TransferResult result = transfer->Get(server.Url(path), sink);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.refusedRedirect);
    EXPECT_NE(FailureReason(result), "");
    EXPECT_NE(sink.body, "the real one");
  }
  // The chain one hop too long never reached its end.
  std::vector<std::string> later = RequestLines(server);
  later.erase(later.begin(), later.begin() + static_cast<long>(requestsBefore));
  EXPECT_EQ(std::count(later.begin(), later.end(), "GET /real"), 0);
  EXPECT_EQ(later.size(), static_cast<size_t>(kMaxRedirects) + 1 + 2);

  // A refusal is not kept for the next transfer.
  KeepingSink after;
  const TransferResult result = transfer->Get(server.Url("/real"), after);
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(result.refusedRedirect);
}

// The server's certificate is checked against the system's trust store: a self-signed
// one fails before any request is sent.
TEST_F(TransferAgainstServer, AnUntrustedCertificateFailsBeforeAnyRequest) {
  TempDir keys;
  const auto cert = keys.Path() / "cert.pem", key = keys.Path() / "key.pem";
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                              key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
  TestServer server({.root = {}, .scriptJson = Routes({{"/files.xml", R"({"body": "<files/>"})"}})},
                    {.certificate = cert, .key = key});
  KeepingSink sink;
  const TransferResult result = Make()->Get(server.Url("/files.xml"), sink);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.untrustedCertificate);
  EXPECT_NE(FailureReason(result), "");
  EXPECT_TRUE(sink.body.empty());
  EXPECT_TRUE(server.Requests().empty());
}

// The stop request ends a transfer that waits for a reply or for more of one; the result
// says it was stopped and gives no reason of its own. The next transfer on the handle
// runs once the request is withdrawn.
TEST_F(TransferAgainstServer, AStopRequestEndsAWaitingOrMovingTransfer) {
  TestServer server({.root = {}, .scriptJson = Routes({{"/silent", R"({"delay": 40, "body": "late"})"},
                                                       {"/paused", R"({"body": "0123456789", "pause_after": 4, "pause": 40})"},
                                                       {"/small", R"({"body": "small"})"}})});
  std::atomic<bool> stop{false};
  std::unique_ptr<Transfer> transfer = Make(60, [&stop] { return stop.load(); });

  {
    SCOPED_TRACE("waiting for the reply");
    // Asked to stop once the server has the request.
    struct : KeepingSink {
      const TestServer* server;
      std::atomic<bool>* stop;
      void Idle() override {
        if (!server->Requests().empty()) *stop = true;
      }
    } asking;
    asking.server = &server;
    asking.stop = &stop;
    const TransferResult result = transfer->Get(server.Url("/silent"), asking);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(FailureReason(result), "");
    EXPECT_TRUE(asking.body.empty());
  }
  {
    SCOPED_TRACE("in the middle of the body");
    stop = false;
    // Asked to stop once the first bytes are in and the transfer has waited since.
    struct : KeepingSink {
      std::atomic<bool>* stop;
      void Idle() override {
        if (!body.empty() && ++idles >= 2) *stop = true;
      }
    } asking;
    asking.stop = &stop;
    const TransferResult result = transfer->Get(server.Url("/paused"), asking);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.httpStatus, 200);
    EXPECT_EQ(asking.body, "0123");
    EXPECT_EQ(FailureReason(result), "");
  }
  stop = false;
  KeepingSink next;
  const TransferResult result = transfer->Get(server.Url("/small"), next);
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(next.body, "small");
}

}  // namespace
}  // namespace units
