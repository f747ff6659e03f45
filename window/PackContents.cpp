/*
 * Works out which pictures a launcher window takes from its image pack and reports where a given
 * pack falls short. PackProblemsFor drives the check: it parses the design stored in the
 * resources, finds the language blocks they carry, turns both into a list of wanted pictures, and
 * compares that list with the pack's pictures by identifier. The result is text, one line for each
 * shortfall, so an empty list means the pack fits. No state is kept between calls. PictureFileName
 * stands apart and turns an identifier and purpose into a file name.
 */
#include "window/PackContents.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "window/Design.h"

namespace window {
namespace {

std::string LanguageName(int base) {
  if (base == 0) return "English";
  if (base == kLanguageBlockStep) return "second language";
  return "language block " + std::to_string(base);
}

// The offset is relative to a block's base, so one table serves each language: offset 54 in the
// block at 100 is picture 154.
struct ButtonPicture {
  LanguagePicture offset;
  const char* control;  // the design's button that shows it
  const char* purpose;
};

// The pictures of a language button that the window makes (one of the design's gives
// their size).
constexpr ButtonPicture kMadeLanguageButtonPictures[] = {
    {kLanguageButtonNormal, kDesignLanguageButtons[1].name, "Language button, normal"},
    {kLanguageButtonDown, kDesignLanguageButtons[1].name, "Language button, pressed"},
    {kLanguageButtonOver, kDesignLanguageButtons[1].name, "Language button, under the pointer"},
};

constexpr ButtonPicture kButtonPictures[] = {
    {kFullCheckDisabled, "FullCheckBtn", "Full check button, disabled"},
    {kFullCheckNormal, "FullCheckBtn", "Full check button, normal and pressed"},
    {kFullCheckOver, "FullCheckBtn", "Full check button, under the pointer"},
    {kStartDisabled, "StartBtn", "Start button, disabled"},
    {kStartNormal, "StartBtn", "Start button, normal and pressed"},
    {kStartOver, "StartBtn", "Start button, under the pointer"},
};

std::string Size(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace

std::vector<int> LanguageBases(const platform::ResourceArchive& resources) {
  std::vector<int> bases{0};
  // Blocks must follow each other without a gap: with 100 and 300 present but 200 missing, the
  // result is 0 and 100. The bound keeps the cast to a 16-bit identifier from wrapping.
  for (int base = kLanguageBlockStep; base <= 0xFFFF; base += kLanguageBlockStep) {
    auto text = resources.Load(platform::ResourceType::StringTable, static_cast<uint16_t>(base));
    if (!text || text->empty()) break;
    bases.push_back(base);
  }
  return bases;
}

bool DesignServesLanguage(const FormDesign* design, int base) {
  for (const DesignLanguageButton& button : kDesignLanguageButtons) {
    const ControlDesign* control = design ? design->Find(button.name) : nullptr;
    // The stored Tag wins over ownTag, so a design that retags a button changes which blocks need
    // pictures for a made button.
    if ((control ? control->tag : button.ownTag) == base) return true;
  }
  return false;
}

std::vector<PackPicture> PackPictures(const FormDesign* design, const std::vector<int>& languageBases) {
  std::vector<PackPicture> wanted;
  PackPicture background{kBackgroundPicture, "window background", 0, 0, 1};
  if (design) {
    // A negative size would become a huge unsigned number; clamped to 0 it leaves the size open
    // instead.
    background.width = static_cast<uint32_t>(std::max(design->width, 0));
    background.height = static_cast<uint32_t>(std::max(design->height, 0));
  }
  wanted.push_back(background);
  auto add = [&](int base, const ButtonPicture& button) {
    PackPicture picture{base + button.offset, std::string(button.purpose) + " (" + LanguageName(base) + ")", 0, 0, 1};
    // Without a design, or when it lacks this control, the picture stays wanted with its size
    // open.
    if (const ControlDesign* control = design ? design->Find(button.control) : nullptr) {
      picture.width = static_cast<uint32_t>(std::max(control->width, 0));
      picture.height = static_cast<uint32_t>(std::max(control->height, 0));
      // A frame count of 0 or less counts as one frame, so no strip is accepted for it.
      picture.frames = static_cast<uint32_t>(std::max(control->framesCount, 1));
    }
    wanted.push_back(std::move(picture));
  };
  for (int base : languageBases) {
    for (const ButtonPicture& button : kButtonPictures) add(base, button);
    // Only an unserved block needs the made button's pictures: an unserved block at 200 adds 256,
    // 257 and 258.
    if (DesignServesLanguage(design, base)) continue;
    for (const ButtonPicture& button : kMadeLanguageButtonPictures) add(base, button);
  }
  wanted.push_back({kIconPicture, "launcher icon (desktop entry and taskbar)", 0, 0, 1});
  return wanted;
}

std::vector<std::string> PackProblems(const std::vector<platform::imagepack::ListedPicture>& pictures,
                                      const std::vector<PackPicture>& wanted) {
  // The window decodes the record stored last under an identifier.
  std::map<int32_t, const platform::imagepack::ListedPicture*> by_id;
  // Later records overwrite earlier ones here, so a duplicate identifier is judged by its last
  // record.
  for (const auto& picture : pictures) by_id[picture.record.id] = &picture;

  std::vector<std::string> problems;
  for (const PackPicture& want : wanted) {
    const std::string name = std::to_string(want.id) + " (" + want.purpose + ")";
    auto found = by_id.find(want.id);
    if (found == by_id.end()) {
      problems.push_back(name + ": missing");
      continue;
    }
    const auto& have = *found->second;
    if (have.width == 0) {
      problems.push_back(name + ": not a PNG picture");
      continue;
    }
    // This comes after the first two tests, so a picture of open size must still be present and
    // readable.
    if (want.width == 0) continue;
    const bool single = have.width == want.width && have.height == want.height;
    // Frames are stacked vertically: for a 100x30 button with 4 frames, 100x30 and 100x120 both
    // pass. The product is taken in 64 bits so that it cannot wrap and match by accident.
    const bool strip = want.frames > 1 && have.width == want.width &&
                       uint64_t{have.height} == uint64_t{want.height} * want.frames;
    if (single || strip) continue;
    std::string expected = Size(want.width, want.height);
    if (want.frames > 1) expected += " or a strip of " + std::to_string(want.frames) + " frames, " +
                                     Size(want.width, want.height * want.frames);
    problems.push_back(name + ": " + Size(have.width, have.height) + ", expected " + expected);
  }
  return problems;
}

platform::Result<std::vector<std::string>> PackProblemsFor(
    const std::vector<platform::imagepack::ListedPicture>& pictures, const platform::ResourceArchive& resources) {
  std::optional<FormDesign> design;
  if (auto stored = resources.Load(platform::ResourceType::Design, kDesignResourceName)) {
    auto parsed = ParseDesign(QByteArray(reinterpret_cast<const char*>(stored->data()), static_cast<qsizetype>(stored->size())));
    if (!parsed) return platform::Error{"the window design does not parse: " + parsed.error().Message()};
    design = parsed.release_value();
  }
  return PackProblems(pictures, PackPictures(design ? &*design : nullptr, LanguageBases(resources)));
}

std::string PictureFileName(int32_t id, const std::string& purpose) {
  std::string name = std::to_string(id);
  // Starting as a gap puts a dash after the identifier. A run of other characters gives one dash,
  // and a trailing run none: 900 with "launcher icon (desktop entry and taskbar)" gives
  // "900-launcher-icon-desktop-entry-and-taskbar.png".
  bool gap = true;
  for (char c : purpose) {
    // The cast matters because isalnum and tolower are undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) name += '-';
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      gap = false;
    } else {
      gap = true;
    }
  }
  return name + ".png";
}

}  // namespace window
