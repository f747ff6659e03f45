/*
 * Launches the Python HTTP server as a separate process, learns its port, and answers questions
 * about the traffic by parsing the two log files the server writes. The constructor returns only
 * once a positive port is known, so a URL can be used at once. On Windows the port comes through a
 * file, on POSIX as the first line of the child's standard output. The query methods read the logs
 * anew on each call and keep no state in the object, and the destructor ends the server and
 * deletes the logs.
 */
#include "tests/support/TestServer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include "platform/Paths.h"
#include "tests/support/RunProgram.h"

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
  // Two digits make one byte, so "4869" gives "Hi". An odd digit at the end is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The value of "key": "..." in one log line; the log's strings are plain JSON strings
// whose only escapes are for quotes and backslashes in paths.
std::string JsonString(const std::string& line, const std::string& key) {
  // The pattern takes in both quotes of the key, the colon, one space and the opening quote of the
  // value. A key that is absent, or whose value is not a string, therefore gives the empty text.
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
        // Other escapes stand for the character itself, which covers \" and \\.
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      }
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

#ifdef _WIN32
namespace {

// The Linux path of a Windows one, as Wine maps it.
std::string UnixPath(const fs::path& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  // Looked up once per process. Only Wine's kernel32 exports this function, so on real Windows the
  // pointer is null and the next line throws.
  static const auto to_unix =
      reinterpret_cast<ToUnix>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) throw std::runtime_error("the test server needs Wine (wine_get_unix_file_name)");
  char* unix_path = to_unix(fs::absolute(path).c_str());
  if (unix_path == nullptr) throw std::runtime_error("no Linux path for " + path.string());
  std::string result = unix_path;
  // Wine allocates the returned path on the process heap, so it is copied first and then released
  // there.
  HeapFree(GetProcessHeap(), 0, unix_path);
  return result;
}

std::wstring Quoted(const std::string& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  const std::wstring wide = platform::PathFromUtf8(argument).native();
  for (wchar_t c : wide) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // As in RunProgram.cpp, backslashes are doubled only before a quote or the end of the
    // argument, and are otherwise copied unchanged.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

}  // namespace

TestServer::TestServer(const Options& options, const Tls& tls) {
  static int counter = 0;
  const std::string name = "test_server_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
  logPath_ = fs::temp_directory_path() / (name + ".log");
  sentLogPath_ = fs::temp_directory_path() / (name + ".sent");
  portPath_ = fs::temp_directory_path() / (name + ".port");
  fs::remove(logPath_);
  fs::remove(sentLogPath_);
  // A port file left under the same name would be read below as the new server's port, so it has
  // to go before the start.
  fs::remove(portPath_);

  std::vector<std::string> args = {TEST_PYTHON, HTTP_SERVER_SCRIPT, "--log", UnixPath(logPath_),
                                   "--sent-log", UnixPath(sentLogPath_), "--port-file", UnixPath(portPath_)};
  if (!options.root.empty()) args.insert(args.end(), {"--root", UnixPath(options.root)});
  if (!options.scriptJson.empty()) {
    // Through a file: Wine's command line for a Linux program does not keep every quote.
    scriptPath_ = fs::temp_directory_path() / (name + ".json");
    WriteBytes(scriptPath_, options.scriptJson);
    args.insert(args.end(), {"--script", UnixPath(scriptPath_)});
  }
  if (!tls.certificate.empty()) {
    tls_ = true;
    args.insert(args.end(), {"--tls", UnixPath(tls.certificate), UnixPath(tls.key)});
  }
  std::wstring line;
  for (const std::string& argument : args) {
    if (!line.empty()) line += L' ';
    line += Quoted(argument);
  }
  // Wine runs a Linux program that CreateProcess is given (by its path on drive Z:) as
  // one: it gives back no handle of it.
  std::string python = std::string("Z:") + TEST_PYTHON;
  for (char& c : python) {
    if (c == '/') c = '\\';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(std::wstring(python.begin(), python.end()).c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &started)) {
    throw std::runtime_error("cannot start " + python);
  }
  // Wine may leave both handles null for a Linux program, so the server can be neither waited for
  // nor ended through them.
  if (started.hThread != nullptr) CloseHandle(started.hThread);
  if (started.hProcess != nullptr) CloseHandle(started.hProcess);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(portPath_);
    // Until the file exists and holds a number the extraction fails, and the loop tries again
    // every 20 milliseconds for up to 30 seconds.
    if (in >> port_ && port_ > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("test server did not start");
}

TestServer::~TestServer() {
  std::error_code ec;
  // Removing the port file is the signal for the server to end, as there is no process handle to
  // stop it with.
  fs::remove(portPath_, ec);
  fs::remove(logPath_, ec);
  fs::remove(sentLogPath_, ec);
  if (!scriptPath_.empty()) fs::remove(scriptPath_, ec);
}
#else
TestServer::TestServer(const Options& options, const Tls& tls) {
  static int counter = 0;
  logPath_ = fs::temp_directory_path() /
             ("test_server_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".log");
  fs::remove(logPath_);
  sentLogPath_ = logPath_;
  sentLogPath_.replace_extension(".sent");
  fs::remove(sentLogPath_);

  std::vector<std::string> args = {"python3", HTTP_SERVER_SCRIPT, "--log", logPath_.string(), "--sent-log",
                                   sentLogPath_.string()};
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
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The server must not outlive a test program that crashed or was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come. The child has
    // then been given a new parent, and it ends itself here.
    if (::getppid() != parent) std::_Exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails. _Exit skips the exit handlers and stream buffers copied from
    // the test program.
    std::_Exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end, so if the child dies without printing a port, the
  // read meets the end of the pipe and does not hang. The line then stays empty and atoi gives 0,
  // which counts as a failed start.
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
  fs::remove(sentLogPath_, ec);
}
#endif

std::string TestServer::Url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

std::vector<TestServer::Request> TestServer::Requests() const {
  std::vector<Request> requests;
  std::ifstream in(logPath_);
  for (std::string line; std::getline(in, line);) {
    // The order of the values follows the fields of Request. A header that the log line lacks
    // becomes the empty text.
    requests.push_back({JsonString(line, "method"), JsonString(line, "path"), JsonString(line, "query"),
                        Unhex(JsonString(line, "body_hex")), JsonString(line, "Range"),
                        JsonString(line, "If-None-Match"), JsonString(line, "If-Modified-Since"),
                        JsonString(line, "Accept-Encoding")});
  }
  return requests;
}

std::vector<TestServer::Reply> TestServer::Replies() const {
  // A reply is logged once its last byte is out, which may be just after the client has
  // it: wait a moment for one reply per request.
  const size_t requests = Requests().size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::ifstream in(sentLogPath_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // At the deadline the replies logged so far are returned without an error, which is the normal
    // course when some request's reply is not logged.
    if (lines.size() >= requests || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<Reply> replies;
  for (const std::string& line : lines) {
    // The numbers are plain JSON integers: "status": 304, "bytes": 0.
    auto number = [&line](const std::string& key) -> int64_t {
      const size_t at = line.find("\"" + key + "\": ");
      // The 4 covers the two quotes, the colon and the space. For "bytes": 120 the number starts 5
      // + 4 = 9 characters after the match. A missing key gives -1.
      return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 4));
    };
    replies.push_back({JsonString(line, "method"), JsonString(line, "path"), static_cast<int>(number("status")),
                       number("bytes")});
  }
  return replies;
}



// Adds up the logged byte counts of one path. Unlike Replies it does not wait, so a reply that is
// not yet logged is not counted.
uint64_t TestServer::BodyBytesSent(std::string_view path) const {
  uint64_t sent = 0;
  std::ifstream in(sentLogPath_);
  for (std::string line; std::getline(in, line);) {
    if (JsonString(line, "path") != path) continue;
    const size_t at = line.find("\"bytes\": ");
    // 9 is the length of the searched text, from its opening quote to the space after the colon.
    if (at != std::string::npos) sent += std::strtoull(line.c_str() + at + 9, nullptr, 10);
  }
  return sent;
}

int UnusedPort() {
#ifdef _WIN32
  // Winsock's own start, once: the tests need nothing else of it.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("no Winsock");
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool bad = fd == INVALID_SOCKET;
  int len = sizeof(sockaddr_in);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool bad = fd < 0;
  socklen_t len = sizeof(sockaddr_in);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, and getsockname then reads back which one it was.
  addr.sin_port = 0;
  if (bad || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  int port = ntohs(addr.sin_port);
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
  // The socket was bound but never listened, and it is closed by now, so the port is not reserved
  // and connections to it find no listener.
  return port;
}

}  // namespace test_support
