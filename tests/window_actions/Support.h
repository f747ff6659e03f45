// Shared helpers of the window actions tests: a desktop that records boxes, a temporary
// folder, small file helpers and an environment variable set for one scope.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Desktop.h"
#include "tests/support/RecordingDesktop.h"

namespace actions_test {

// The boxes and errors that the actions asked the desktop to show.
using RecordingDesktop = test_support::RecordingDesktop;
using ShownBox = test_support::RecordingDesktop::Box;

RecordingDesktop& Recorder();

// A fresh folder under the system's temporary folder, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "window-actions-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Waits up to ten seconds for a file that a detached process writes; its content, or
// nothing when it never came. (A bound on a wait, not a speed check.)
inline std::optional<std::string> WaitForFile(const std::filesystem::path& path) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      // The writer may still be writing: wait for the closing newline.
      std::string content = ReadFile(path);
      if (!content.empty() && content.back() == '\n') return content;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Sets (or unsets, with nothing) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace actions_test
