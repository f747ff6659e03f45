// The launcher's desktop shortcut on Windows: a shell link ("<shortcut name>.lnk", the
// name the desktop shows) in the user's desktop folder that starts the launcher from its
// folder. Windows has no menu entries to register and no icon theme: the link shows the
// icon of the program it starts.
#include "window/actions/Misc.h"

#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace window {
namespace {

constexpr std::string_view kLinkSuffix = ".lnk";
// A file name holds at most 255 UTF-16 code units.
constexpr size_t kMaxFileNameUnits = 255;

// Releases a COM interface when it goes.
struct ComRelease {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename Interface>
using ComPtr = std::unique_ptr<Interface, ComRelease>;

// COM on the calling thread for as long as it lives; a thread that has COM already (Qt's
// GUI thread does) keeps it as it is.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // False only when COM cannot be used on this thread at all.
  bool Usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

std::wstring Wide(std::string_view utf8) { return platform::PathFromUtf8(utf8).native(); }

// The names Windows keeps for devices, whatever the extension after them.
bool IsDeviceName(std::string_view name) {
  const std::string stem = platform::FoldCase(name.substr(0, name.find('.')));
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul"};
  for (std::string_view device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// Writes the link to `file` (a temporary name), through the shell's own link object.
bool SaveShellLink(const fs::path& file, const std::string& targetPath, const std::string& workingFolder,
                   const std::string& description) {
  IShellLinkW* raw_link = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&raw_link)))) {
    return false;
  }
  const ComPtr<IShellLinkW> link(raw_link);
  const std::wstring target = Wide(targetPath);
  if (FAILED(link->SetPath(target.c_str())) || FAILED(link->SetWorkingDirectory(Wide(workingFolder).c_str())) ||
      FAILED(link->SetIconLocation(target.c_str(), 0))) {
    return false;
  }
  // The description is the link's tooltip; the shell keeps at most INFOTIPSIZE characters.
  std::wstring tooltip = Wide(description);
  if (tooltip.size() >= INFOTIPSIZE) tooltip.resize(INFOTIPSIZE - 1);
  if (FAILED(link->SetDescription(tooltip.c_str()))) return false;

  IPersistFile* raw_file = nullptr;
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&raw_file)))) return false;
  const ComPtr<IPersistFile> persist(raw_file);
  return SUCCEEDED(persist->Save(file.c_str(), TRUE));
}

}  // namespace

ShortcutFolders ResolveShortcutFolders() {
  ShortcutFolders folders;
  PWSTR desktop = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, &desktop))) {
    folders.desktop = fs::path(desktop);
  }
  ::CoTaskMemFree(desktop);  // also when the call failed, as the shell asks
  return folders;
}

bool IsUsableShortcutName(std::string_view shortcutName) {
  if (shortcutName.empty() || shortcutName == "." || shortcutName == "..") return false;
  const std::optional<std::u32string> decoded = platform::DecodeUtf8Strict(shortcutName);
  if (!decoded) return false;
  for (char32_t c : *decoded) {
    if (c < 0x20 || c == 0x7f || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) return false;
  }
  // The shell drops trailing dots and spaces from a name, which would then be another one.
  if (shortcutName.back() == '.' || shortcutName.back() == ' ') return false;
  if (IsDeviceName(shortcutName)) return false;
  return platform::Utf8ToUtf16(shortcutName).size() + kLinkSuffix.size() <= kMaxFileNameUnits;
}

void CreateDesktopIcon(const std::string& targetPath, const std::string& shortcutName,
                       const std::string& /*applicationId*/, const std::string& workingFolder,
                       const std::string& description, std::string_view /*iconPng*/, const ShortcutFolders& folders) {
  if (!IsUsableShortcutName(shortcutName)) return;
  std::error_code ec;
  // The desktop folder is not created: a user without one gets no shortcut.
  if (folders.desktop.empty() || !fs::is_directory(folders.desktop, ec)) return;
  const ComScope com;
  if (!com.Usable()) return;

  const fs::path link = folders.desktop / platform::PathFromUtf8(shortcutName + std::string(kLinkSuffix));
  // Written under a name of its own, then renamed over the old link: a desktop never
  // shows half a link.
  fs::path written = link;
  written += L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  if (SaveShellLink(written, targetPath, workingFolder, description) && platform::RenameOver(written, link)) return;
  // A shortcut is a convenience: a failure leaves nothing behind and shows nothing.
  fs::remove(written, ec);
}

void CreateDesktopIcon(const std::string& targetPath, const std::string& shortcutName,
                       const std::string& applicationId, const std::string& workingFolder,
                       const std::string& description, std::string_view iconPng) {
  CreateDesktopIcon(targetPath, shortcutName, applicationId, workingFolder, description, iconPng,
                    ResolveShortcutFolders());
}

}  // namespace window
