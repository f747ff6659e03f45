/*
 * Runs a program with its standard output and error sent to two temporary files, waits for it to
 * end, and hands back the exit code with the content of both files. Because the output goes to
 * files and not pipes, the child can write any amount while the caller just waits. There is one
 * implementation for Windows and one for POSIX, and both remove the files before they report a
 * failed start as an exception.
 */
#include "tests/support/RunProgram.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>
#include <cerrno>
#include <stdexcept>

#include "platform/Paths.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace test_support {

#ifdef _WIN32
namespace {

// One argument of a command line, quoted so that the C runtime's parsing gives it back.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote, so their number is held back until
    // the next character is known. The argument a\"b has one before its quote and gets 1 * 2 + 1 =
    // 3, while the one in a\b stays single.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Backslashes at the end come before the closing quote, so they are doubled to keep them from
  // escaping it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A file for a child's output: inheritable, removed when its last handle closes.
HANDLE OutputFile(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

std::string ReadFromStart(HANDLE file) {
  std::string bytes;
  // The child wrote through an inherited handle that shares this one's file position, which now
  // stands at the end of the output.
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv) {
  // The process id and this counter together keep the file names of different runs apart.
  static int counter = 0;
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("test_run_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++));
  const std::filesystem::path outPath = base.native() + L".out", errPath = base.native() + L".err";
  HANDLE out = OutputFile(outPath), err = OutputFile(errPath);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot make output files");
  std::wstring line;
  for (const std::string& argument : argv) {
    // Even an empty argument has added two quotes, so an empty line can only mean the first
    // argument.
    if (!line.empty()) line += L' ';
    AppendQuoted(line, platform::PathFromUtf8(argument).native());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION started{};
  const std::filesystem::path program = platform::PathFromUtf8(argv.at(0));
  // Handle inheritance must be on for the child to receive the two output files. CreateProcessW
  // may write into the command line, hence the mutable buffer.
  const bool ran = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                                  nullptr, &startup, &started);
  RunResult result;
  if (ran) {
    CloseHandle(started.hThread);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(started.hProcess, &code)) result.exitCode = static_cast<int>(code);
    CloseHandle(started.hProcess);
  }
  result.out = ReadFromStart(out);
  result.err = ReadFromStart(err);
  CloseHandle(out);
  CloseHandle(err);
  DeleteFileW(outPath.c_str());
  DeleteFileW(errPath.c_str());
  if (!ran) throw std::runtime_error("cannot start " + argv[0]);
  return result;
}
#else
RunResult RunProgram(const std::vector<std::string>& argv) {
  char out_name[] = "/tmp/test_out_XXXXXX";
  char err_name[] = "/tmp/test_err_XXXXXX";
  int out_fd = ::mkstemp(out_name);
  int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes the program as a path and does not search PATH.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  RunResult result;
  if (rc == 0) {
    int status = 0;
    // A signal can interrupt the wait, which then has to be repeated or the child's status would
    // be lost.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code, so the result keeps its -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  result.out = ReadBytes(out_name);
  result.err = ReadBytes(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return result;
}
#endif

}  // namespace test_support
