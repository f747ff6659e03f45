// A temporary folder for one test, on every system the tests run on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// A fresh empty folder below the system's temporary folder, removed with its content
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // Writes a file (creating folders) below the folder.
  void Write(const std::filesystem::path& relative, std::string_view content) const;
  // Reads a file below the folder; the empty text when it does not exist.
  std::string Read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
