/*
 * Works out by how much the launcher window must shrink for the primary screen, and turns that
 * into a Qt scale factor. MeasureWindow takes the window's size and smallest font from the
 * resources, and its result feeds ScaleFactorToFit, which adds the screen's free area and pixel
 * ratio and leaves the arithmetic to ShrinkToFit.
 */
#include "window/ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "controls/PngPack.h"
#include "window/Design.h"
#include "window/PackContents.h"

namespace window {

double ShrinkToFit(QSize window, QSize available, double deviceRatio, int smallestFontPixels) {
  if (window.isEmpty() || available.isEmpty()) return 1.0;
  // The tighter direction decides: a 1000x900 window in a 1366x728 area gives min(1.366, 0.8088),
  // which is cut to 0.808 below, and 900 * 0.808 is about 727 pixels.
  double fit = std::min(static_cast<double>(available.width()) / window.width(),
                        static_cast<double>(available.height()) / window.height());
  // Rounded down to a thousandth, so that the shrunk window's size, rounded to whole
  // pixels, never exceeds the area.
  fit = fit >= 1.0 ? 1.0 : std::floor(fit * 1000.0) / 1000.0;
  if (smallestFontPixels <= 0 || deviceRatio <= 0) return fit;
  // With a 12 pixel font at ratio 1 the floor is 9 / 12 = 0.75, so a fit of 0.6 becomes 0.75. A
  // font already under 9 device pixels gives a floor of 1, which means no shrinking at all.
  const double readable = std::min(1.0, kReadableFontPixels / (smallestFontPixels * deviceRatio));
  return std::max(fit, readable);
}

std::optional<WindowMeasure> MeasureWindow(const platform::ResourceArchive& resources) {
  const std::optional<std::vector<uint8_t>> stored = resources.Load(platform::ResourceType::Design, kDesignResourceName);
  if (!stored) return std::nullopt;
  platform::Result<FormDesign> design =
      ParseDesign(QByteArray(reinterpret_cast<const char*>(stored->data()), static_cast<qsizetype>(stored->size())));
  if (!design) return std::nullopt;
  WindowMeasure measure;
  measure.size = QSize(design->width, design->height);
  // The sign is dropped because a negative height would otherwise win every minimum. A height of 0
  // turns off the readability floor in ShrinkToFit.
  int smallest = std::abs(design->font.height);
  for (const ControlDesign& control : design->controls) {
    if (control.kind == ControlKind::Label && control.visible && control.font) {
      smallest = std::min(smallest, std::abs(control.font->height));
    }
  }
  measure.smallestFontPixels = smallest;
  const std::optional<std::vector<uint8_t>> packed = resources.Load(platform::ResourceType::RcData, kPackResourceId);
  controls::TPngPack pack;
  if (!packed || !pack.LoadBytes(*packed)) return std::nullopt;
  try {
    controls::TPngImage background;
    pack.GetImage(kBackgroundPicture, background);
    // Width and height grow separately: a 600x400 design with a 580x450 picture measures 600x450.
    measure.size = measure.size.expandedTo(QSize(background.Width(), background.Height()));
  } catch (const platform::Exception&) {
    return std::nullopt;
  }
  return measure;
}

std::optional<double> ScaleFactorToFit(const WindowMeasure& window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const double ratio = screen->devicePixelRatio();
  const double shrink = ShrinkToFit(window.size, screen->availableGeometry().size(), ratio, window.smallestFontPixels);
  if (shrink >= 1.0) return std::nullopt;
  bool set = false;
  // Qt reports the screen's area in units already scaled by the present factor, so the two
  // multiply: 1.5 present and 0.8 shrink give 1.2. An unset, unreadable or non-positive value
  // counts as 1.
  const double present = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&set);
  return (set && present > 0 ? present : 1.0) * shrink;
}

}  // namespace window
