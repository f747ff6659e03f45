// launcher: until the window exists, this program runs the launcher's start-up checks
// on its own executable (settings, stored timestamp, string table, embedded fonts,
// image pack, stored design) and reports what it found. It shows no window; its boxes
// are printed on stderr.
#include <cstdio>
#include <optional>
#include <string>

#include "controls/PngPack.h"
#include "platform/Desktop.h"
#include "platform/Paths.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "window/Settings.h"

namespace {

using launcher::AppSettings;
using launcher::DescribeSettings;
using launcher::LoadSettings;

class PrintingDesktop : public platform::Desktop {
 public:
  void MessageBox(const std::string& text, const std::string& caption, platform::MbIcon) override {
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
  }
  void ShowException(const std::string& message) override { MessageBox(message, "launcher", platform::MbIcon::Error); }
  void CloseAction() override { platform::ExitProcess(0); }
  void TerminateApplication() override {}
};

// A language block: texts base, base + 1, ... up to the first empty or missing one.
size_t BlockLength(uint16_t base) {
  size_t n = 0;
  while (base + n <= 0xFFFF) {
    std::optional<std::string> text = platform::LoadModuleString(static_cast<uint16_t>(base + n));
    if (!text || text->empty()) break;
    ++n;
  }
  return n;
}

// The embedded fonts named by text 0 of each language block, as the window installs
// them; a missing font resource ends the program as it would end the window.
void ReportFonts() {
  for (unsigned base = 0; base <= 0xFFFF; base += 100) {
    std::optional<std::string> text = platform::LoadModuleString(static_cast<uint16_t>(base));
    if (!text || text->empty()) break;
    // The resource name is the part before the first "|"; a text without one names none.
    const size_t bar = text->find('|');
    const std::string name = bar == std::string::npos ? std::string() : text->substr(0, bar);
    const auto* font = platform::ModuleResources().Find(platform::ResourceType::RcData, name);
    if (font == nullptr) {
      platform::MessageBox("Failure", "FindResource", platform::MbIcon::Error);
      platform::ExitProcess(1);
    }
    std::printf("font of block %u: %s, %llu bytes\n", base, name.c_str(),
                static_cast<unsigned long long>(font->size));
  }
}

}  // namespace

int main() {
  PrintingDesktop desktop;
  platform::InstallDesktop(&desktop);

  if (!LoadSettings()) return 1;
  std::printf("launcher: no window in this build; settings and resources of %s\n",
              platform::ExecutablePath().c_str());
  std::fputs(DescribeSettings(AppSettings).c_str(), stdout);
  std::printf("storedTimestamp: %.17g (0x%016llx)\n", AppSettings.storedTimestamp.AsDouble(),
              static_cast<unsigned long long>(AppSettings.storedTimestamp.bits));

  for (uint16_t base : {uint16_t{0}, uint16_t{100}}) {
    const size_t n = BlockLength(base);
    std::printf("language block %u: %zu texts", base, n);
    if (n > 1) std::printf(", status text 1 \"%s\"", platform::LoadModuleString(base + 1)->c_str());
    std::printf("\n");
  }
  ReportFonts();

  const auto* pack = platform::ModuleResources().Find(platform::ResourceType::RcData, uint16_t{1});
  if (pack == nullptr) {
    std::printf("image pack: missing\n");
    return 1;
  }
  // A pack whose digest does not match ends the process here with exit code 1.
  controls::TPngPack images(1);
  std::printf("image pack: %llu bytes, %zu pictures\n", static_cast<unsigned long long>(pack->size),
              images.entries().size());
  const auto* design = platform::ModuleResources().Find(platform::ResourceType::Design, "TMAINFORM");
  if (design == nullptr) {
    std::printf("stored design: missing\n");
  } else {
    std::printf("stored design: %llu bytes\n", static_cast<unsigned long long>(design->size));
  }
  return 0;
}
