// Processes on POSIX: fork(2) and execv(2), PATH searched as a shell does.
#include "platform/Process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/AtomicFile.h"

namespace platform {
namespace {
// Reads exactly sizeof(int) bytes, retrying on interruption; false at end of file.
bool ReadInt(int fd, int& value) {
  char* out = reinterpret_cast<char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::read(fd, out + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

Status StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& workingDirectory) {
  const std::string failed = "cannot start " + program.string();
  // Everything the child needs is prepared before fork: only async-signal-safe calls
  // happen between fork and exec.
  std::string program_text = program.string();
  std::string directory_text = workingDirectory.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  std::vector<std::string> args = arguments;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoError(failed);

  pid_t child = ::fork();
  if (child < 0) {
    const Error error = ErrnoError(failed);
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    // Intermediate child: a new session, then a grandchild that init adopts, so the
    // started program outlives us and never waits as our zombie.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    int error = 0;
    if (!directory_text.empty() && ::chdir(directory_text.c_str()) != 0) {
      error = errno;
    } else {
      ::execv(program_text.c_str(), argv.data());
      error = errno;
    }
    ssize_t ignored = ::write(report[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = ECHILD;
  } else if (!ReadInt(report[0], error)) {
    error = 0;  // the pipe closed on exec: started
  }
  ::close(report[0]);
  if (error != 0) return Error{failed, error};
  return {};
}

std::optional<std::filesystem::path> FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  std::string_view folders(path);
  while (true) {
    const size_t end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat info{};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(end + 1);
  }
}

Status RunInstead(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return ErrnoError("cannot start " + program.string());
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

Status ReplaceRunningProgram(const std::filesystem::path& program, const std::filesystem::path& newBuild) {
  return RenameOver(newBuild, program);
}

}  // namespace platform
