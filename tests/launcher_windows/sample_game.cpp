// The sample Windows game that the launcher's tests and the demo start: it records that
// it ran in "started.txt" beside itself, one fact a line:
//
//   cwd=<its working folder>
//   args=<how many arguments it was given>
//   arg=<each argument, in order>
//   scale=<QT_SCALE_FACTOR as it was given, or "unset">
//
// written to a temporary file that then replaces started.txt, so a reader never sees
// half of it. UTF-8 throughout. Only the system's own calls: the program stays small.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring OwnFolder() {
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring WorkingFolder() {
  std::wstring path(32768, L'\0');
  path.resize(::GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
  return path;
}

std::string ScaleVariable() {
  wchar_t value[64];
  const DWORD length = ::GetEnvironmentVariableW(L"QT_SCALE_FACTOR", value, 64);
  if (length == 0 || length >= 64) return "unset";
  return Utf8(std::wstring(value, length));
}

std::string Record() {
  std::string text = "cwd=" + Utf8(WorkingFolder()) + "\n";
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  text += "args=" + std::to_string(count > 0 ? count - 1 : 0) + "\n";
  for (int i = 1; i < count; ++i) text += "arg=" + Utf8(arguments[i]) + "\n";
  if (arguments != nullptr) ::LocalFree(arguments);
  return text + "scale=" + ScaleVariable() + "\n";
}

bool WriteReplacing(const std::wstring& path, const std::string& text) {
  const std::wstring temporary = path + L".tmp";
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  if (ok && ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  ::DeleteFileW(temporary.c_str());
  return false;
}

}  // namespace

int main() { return WriteReplacing(OwnFolder() + L"started.txt", Record()) ? 0 : 1; }
