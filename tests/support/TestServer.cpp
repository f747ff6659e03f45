#include "tests/support/TestServer.h"

#include <arpa/inet.h>
#include <bzlib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace fs = std::filesystem;

namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The value of "key": "..." in one log line; the log's strings are plain JSON strings
// whose only escapes are for quotes and backslashes in paths.
std::string JsonString(const std::string& line, const std::string& key) {
  std::string pattern = "\"" + key + "\": \"";
  size_t pos = line.find(pattern);
  if (pos == std::string::npos) return {};
  std::string out;
  for (size_t i = pos + pattern.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      char next = line[++i];
      if (next == 'u' && i + 4 < line.size()) {
        unsigned code = std::stoul(line.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (code < 0x80) out += static_cast<char>(code);
        else if (code < 0x800) { out += static_cast<char>(0xC0 | (code >> 6)); out += static_cast<char>(0x80 | (code & 0x3F)); }
        else { out += static_cast<char>(0xE0 | (code >> 12)); out += static_cast<char>(0x80 | ((code >> 6) & 0x3F)); out += static_cast<char>(0x80 | (code & 0x3F)); }
      } else {
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      }
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

TestServer::TestServer(const Options& options, const Tls& tls) {
  static int counter = 0;
  logPath_ = fs::temp_directory_path() /
             ("test_server_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".log");
  fs::remove(logPath_);

  std::vector<std::string> args = {"python3", HTTP_SERVER_SCRIPT, "--log", logPath_.string()};
  if (!options.root.empty()) {
    args.push_back("--root");
    args.push_back(options.root.string());
  }
  if (!options.scriptJson.empty()) {
    args.push_back("--script-json");
    args.push_back(options.scriptJson);
  }
  if (!tls.certificate.empty()) {
    tls_ = true;
    args.insert(args.end(), {"--tls", tls.certificate.string(), tls.key.string()});
  }

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The server must not outlive a test program that crashed or was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) std::_Exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("test server did not start");
  }
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove(logPath_, ec);
}

std::string TestServer::Url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

std::vector<TestServer::Request> TestServer::Requests() const {
  std::vector<Request> requests;
  std::ifstream in(logPath_);
  for (std::string line; std::getline(in, line);) {
    requests.push_back({JsonString(line, "method"), JsonString(line, "path"), JsonString(line, "query"),
                        Unhex(JsonString(line, "body_hex")), JsonString(line, "Range")});
  }
  return requests;
}



int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace test_support
