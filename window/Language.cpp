/*
 * Reads language blocks out of the string table and turns their lines into fonts, captions and
 * language codes. Everything rests on ReadText, which treats an empty text like a missing one, so
 * either ends a block or the scan for font blocks. The remaining functions work on lines already
 * read and keep no state, so a caller reads a block first and then passes its lines on.
 */
#include "window/Language.h"

#include <QByteArray>
#include <QFontDatabase>

#include <limits>

#include "platform/Exception.h"
#include "window/PackContents.h"

namespace window {
namespace {

constexpr int kLastTextId = std::numeric_limits<uint16_t>::max();

std::optional<std::string> ReadText(const platform::ResourceArchive& resources, int id) {
  std::optional<std::vector<uint8_t>> text =
      resources.Load(platform::ResourceType::StringTable, static_cast<uint16_t>(id));
  if (!text || text->empty()) return std::nullopt;
  return std::string(text->begin(), text->end());
}

}  // namespace

std::vector<std::string> ReadLanguageBlock(const platform::ResourceArchive& resources, int base) {
  std::vector<std::string> lines;
  // The counter is an int because the last identifier is 65535: a 16-bit counter would wrap to 0
  // and the loop could not end there.
  for (int id = base; id <= kLastTextId; ++id) {
    std::optional<std::string> text = ReadText(resources, id);
    if (!text) break;
    lines.push_back(std::move(*text));
  }
  return lines;
}

std::vector<CarriedLanguage> CarriedLanguages(const platform::ResourceArchive& resources) {
  std::vector<CarriedLanguage> languages;
  for (int base : LanguageBases(resources)) {
    const int codeId = base + kLanguageCodeOffset;
    // The range check comes before ReadText narrows the identifier to 16 bits. With base 65500 the
    // code would be text 65599, which would wrap to 63 and read an unrelated text.
    std::optional<std::string> code = codeId <= kLastTextId ? ReadText(resources, codeId) : std::nullopt;
    languages.push_back({base, code.value_or(std::string())});
  }
  return languages;
}

std::vector<int> FontBlockBases(const platform::ResourceArchive& resources) {
  std::vector<int> bases;
  for (int base = 0; base <= kLastTextId; base += kLanguageBlockStep) {
    if (!ReadText(resources, base)) break;
    bases.push_back(base);
  }
  return bases;
}

std::string FontResourceName(std::string_view fontLine) {
  const size_t bar = fontLine.find('|');
  return bar == std::string_view::npos ? std::string() : std::string(fontLine.substr(0, bar));
}

QString FontFaceName(const QString& fontLine) {
  const qsizetype bar = fontLine.indexOf('|');
  return bar < 0 ? fontLine : fontLine.mid(bar + 1);
}

QString BlockLine(const std::vector<std::string>& lines, size_t i) {
  if (i >= lines.size()) throw platform::Exception("List index out of bounds (" + std::to_string(i) + ")");
  return QString::fromStdString(lines[i]);
}

std::optional<QString> StatusCaption(const std::vector<std::string>& lines, int tag, const QString& suffix) {
  if (tag == 0) return std::nullopt;
  if (tag > 0) return BlockLine(lines, static_cast<size_t>(tag));
  return BlockLine(lines, static_cast<size_t>(-static_cast<int64_t>(tag))) + suffix;
}

QString CaptionSuffix(const QString& caption, const QString& oldText) {
  // Every caption starts with an empty text, so without the first test the whole caption would be
  // returned as the path.
  if (oldText.isEmpty() || !caption.startsWith(oldText)) return {};
  return caption.mid(oldText.size());
}

platform::Status LoadFontResource(const platform::ResourceArchive& resources, const std::string& name) {
  // An empty name would read as the integer identifier 0: it names no font.
  const platform::ResourceArchive::Entry* entry =
      name.empty() ? nullptr : resources.Find(platform::ResourceType::RcData, name);
  if (entry == nullptr) return platform::Error{"FindResource"};
  std::optional<std::vector<uint8_t>> bytes = resources.Load(*entry);
  if (!bytes) return platform::Error{"LoadResource"};
  const QByteArray data(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  // Qt returns the new font's id, or -1 when it cannot load the data.
  if (QFontDatabase::addApplicationFontFromData(data) < 0) return platform::Error{"AddFontMemResourceEx"};
  return {};
}

}  // namespace window
