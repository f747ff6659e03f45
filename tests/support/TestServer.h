// Starts tests/support/http_server.py on 127.0.0.1 for the lifetime of the object: the
// server serves a folder's files and scripted replies (see the script's own help for
// the JSON form), and logs every request it receives.
//
// Under Wine the server is the Linux python (TEST_PYTHON), started as a Linux program
// through Wine; it is told its Windows paths as Linux ones (wine_get_unix_file_name),
// reports its port through a file, and ends once that file is removed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Bytes.h"
#include "tests/support/TempDir.h"

namespace test_support {

class TestServer {
 public:
  struct Options {
    std::filesystem::path root;  // folder whose files are served; empty: none
    std::string scriptJson;      // {"routes": {...}}; empty: no scripted replies
  };
  // PEM certificate and key for a server that speaks HTTPS.
  struct Tls {
    std::filesystem::path certificate, key;
  };

  // Starts the server and waits until it has printed its port. Throws
  // std::runtime_error when it cannot be started.
  explicit TestServer(const Options& options) : TestServer(options, Tls{}) {}
  // With a certificate and key the server speaks HTTPS; empty ones give plain HTTP.
  TestServer(const Options& options, const Tls& tls);
  TestServer() : TestServer(Options{}) {}
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS) followed by path (which should start
  // with "/").
  std::string Url(std::string_view path = "/") const;

  struct Request {
    std::string method, path, query;
    std::string body;  // raw bytes
    std::string range;  // the Range header, when the request had one
    // Its conditional and coding headers, when it had them.
    std::string ifNoneMatch, ifModifiedSince, acceptEncoding;
  };
  // The requests received so far, in order.
  std::vector<Request> Requests() const;
  // The body bytes of every reply to requests for `path` sent so far (whole or cut).
  uint64_t BodyBytesSent(std::string_view path) const;

  // One reply whose body went out (whole or cut): its status and how many body bytes
  // were sent, as they went on the wire (compressed ones compressed).
  struct Reply {
    std::string method, path;
    int status = 0;
    int64_t bytes = 0;
  };
  // The replies sent so far, in the order they ended; waits up to 5 seconds for as many
  // as there were requests (a HEAD or a stream_bytes reply is not logged).
  std::vector<Reply> Replies() const;

 private:
#ifdef _WIN32
  std::filesystem::path portPath_;  // the server runs while this file exists
  std::filesystem::path scriptPath_;  // the scripted replies, when there are any
#else
  pid_t pid_ = -1;
#endif
  int port_ = 0;
  bool tls_ = false;
  std::filesystem::path logPath_;
  std::filesystem::path sentLogPath_;  // one line per reply body sent
};

// A port on 127.0.0.1 on which nothing listens (bound once and released).
int UnusedPort();

}  // namespace test_support
