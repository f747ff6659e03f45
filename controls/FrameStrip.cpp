/*
 * Checks a strip's dimensions and unrolls its XOR chain into full pictures, each built from the
 * one before, so frames can only be decoded in order.
 */
#include "controls/FrameStrip.h"

namespace controls {

bool IsFrameStrip(const TPngImage& strip, int width, int height, uint32_t frames) {
  return width > 0 && height > 0 && frames > 0 && strip.Width() == width &&
         static_cast<int64_t>(strip.Height()) == static_cast<int64_t>(frames) * height;
}

std::vector<TPngImage> DecodeFrameStrip(const TPngImage& strip, int width, int height, uint32_t frames) {
  std::vector<TPngImage> result;
  if (!IsFrameStrip(strip, width, height, frames)) return result;
  result.reserve(frames);

  TPngImage frame = strip;
  frame.Crop(width, height);
  result.push_back(frame);

  const int pixelBytes = strip.BytesPerPixel();
  for (uint32_t k = 1; k < frames; ++k) {
    // The copy supplies both the colours to XOR and the alpha, which the loop leaves alone.
    TPngImage next = result.back();
    const int bandTop = static_cast<int>(k) * height;
    for (int y = 0; y < height; ++y) {
      const uint8_t* band = strip.Scanline(bandTop + y);
      uint8_t* row = next.Scanline(y);
      for (int x = 0; x < width; ++x) {
        const int at = x * pixelBytes;
        // A previous 0x50 and a band byte of 0x14 give 0x44; a zero band byte keeps the previous
        // colour.
        row[at + 0] ^= band[at + 0];
        row[at + 1] ^= band[at + 1];
        row[at + 2] ^= band[at + 2];
      }
    }
    result.push_back(std::move(next));
  }
  return result;
}

}  // namespace controls
