// Range requests against the real local test server, and the strict reading of their
// answers: one range, several as multipart/byteranges, a server that merges them, and
// every answer that is refused so that the whole file is fetched instead (ranges
// ignored, another range, another length, a malformed multipart body).
#include "Units/fetch/RangeFetch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestServer.h"

namespace units {
namespace {

using test_support::NoiseBytes;
using test_support::TempDir;
using test_support::TestServer;
using test_support::WriteFile;

TEST(MergeSpans, JoinsWhatIsCheaperAsOne) {
  struct Case {
    const char* name;
    std::vector<ByteSpan> spans;
    // The largest number of unwanted bytes between two spans that is still fetched to save a
    // separate range. The limit is inclusive: with 50, the gap from 10 to 60 is joined and the one
    // from 10 to 100 is not.
    uint64_t gap;
    std::vector<ByteSpan> merged;
  };
  // Spans are half-open, so {0, 10} and {10, 20} touch without sharing a byte. The result is
  // sorted by start whatever the input order. In the chain each gap counts from the end merged so
  // far: 15 - 10 and 25 - 20 are both 5, giving {0, 30}, while 1000 - 30 is far over the limit.
  const Case cases[] = {
      {"apart stay apart", {{0, 10}, {100, 110}}, 50, {{0, 10}, {100, 110}}},
      {"a gap within the limit is fetched", {{0, 10}, {60, 70}}, 50, {{0, 70}}},
      {"touching", {{0, 10}, {10, 20}}, 0, {{0, 20}}},
      {"overlapping (blocks sharing a byte)", {{0, 11}, {10, 20}}, 0, {{0, 20}}},
      {"unordered", {{100, 110}, {0, 10}}, 0, {{0, 10}, {100, 110}}},
      {"contained", {{0, 100}, {10, 20}}, 0, {{0, 100}}},
      {"empty ones dropped", {{5, 5}, {0, 3}}, 0, {{0, 3}}},
      {"a chain", {{0, 10}, {15, 20}, {25, 30}, {1000, 1001}}, 5, {{0, 30}, {1000, 1001}}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeSpans(c.spans, c.gap), c.merged) << c.name;
}

TEST(RangeHeaderValue, NamesTheLastByteOfEachSpan) {
  // A span's end is exclusive but HTTP's last byte is inclusive, so 1 is taken off: the one-byte
  // span {200, 201} becomes 200-200. The value has no "bytes=" in front, though the server does
  // see that prefix in the request.
  EXPECT_EQ(RangeHeaderValue({{0, 100}, {200, 201}}), "0-99,200-200");
}

// The multipart body nginx sends for two ranges of a 1000-byte file.
std::string Multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts,
                      const std::string& close = "--\r\n") {
  std::string body;
  for (const auto& [range, bytes] : parts) {
    // The line break before the dashes belongs to the delimiter, not to the bytes of the part
    // before it. The body therefore starts with an empty line, which the quoted-boundary case cuts
    // off with substr(2).
    body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range +
            "\r\n\r\n" + bytes;
  }
  // The two dashes after the last boundary are what mark the end of a multipart body. An empty
  // close leaves an ordinary delimiter there, as if the answer had been cut short.
  return body + "\r\n--" + boundary + close;
}

TEST(SpansFromAnswer, ReadsOneRangeAndMultipartStrictly) {
  const std::string file = NoiseBytes(1000, 3);
  const std::vector<ByteSpan> asked = {{10, 20}, {500, 600}};
  const std::string first = file.substr(10, 10), second = file.substr(500, 100);
  const std::string type = "multipart/byteranges; boundary=XyZ";
  struct Case {
    const char* name;
    std::string contentType, contentRange, body;
    bool accepted;
  };
  // Accepted answers may hold more than was asked, as long as every asked span lies inside a part
  // and each length agrees with its Content-Range. Bytes 10-599 are 599 - 10 + 1 = 590 bytes, so a
  // body of 591 is refused. The last byte of a 1000-byte file is 999, so a range ending at 1000 is
  // refused too.
  const Case cases[] = {
      {"two parts", type, "", Multipart("XyZ", {{"bytes 10-19/1000", first}, {"bytes 500-599/1000", second}}), true},
      {"a quoted boundary, no preamble", "multipart/byteranges; boundary=\"XyZ\"", "",
       Multipart("XyZ", {{"bytes 10-19/1000", first}, {"bytes 500-599/1000", second}}).substr(2), true},
      {"one range covering both", "application/octet-stream", "bytes 10-599/1000", file.substr(10, 590), true},
      {"parts wider than asked", type, "",
       Multipart("XyZ", {{"bytes 0-99/1000", file.substr(0, 100)}, {"bytes 500-999/1000", file.substr(500)}}), true},
      {"a part missing", type, "", Multipart("XyZ", {{"bytes 10-19/1000", first}}), false},
      {"another file length", type, "",
       Multipart("XyZ", {{"bytes 10-19/999", first}, {"bytes 500-599/999", second}}), false},
      {"a part shorter than it says", type, "",
       Multipart("XyZ", {{"bytes 10-19/1000", first.substr(1)}, {"bytes 500-599/1000", second}}), false},
      {"a part longer than it says", type, "",
       Multipart("XyZ", {{"bytes 10-19/1000", first + "x"}, {"bytes 500-599/1000", second}}), false},
      {"no close delimiter", type, "",
       Multipart("XyZ", {{"bytes 10-19/1000", first}, {"bytes 500-599/1000", second}}, ""), false},
      {"another boundary", "multipart/byteranges; boundary=Other", "",
       Multipart("XyZ", {{"bytes 10-19/1000", first}, {"bytes 500-599/1000", second}}), false},
      {"a part without Content-Range", type, "",
       "\r\n--XyZ\r\nContent-Type: x\r\n\r\n" + first + "\r\n--XyZ--\r\n", false},
      {"a range past the file's end", "application/octet-stream", "bytes 10-1000/1000", file.substr(10), false},
      {"a single range missing the second span", "application/octet-stream", "bytes 10-19/1000", first, false},
      {"a body longer than its Content-Range", "application/octet-stream", "bytes 10-599/1000",
       file.substr(10, 591), false},
      {"an unknown length", "application/octet-stream", "bytes 10-599/*", file.substr(10, 590), false},
      {"garbage in the range", "application/octet-stream", "bytes 10-5x99/1000", file.substr(10, 590), false},
  };
  for (const Case& c : cases) {
    auto found = SpansFromAnswer(c.contentType, c.contentRange, c.body, asked, file.size());
    // Must stop the test on a mismatch: the lines below read either the error or the spans,
    // depending on this outcome.
    ASSERT_EQ(found.ok(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(found.error().why, RangeFailure::NotHonoured) << c.name;
      continue;
    }
    // One result per asked span, in the asked order and cut to its exact bytes, even if a single
    // wider range came back. From bytes 10-599 the second span starts at offset 500 - 10 = 490.
    ASSERT_EQ(found->size(), 2u) << c.name;
    EXPECT_EQ((*found)[0], first) << c.name;
    EXPECT_EQ((*found)[1], second) << c.name;
  }
}

class RangeServer : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(root_.Path() / "file.bin", file_); }

  // The reply is the JSON script for /scripted.bin only. Tests that pass "{}" ask for /file.bin
  // instead, which has no scripted route.
  std::unique_ptr<TestServer> Serve(const std::string& reply) {
    return std::make_unique<TestServer>(
        TestServer::Options{root_.Path(), R"({"routes": {"/scripted.bin": )" + reply + "}}"});
  }

  TempDir root_;
  const std::string file_ = NoiseBytes(200'000, 9);
  TransferLimits limits_;
};

TEST_F(RangeServer, BringsOneOrSeveralRangesInOneRequest) {
  auto server = Serve("{}");
  auto transfer = Transfer::Create(limits_);
  ASSERT_TRUE(transfer);
  // The spans include a single byte at the very start and a range that ends with the file's last
  // byte.
  const std::vector<std::vector<ByteSpan>> requests = {
      {{1000, 2000}},
      {{0, 1}, {5000, 9000}, {150'000, 200'000}},
  };
  for (const std::vector<ByteSpan>& spans : requests) {
    auto found = FetchSpans(*transfer, server->Url("/file.bin"), spans, file_.size());
    ASSERT_TRUE(found.ok()) << found.error().detail;
    ASSERT_EQ(found->size(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) EXPECT_EQ((*found)[i], file_.substr(spans[i].first, spans[i].Size()));
  }
  const auto requests_seen = server->Requests();
  // Two requests for two calls: the three spans of the second call travelled together.
  ASSERT_EQ(requests_seen.size(), 2u);
  EXPECT_EQ(requests_seen[1].range, "bytes=0-0,5000-8999,150000-199999");
}

TEST_F(RangeServer, RefusesEveryAnswerThatIsNotTheRangesAsked) {
  struct Case {
    const char* name;
    std::string reply;
    RangeFailure why;
  };
  // Even a 404 counts as NotHonoured, not as a failed transfer.
  const Case cases[] = {
      {"ranges ignored", R"({"body_file": "file.bin", "range": true, "ignore_ranges": true})", RangeFailure::NotHonoured},
      {"fewer ranges allowed than asked", R"({"body_file": "file.bin", "range": true, "parts_limit": 1})",
       RangeFailure::NotHonoured},
      {"another range", R"({"body_file": "file.bin", "range": true, "range_shift": 7})", RangeFailure::NotHonoured},
      {"no such file", R"({"status": 404, "body": "Not found"})", RangeFailure::NotHonoured},
  };
  auto transfer = Transfer::Create(limits_);
  ASSERT_TRUE(transfer);
  for (const Case& c : cases) {
    // The script is fixed when a server is created, so each case gets its own, while the transfer
    // is reused, also after a refusal.
    auto server = Serve(c.reply);
    auto found = FetchSpans(*transfer, server->Url("/scripted.bin"), {{10, 20}, {3000, 4000}}, file_.size());
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_EQ(found.error().why, c.why) << c.name << ": " << found.error().detail;
  }
}

TEST_F(RangeServer, TakesRangesMergedByTheServer) {
  auto server = Serve(R"({"body_file": "file.bin", "range": true, "coalesce_ranges": true})");
  auto transfer = Transfer::Create(limits_);
  ASSERT_TRUE(transfer);
  auto found = FetchSpans(*transfer, server->Url("/scripted.bin"), {{10, 20}, {3000, 4000}}, file_.size());
  ASSERT_TRUE(found.ok()) << found.error().detail;
  // The second span shows that bytes are located by file offset and not by part number: in a
  // merged 10-3999 answer it would start at offset 2990.
  EXPECT_EQ((*found)[1], file_.substr(3000, 1000));
}

TEST_F(RangeServer, RefusesAFileOfAnotherLength) {
  auto server = Serve("{}");
  auto transfer = Transfer::Create(limits_);
  ASSERT_TRUE(transfer);
  // Both spans lie well inside the file, so only the total differs: 200000 on the server against
  // the expected 200001.
  auto found = FetchSpans(*transfer, server->Url("/file.bin"), {{10, 20}, {3000, 4000}}, file_.size() + 1);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().why, RangeFailure::NotHonoured);
}

TEST_F(RangeServer, ANetworkFailureIsNoRefusal) {
  auto transfer = Transfer::Create(limits_);
  ASSERT_TRUE(transfer);
  // Nothing listens on this port, so no HTTP answer arrives at all. That must stay distinct from
  // NotHonoured, which leads to fetching the whole file.
  const std::string url = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/file.bin";
  auto found = FetchSpans(*transfer, url, {{10, 20}}, file_.size());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().why, RangeFailure::Transfer);
}

}  // namespace
}  // namespace units
