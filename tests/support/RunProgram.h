// Runs a program to its end with its standard output and error captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct RunResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out, err;
};

RunResult RunProgram(const std::vector<std::string>& argv);

// Whole file as bytes; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace test_support
