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
    // ReadItem has to leave the position alone when it fails and move it forward when it succeeds,
    // so the loop ends after at most one round per input byte.
    const size_t before = cursor.position;
    if (!ReadItem(cursor)) {
      if (cursor.position != before) std::abort();
      break;
    }
    if (cursor.position > size || cursor.position <= before) std::abort();
  }

  platform::Result<Settings> decoded = Settings::Decode(stored, 0.0);
  if (decoded) {
    const Settings& s = *decoded;
    // The public key goes last and only when one was decoded, so settings without a key are
    // encoded from nine items and those with one from ten.
    std::vector<std::u16string> items = {s.extraText,   s.address,    s.shortcutName,
                                         s.skipShortcut ? u"1" : u"0", s.extraFlag ? u"1" : u"0",
                                         s.gamePath,    s.forumUrl,   s.websiteUrl,
                                         s.communityUrl};
    if (s.publicKey) items.push_back(platform::Utf8ToUtf16(units::PublicKeyLine(*s.publicKey)));
    platform::Result<std::vector<uint8_t>> encoded = EncodeSettings(items);
    if (!encoded) std::abort();
    platform::Result<Settings> again = Settings::Decode(*encoded, 0.0);
    // The two results are compared through their descriptions, so a field that DescribeSettings
    // leaves out would not be noticed here.
    if (!again || DescribeSettings(*again) != DescribeSettings(s)) std::abort();
  }
  return 0;
}
