// Animated button pictures come as a frame strip: a PNG image W wide and N·H high whose
// band k (rows k·H to k·H + H − 1) encodes frame k. Frame 0 is band 0 as it stands;
// frame k ≥ 1 has the colour of frame k − 1 with every red, green and blue byte XORed
// with the same byte of band k, and the alpha of frame 0. Bands after the first are
// therefore zero wherever a frame repeats the previous one, which compresses well.
#pragma once

#include <cstdint>
#include <vector>

#include "controls/toolkit/Graphics.h"

namespace controls {

// True when strip is exactly width × (frames · height); computed without overflow.
bool IsFrameStrip(const TPngImage& strip, int width, int height, uint32_t frames);

// The frames of a strip, frame 0 first; empty when IsFrameStrip does not hold.
std::vector<TPngImage> DecodeFrameStrip(const TPngImage& strip, int width, int height, uint32_t frames);

}  // namespace controls
