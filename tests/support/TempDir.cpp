/*
 * Makes a uniquely named folder in the constructor, reads and writes files by paths relative to
 * it, and deletes the whole tree in the destructor.
 */
#include "tests/support/TempDir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <cerrno>

#include "platform/AtomicFile.h"
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, created exclusively, another one while it is taken.
  auto made = platform::MakeUnderUnusedName(
      fs::temp_directory_path(), "launcher_test_", [](const fs::path& candidate) -> platform::Status {
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) return {};
        // create_directory returns false without an error when the folder is already there, so
        // that case is reported as EEXIST to mark the name as taken.
        return platform::Error{"cannot make " + candidate.string(), ec ? ec.value() : EEXIST};
      });
  if (!made) throw std::runtime_error(made.error().Message());
  path_ = *made;
#else
  std::string pattern = (fs::temp_directory_path() / "launcher_test_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards the pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors land in ec and are dropped, since a destructor must not throw over a leftover file.
  fs::remove_all(path_, ec);
}

void TempDir::Write(const fs::path& relative, std::string_view content) const {
  fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDir::Read(const fs::path& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_support
