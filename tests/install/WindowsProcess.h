// Windows helpers of the install tests under Wine: a started program with its process
// handle, and whether a file is held open against deletion.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Units/install/SelfUpdate.h"
#include "platform/Paths.h"

namespace test_support {

// Whether some process holds the file open without sharing its deletion.
inline bool HeldAgainstDeletion(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(h);
  return false;
}

// A started program that the test waits for or inspects; ended when the object goes.
class Process {
 public:
  // The program's output goes to `output` when given.
  Process(const std::filesystem::path& program, const std::vector<std::string>& arguments, const std::filesystem::path& folder,
          const std::filesystem::path& output = {}) {
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const std::string& argument : arguments) {
      const platform::Result<std::string> quoted = units::BatchQuote(argument);
      if (!quoted) throw std::runtime_error("unquotable argument " + argument);
      line += L" " + platform::PathFromUtf8(*quoted).native();
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!output.empty()) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      out = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = out;
      startup.hStdError = out;
    }
    const bool started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, out != INVALID_HANDLE_VALUE,
                                          CREATE_NO_WINDOW, nullptr, folder.c_str(), &startup, &info_);
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    if (!started) throw std::runtime_error("cannot start " + program.string());
  }
  ~Process() {
    if (Running()) ::TerminateProcess(info_.hProcess, 99);
    ::CloseHandle(info_.hThread);
    ::CloseHandle(info_.hProcess);
  }
  long Id() const { return static_cast<long>(info_.dwProcessId); }
  bool Running() const { return ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code once it has ended; nothing while it runs on after limit.
  std::optional<DWORD> WaitForExit(std::chrono::seconds limit) const {
    if (::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0) return {};
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION info_{};
};

}  // namespace test_support
