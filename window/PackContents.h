// What the launcher window takes from its image pack, and a check of a pack against it,
// so that the branding tools refuse a pack the window could not be built from.
//
// The window uses the background picture, the launcher's icon, and for every language
// block it carries six button pictures filed under the block's base plus 50 to 55. A
// block that none of the design's language buttons serves gets a language button made
// by the window, whose three pictures follow at the base plus 56 to 58.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/format/ImagePack.h"
#include "platform/format/Resources.h"

namespace window {

struct FormDesign;

// The image pack is the RcData resource with this identifier.
inline constexpr uint16_t kPackResourceId = 1;

inline constexpr int32_t kBackgroundPicture = -1;
inline constexpr int32_t kIconPicture = 900;
// Language blocks start at multiples of this; the first (English) at 0.
inline constexpr int kLanguageBlockStep = 100;

// A language's button pictures: the block's base plus these offsets.
enum LanguagePicture : int32_t {
  kFullCheckDisabled = 50,
  kFullCheckNormal = 51,  // also shown while pressed
  kFullCheckOver = 52,
  kStartDisabled = 53,
  kStartNormal = 54,  // also shown while pressed
  kStartOver = 55,
  // The button the window makes for a block that no language button of the design serves.
  kLanguageButtonNormal = 56,
  kLanguageButtonDown = 57,
  kLanguageButtonOver = 58,
};

// The design's language buttons, with the Tags the launcher's own design gives them. Each
// serves the block its Tag names and shows the pictures of the design.
struct DesignLanguageButton {
  const char* name;
  int ownTag;
};
inline constexpr DesignLanguageButton kDesignLanguageButtons[] = {{"engBtn", 0}, {"secondlangBtn", kLanguageBlockStep}};

// Whether a language button of `design` serves the block at `base`. A button the design
// lacks (a design the window would refuse), or every button without a design, is taken
// with the Tag of the launcher's own design.
bool DesignServesLanguage(const FormDesign* design, int base);

struct PackPicture {
  int32_t id = 0;
  std::string purpose;  // e.g. "Start button, under the pointer (English)"
  // The size the picture must have, 0 when any size will do; a button's picture may also
  // be a frame strip of `frames` such frames.
  uint32_t width = 0, height = 0;
  uint32_t frames = 1;
};

// The language bases whose block the resources carry: 0, 100, ... up to the first
// missing one, as the window loads them. Always holds 0.
std::vector<int> LanguageBases(const platform::ResourceArchive& resources);

// Every picture a window of `design` with these language blocks takes from its pack, with
// the sizes the design asks for. Without a design the sizes are left open.
std::vector<PackPicture> PackPictures(const FormDesign* design, const std::vector<int>& languageBases);

// One line for each wanted picture that `pictures` lacks or has in another size:
// "54 (Start button, normal (English)): missing". Empty for a complete pack.
std::vector<std::string> PackProblems(const std::vector<platform::imagepack::ListedPicture>& pictures,
                                      const std::vector<PackPicture>& wanted);

// The problems of a pack against what a launcher's resources ask of it: the design they
// carry (sizes open when they carry none) and their language blocks. Fails for a design
// that does not parse.
platform::Result<std::vector<std::string>> PackProblemsFor(
    const std::vector<platform::imagepack::ListedPicture>& pictures, const platform::ResourceArchive& resources);

// A file name for a picture: its identifier, then its purpose in plain lower-case words,
// e.g. "54-start-button-normal-english.png". imagepack reads the identifier back from it.
std::string PictureFileName(int32_t id, const std::string& purpose);

}  // namespace window
