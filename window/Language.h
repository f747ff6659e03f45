// The language blocks of the string table and the rules that apply one to the window,
// as functions of the block's lines alone.
//
// A block is the run of texts base, base + 1, ... up to the first empty or missing one;
// blocks start at multiples of kLanguageBlockStep (PackContents.h). Line 0 reads
// "FONTRESOURCE|Face name".
#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format/Resources.h"
#include "platform/Status.h"

namespace window {

// Text base + kLanguageCodeOffset names the block's language as locales name languages
// ("en", "ar", "pt_BR"), so that the launcher can start in the player's language
// (LanguageChoice.h). It lies past the block's end, so it is no line of the block.
inline constexpr int kLanguageCodeOffset = 99;

// A language block the launcher carries, with its language code; the code is empty when
// the block names none.
struct CarriedLanguage {
  int base = 0;
  std::string code;
};

// The blocks of LanguageBases (PackContents.h) with their codes.
std::vector<CarriedLanguage> CarriedLanguages(const platform::ResourceArchive& resources);

// The block at `base`.
std::vector<std::string> ReadLanguageBlock(const platform::ResourceArchive& resources, int base);

// The bases of the blocks whose line 0 names a font, 0, kLanguageBlockStep, ... up to
// the first empty or missing text; empty when text 0 itself is missing.
std::vector<int> FontBlockBases(const platform::ResourceArchive& resources);

// The font resource that line 0 names: the part before its first '|', empty without one.
std::string FontResourceName(std::string_view fontLine);
// The face name that line 0 gives: the part after its first '|', the whole line without one.
QString FontFaceName(const QString& fontLine);

// Line i of a block. Throws platform::Exception "List index out of bounds (i)" for a line
// beyond the block, as the toolkit's text list does.
QString BlockLine(const std::vector<std::string>& lines, size_t i);

// The status label's caption for its Tag t: none for 0 (the caption stays), line t for
// t > 0, line -t followed by `suffix` for t < 0. Throws as BlockLine does.
std::optional<QString> StatusCaption(const std::vector<std::string>& lines, int tag, const QString& suffix);

// At a language switch with a negative Tag the caption is the old language's text
// followed by a path: the path, or empty when the caption does not start with that text.
QString CaptionSuffix(const QString& caption, const QString& oldText);

// Installs the font held in the RCDATA resource of that name for this process. Fails
// with the step that failed as the error's context: "FindResource" (no such resource,
// or an empty name), "LoadResource" or "AddFontMemResourceEx".
platform::Status LoadFontResource(const platform::ResourceArchive& resources, const std::string& name);

}  // namespace window
