// Frame-strip decoding on arbitrary strips. Input: a flags byte (bit 0: alpha), the
// frame width, height and count, a height error, then pixel bytes (zeros when short).
// The decoded frames are checked against the format: frame 0 is band 0, and each
// later frame's colour XOR the previous one's is its band, with frame 0's alpha.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "controls/FrameStrip.h"

using controls::TPngImage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool alpha = data[0] & 1;
  const int width = data[1] % 40;
  const int height = data[2] % 20;
  const uint32_t frames = data[3] % 24;
  const int heightError = static_cast<int8_t>(data[4]) % 3;
  const int stripHeight = static_cast<int>(frames) * height + heightError;
  if (width <= 0 || stripHeight <= 0) return 0;

  TPngImage strip =
      TPngImage::CreateBlank(alpha ? controls::COLOR_RGBALPHA : controls::COLOR_RGB, width, stripHeight);
  const int bpp = strip.BytesPerPixel();
  size_t next = 5;
  for (int y = 0; y < stripHeight; ++y) {
    uint8_t* row = strip.Scanline(y);
    for (int i = 0; i < width * bpp; ++i) row[i] = next < size ? data[next++] : 0;
  }

  const std::vector<TPngImage> decoded = controls::DecodeFrameStrip(strip, width, height, frames);
  const bool fits = frames > 0 && height > 0 && heightError == 0;
  if (decoded.size() != (fits ? frames : 0u)) std::abort();
  for (size_t k = 0; k < decoded.size(); ++k) {
    const TPngImage& frame = decoded[k];
    if (frame.Width() != width || frame.Height() != height || frame.HasAlpha() != alpha) std::abort();
    for (int y = 0; y < height; ++y) {
      const uint8_t* got = frame.Scanline(y);
      const uint8_t* band = strip.Scanline(static_cast<int>(k) * height + y);
      const uint8_t* first = strip.Scanline(y);
      const uint8_t* prev = k ? decoded[k - 1].Scanline(y) : nullptr;
      for (int i = 0; i < width * bpp; ++i) {
        const bool alphaByte = alpha && i % 4 == 3;
        const uint8_t want = !prev ? band[i] : alphaByte ? first[i] : static_cast<uint8_t>(prev[i] ^ band[i]);
        if (got[i] != want) std::abort();
      }
    }
  }
  return 0;
}
