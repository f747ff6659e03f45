// The settings reader on arbitrary resource bytes: ReadItem never leaves the buffer, a
// resource either decodes or is reported damaged, and what decodes survives a re-encode.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/Text.h"
#include "window/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace window;
  const std::span<const uint8_t> stored(data, size);

  ItemCursor cursor{stored, 0};
  for (;;) {
    const size_t before = cursor.position;
    try {
      ReadItem(cursor);
    } catch (const ESettingsDamaged&) {
      if (cursor.position != before) std::abort();
      break;
    }
    if (cursor.position > size || cursor.position <= before) std::abort();
  }

  try {
    Settings s = Settings::Decode(stored, 0.0);
    std::vector<std::u16string> items = {s.extraText,   s.address,    s.shortcutName,
                                         s.skipShortcut ? u"1" : u"0", s.extraFlag ? u"1" : u"0",
                                         s.gamePath,    s.forumUrl,   s.websiteUrl,
                                         s.communityUrl};
    if (s.publicKey) items.push_back(platform::Utf8ToUtf16(units::PublicKeyLine(*s.publicKey)));
    Settings again = Settings::Decode(EncodeSettings(items), 0.0);
    if (DescribeSettings(again) != DescribeSettings(s)) std::abort();
  } catch (const ESettingsDamaged&) {
  }
  return 0;
}
