// Processes on Windows: CreateProcessW with a command line quoted for the C runtime, PATH
// searched with PATHEXT's extensions.
#include "platform/Process.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "platform/Paths.h"
#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// One argument as the C runtime's command-line parser reads it back: quoted when it is
// empty or holds blanks or quotes; backslashes doubled where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote stand for themselves only when doubled.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');  // before the closing quote
  line += L'"';
}

// The program and its arguments as one command line, each read back as given.
std::wstring CommandLine(const fs::path& program, const std::vector<std::string>& arguments) {
  std::wstring line;
  AppendQuoted(line, program.native());
  for (const std::string& argument : arguments) {
    line += L' ';
    AppendQuoted(line, Widen(argument));
  }
  return line;
}

std::wstring EnvironmentVariable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::vector<std::wstring> Split(const std::wstring& list) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(L';', start), list.size());
    std::wstring part = list.substr(start, end - start);
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') part = part.substr(1, part.size() - 2);
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool IsRegularFile(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

Status StartDetached(const fs::path& program, const std::vector<std::string>& arguments,
                     const fs::path& workingDirectory) {
  std::wstring line = CommandLine(program, arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup, &started)) {
    return WindowsError("cannot start " + PathToUtf8(program));
  }
  // Not waited for: the handles only keep the process's record alive.
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

Status RunInstead(const fs::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = CommandLine(program, arguments);
  // The standard handles go to the program as they are, and nothing else.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &startup, &started)) {
    return WindowsError("cannot start " + PathToUtf8(program));
  }
  ::CloseHandle(started.hThread);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(started.hProcess, &code);
  ::ExitProcess(code);
}

std::optional<fs::path> FindOnPath(std::string_view name) {
  const std::wstring path = EnvironmentVariable(L"PATH");
  if (path.empty() || name.empty()) return std::nullopt;
  std::wstring extensions_text = EnvironmentVariable(L"PATHEXT");
  if (extensions_text.empty()) extensions_text = L".COM;.EXE;.BAT;.CMD";
  const std::vector<std::wstring> extensions = Split(extensions_text);
  const fs::path file = PathFromUtf8(name);
  bool runnable_as_named = false;
  for (const std::wstring& extension : extensions) {
    if (SameIgnoringCase(file.extension().native(), extension)) runnable_as_named = true;
  }
  for (const std::wstring& folder : Split(path)) {
    const fs::path candidate = fs::path(folder) / file;
    if (runnable_as_named && IsRegularFile(candidate)) return candidate;
    for (const std::wstring& extension : extensions) {
      fs::path with_extension = candidate;
      with_extension += extension;
      if (IsRegularFile(with_extension)) return with_extension;
    }
  }
  return std::nullopt;
}

long CurrentProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

Status ReplaceRunningProgram(const fs::path& program, const fs::path& newBuild) {
  const fs::path aside = PathFromUtf8(PathToUtf8(program) + ".old");
  // Still running from it, an earlier build cannot be removed: then it stays, and the
  // move aside below fails rather than take its name.
  ::DeleteFileW(aside.c_str());
  if (!::MoveFileExW(program.c_str(), aside.c_str(), 0)) {
    return WindowsError("cannot move " + PathToUtf8(program) + " aside");
  }
  if (!::MoveFileExW(newBuild.c_str(), program.c_str(), MOVEFILE_WRITE_THROUGH)) {
    Error error = WindowsError("cannot rename " + PathToUtf8(newBuild) + " to " + PathToUtf8(program));
    ::MoveFileExW(aside.c_str(), program.c_str(), 0);
    return error;
  }
  return {};
}

fs::path SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fs::path(L"C:\\Windows\\System32");
  return fs::path(std::wstring(folder, length));
}

namespace {

// This process's environment block with `variables` in place of any of the same name
// (names compare without regard to case, as Windows compares them).
std::wstring EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::wstring> names;
  std::wstring block;
  for (const auto& [name, value] : variables) {
    names.push_back(Widen(name));
    block += names.back() + L"=" + Widen(value) + L'\0';
  }
  wchar_t* current = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = current; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Entries such as "=C:=C:\\" name a drive's folder; their name starts after the '='.
    const size_t equals = text.find(L'=', 1);
    const std::wstring_view name = text.substr(0, equals);
    const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) { return SameIgnoringCase(n, name); });
    if (!replaced) block += std::wstring(text) + L'\0';
  }
  if (current != nullptr) ::FreeEnvironmentStringsW(current);
  return block + L'\0';
}

}  // namespace

Status StartBatchFile(const fs::path& folder, const std::string& scriptName,
                      const std::vector<std::pair<std::string, std::string>>& variables) {
  const fs::path cmd = SystemFolder() / L"cmd.exe";
  std::wstring environment = EnvironmentWith(variables);
  // The script by its name alone, found in the working directory: a folder's name
  // never passes through cmd's command-line parsing, where '%' and '^' mean something.
  std::wstring line = L"cmd.exe /D /V:OFF /C ";
  AppendQuoted(line, Widen(scriptName));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started{};
  // A console of its own, hidden: the script's code page change needs one.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, flags, environment.data(), folder.c_str(),
                        &startup, &started)) {
    return WindowsError("cannot run " + PathToUtf8(folder / PathFromUtf8(scriptName)));
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

Result<ExitHold> ExitHold::Open(const fs::path& file) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WindowsError("cannot open " + PathToUtf8(file));
  return ExitHold(handle);
}

ExitHold::ExitHold(ExitHold&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

ExitHold::~ExitHold() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

void ExitHold::KeepUntilExit() && {
  // Never closed here: the system closes it as this process ends.
  handle_ = nullptr;
}

}  // namespace platform
