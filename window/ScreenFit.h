// A window that does not fit the screen is shown smaller. The window's size is its
// picture's and never changes, and every part of it (pictures, mask, hit areas, fonts) is
// laid out in the design's pixels, so it shrinks as a whole: through the scale factor Qt
// applies to the whole application, chosen before the application object that shows the
// window is made.
#pragma once

#include <QRect>
#include <QSize>

#include <optional>

#include "platform/format/Resources.h"

namespace window {

// A font smaller than this many pixels on screen is no longer readable: the window never
// shrinks below it.
inline constexpr double kReadableFontPixels = 9.0;

// The factor (at most 1) by which the window must shrink to lie inside `available`, the
// screen's area without panels, in the same units as `window`. It never goes below the
// factor at which the design's smallest font (`smallestFontPixels`, in the design's
// pixels, shown at `deviceRatio` device pixels each) drops under kReadableFontPixels; a
// window that needs more shrinking then overlaps the area's edge.
double ShrinkToFit(QSize window, QSize available, double deviceRatio, int smallestFontPixels);

// The window's size and smallest font from the launcher's resources: the larger of the
// design's size and its background picture's. Nothing when the design or the pack cannot
// be read (the launcher then says why when it starts for good).
struct WindowMeasure {
  QSize size;
  int smallestFontPixels = 0;
};
std::optional<WindowMeasure> MeasureWindow(const platform::ResourceArchive& resources);

// Asks the application's primary screen, which must exist. Returns the value to give
// QT_SCALE_FACTOR for the application that shows the window (the present one times the
// shrink factor), or nothing when the window fits as it is.
std::optional<double> ScaleFactorToFit(const WindowMeasure& window);

}  // namespace window
