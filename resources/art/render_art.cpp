// Draws every picture of the launcher's skin (resources/images/*.png) with QPainter.
//
//   render_art OUTDIR                 writes the pictures into OUTDIR
//   render_art OUTDIR --preview FILE  also composes the whole window into FILE
//   render_art OUTDIR --sheet FILE    also lays out every button look enlarged
//
// The output depends only on this file, Qt and the fonts below (Debian packages
// fonts-crosextra-caladea, fonts-hosny-amiri, fonts-dejavu-core): textures come from a
// fixed-seed hash, never from a clock or a random device, so a rerun writes the same
// bytes. The pictures are committed; the launcher's build never runs this program.
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numbers>

namespace {

// Paints the skin's pictures as QImages and writes them out as PNG files. main registers the
// fonts, stores their family names in three globals that the text helpers read, and then calls one
// drawing function for each picture or button look. The drawing functions lay their layers from
// back to front, while Blur and Grain rewrite raw pixels, so a painter has to be ended before its
// image goes to either of them. The background is made first because the empty progress bars are
// cut out of it, and Preview and Sheet run last because they load the saved files again.
constexpr int kWidth = 849;
constexpr int kHeight = 645;
constexpr double kPi = std::numbers::pi;

// Fonts are loaded from these exact files instead of being looked up by family. main stops when
// one of them cannot be loaded, because a substitute face would change the lettering in the
// pictures.
const char* const kCaladeaRegular = "/usr/share/fonts/truetype/crosextra/Caladea-Regular.ttf";
const char* const kCaladeaBold = "/usr/share/fonts/truetype/crosextra/Caladea-Bold.ttf";
const char* const kAmiriBold = "/usr/share/fonts/opentype/fonts-hosny-amiri/Amiri-Bold.ttf";
const char* const kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// main fills these three names before the first picture is drawn. SerifFont, ArabicFont, Flag and
// Preview read them, so none of those may run earlier.
QString g_serif;   // Caladea family
QString g_arabic;  // Amiri family: Arabic captions at button size
QString g_arabicSmall;  // DejaVu Sans family: Arabic that must stay legible at 10 pixels

// Control rectangles of the window's design, left, top, width, height.
const QRect kFileBar(94, 468, 661, 18);
// Both bars are 661 × 18. Their rectangles place the troughs in the background, select the
// cut-outs for the empty look and set the size of the filled pictures, so a change here carries
// through to all three.
const QRect kTotalBar(94, 500, 661, 18);
const QRect kClose(778, 150, 9, 9);
const QRect kMin(760, 149, 9, 9);
const QRect kForum(706, 543, 18, 18);
const QRect kWebsite(675, 543, 19, 18);
const QRect kDiscord(737, 543, 18, 18);
const QRect kAccount(709, 598, 15, 16);
// Only the position of this rectangle can be changed freely. StartFrame and StartStrip draw with a
// literal 158 × 36, and likewise FullCheck with 121 × 16, Flag with 19 × 12 and Plate with 9 × 9,
// so a new size has to be made there as well.
const QRect kStart(346, 549, 158, 36);
const QRect kFullCheck(634, 518, 121, 16);
const QRect kEng(772, 53, 19, 12);
const QRect kSecond(772, 35, 19, 12);

// ---------------------------------------------------------------- textures

uint32_t Hash(int32_t x, int32_t y, uint32_t seed) {
  // Multiplication binds tighter than ^, so each input is scaled by its own odd constant before
  // the three are combined. The arithmetic is unsigned: overflow wraps in a defined way, and
  // negative coordinates are valid input.
  uint32_t h = seed * 0x9E3779B9u ^ static_cast<uint32_t>(x) * 0x85EBCA6Bu ^ static_cast<uint32_t>(y) * 0xC2B2AE35u;
  // Alternating shifts and multiplications spread every input bit over the word. Without them
  // neighbouring coordinates would give related values, and the noise would show a regular
  // pattern.
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

// Keeps the low 24 bits and divides by 16777215, so both 0.0 and 1.0 can occur. The result depends
// on the arguments alone, so pixels may be computed in any order. Callers that need several
// independent values for one item vary the second coordinate.
double Unit(int32_t x, int32_t y, uint32_t seed) { return (Hash(x, y, seed) & 0xFFFFFF) / double(0xFFFFFF); }

// Smooth value noise in [0, 1].
double Noise(double x, double y, uint32_t seed) {
  // floor, unlike a plain cast, rounds downward for negative coordinates too, so the fractions
  // below stay in [0, 1) and the lattice cells join on both sides of zero.
  const double fx = std::floor(x), fy = std::floor(y);
  const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
  double tx = x - fx, ty = y - fy;
  // The smoothstep curve 3t² − 2t³ has zero slope at 0 and 1, which hides the creases that linear
  // blending leaves at the cell borders. For example, 0.25 becomes 0.0625 × 2.5 = 0.156.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  // The four corners of the cell. A neighbouring cell computes the same values for the corners it
  // shares, which makes the noise continuous across the border.
  const double a = Unit(ix, iy, seed), b = Unit(ix + 1, iy, seed);
  const double c = Unit(ix, iy + 1, seed), d = Unit(ix + 1, iy + 1, seed);
  return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

// Sums octaves of Noise, each finer and half as strong as the one before. octaves must be at least
// 1, since norm would otherwise stay 0 and be the divisor.
double Fbm(double x, double y, uint32_t seed, int octaves = 5) {
  double sum = 0, amp = 0.5, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    // Each octave takes its own seed, so the fine detail is not a shrunken copy of the coarse
    // shape.
    sum += amp * Noise(x, y, seed + i * 101);
    norm += amp;
    // A factor slightly off 2 keeps the lattice lines of successive octaves from falling on each
    // other, where they would add up to a visible grid.
    x *= 2.03;
    y *= 2.03;
    amp *= 0.5;
  }
  // Five octaves have weights that add up to 0.96875. Dividing by the sum brings the result back
  // to the full range [0, 1] whatever the number of octaves.
  return sum / norm;
}

// Blends two colours channel by channel, alpha included, in straight (not premultiplied) values.
// Mixing from black with t = 0.55 is how the disabled bronze is darkened.
QColor Mix(const QColor& a, const QColor& b, double t) {
  // Callers rely on this clamp. In Vista, for instance, the rows below the horizon pass values
  // above 1 and simply keep the second colour.
  t = std::clamp(t, 0.0, 1.0);
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// Separable box blur, three passes (close to a Gaussian), on a premultiplied image.
void Blur(QImage& image, int radius) {
  // A radius below 1 leaves the image as it is, its pixel format included.
  if (radius < 1) return;
  // The averaging has to work on premultiplied pixels. With straight colours the hidden colour of
  // fully transparent pixels would bleed into the edges of the shape.
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = image.width(), h = image.height();
  std::vector<int> acc(4 * std::max(w, h));
  std::vector<uint32_t> line(std::max(w, h));
  auto pass = [&](bool horizontal) {
    const int n = horizontal ? w : h, lines = horizontal ? h : w;
    for (int l = 0; l < lines; ++l) {
      auto at = [&](int i) -> uint32_t& {
        return horizontal ? reinterpret_cast<uint32_t*>(image.scanLine(l))[i]
                          : reinterpret_cast<uint32_t*>(image.scanLine(i))[l];
      };
      // The line is copied first because the results overwrite the image in place, while the
      // window still has to subtract the original values of pixels already replaced.
      for (int i = 0; i < n; ++i) line[i] = at(i);
      int s[4] = {0, 0, 0, 0};
      auto add = [&](int i, int sign) {
        // Pixels beyond the image count as transparent, while the divisor stays the full window. A
        // shape that touches the border therefore fades there.
        if (i < 0 || i >= n) return;
        const uint32_t p = line[i];
        for (int c = 0; c < 4; ++c) s[c] += sign * int((p >> (8 * c)) & 0xFF);
      };
      // Fills the window around pixel 0. After that each step drops the pixel leaving on the left
      // and takes in the one entering on the right.
      for (int i = -radius; i <= radius; ++i) add(i, 1);
      const int span = 2 * radius + 1;
      for (int i = 0; i < n; ++i) {
        uint32_t p = 0;
        // Adding half the span rounds to the nearest value. All four channels are rounded alike,
        // so no colour can come out above its alpha and the pixel remains valid premultiplied
        // data.
        for (int c = 0; c < 4; ++c) p |= uint32_t(std::clamp((s[c] + span / 2) / span, 0, 255)) << (8 * c);
        at(i) = p;
        add(i - radius, -1);
        add(i + radius + 1, 1);
      }
    }
  };
  for (int k = 0; k < 3; ++k) {
    pass(true);
    pass(false);
  }
}

// A soft glow of a shape: the shape filled in a colour, blurred.
QImage Glow(const QSize& size, const QPainterPath& shape, const QColor& colour, int radius, double strokeWidth = 0) {
  // The glow has the full size of its target, so callers draw it at the origin, or at a small
  // offset for a drop shadow, and it lines up with the shape without further arithmetic.
  QImage glow(size, QImage::Format_ARGB32_Premultiplied);
  glow.fill(Qt::transparent);
  QPainter p(&glow);
  p.setRenderHint(QPainter::Antialiasing);
  // The extra stroke widens the shape before blurring. Thin letters would otherwise spread into a
  // halo too faint to see.
  if (strokeWidth > 0) p.strokePath(shape, QPen(colour, strokeWidth));
  p.fillPath(shape, colour);
  // The painter has to let go of the image here, since Blur may replace the image's buffer and
  // writes its pixels directly.
  p.end();
  Blur(glow, radius);
  return glow;
}

// Adds fine grain to everything painted so far inside the image (alpha kept).
void Grain(QImage& image, uint32_t seed, int amount) {
  // Premultiplied data is assumed below, both in scaling the step by alpha and in the upper limit
  // of the clamp. Painters on this image must have ended.
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const uint32_t p = row[x];
      const int a = int(p >> 24);
      // Fully transparent pixels must stay zero, or the area outside the window's outline would
      // carry colour.
      if (a == 0) continue;
      // Turns the hash into a whole brightness step around zero. With amount 3, a value of 0 gives
      // −3, 0.5 gives int(3.5) − 3 = 0, and 0.9 gives int(6.3) − 3 = 3.
      const int d = int(Unit(x, y, seed) * (2 * amount + 1)) - amount;
      // A half-transparent pixel holds colours of half strength, so its step shrinks with it: d =
      // 3 at alpha 128 gives 1.
      const int delta = d * a / 255;
      uint32_t out = p & 0xFF000000u;
      // The same step goes to all three colours, so the grain changes brightness and not hue. The
      // limit a keeps each colour at or below alpha, as the premultiplied format requires.
      for (int c = 0; c < 3; ++c) out |= uint32_t(std::clamp(int((p >> (8 * c)) & 0xFF) + delta, 0, a)) << (8 * c);
      row[x] = out;
    }
  }
}

// ---------------------------------------------------------------- palette and helpers

const QColor kBronzeHi(0xF2, 0xD4, 0x8E);
const QColor kBronze(0xB5, 0x86, 0x47);
const QColor kBronzeMid(0x86, 0x5E, 0x2E);
const QColor kBronzeDark(0x4A, 0x32, 0x17);
const QColor kShadow(0x08, 0x06, 0x04);
const QColor kParchment(0xE6, 0xD9, 0xB3);
const QColor kInk(0x1B, 0x17, 0x12);

// Light metal at the start, a dark band just past the middle and a second, weaker light, which
// together read as a rounded bronze surface. Callers may set further stops; setting one at a
// position already in use, such as 0 or 0.5, replaces the colour there.
QLinearGradient BronzeGradient(QPointF from, QPointF to, double bright = 1.0) {
  QLinearGradient g(from, to);
  // bright only darkens. Mix clamps its factor, so a value above 1 would give the plain palette
  // colour.
  auto c = [&](const QColor& col) { return bright == 1.0 ? col : Mix(QColor(0, 0, 0), col, bright); };
  g.setColorAt(0.0, c(kBronzeHi));
  g.setColorAt(0.22, c(kBronze));
  g.setColorAt(0.5, c(kBronzeMid));
  g.setColorAt(0.62, c(kBronzeDark));
  g.setColorAt(0.8, c(kBronze));
  g.setColorAt(1.0, c(kBronzeMid));
  return g;
}

// The pixel size is rounded to a whole number, so 11.5 becomes 12. spacing is in pixels and is
// added after each letter. Bold selects the Caladea bold face that main registers beside the
// regular one.
QFont SerifFont(double pixels, bool bold, double spacing = 0) {
  QFont f(g_serif);
  f.setPixelSize(int(std::lround(pixels)));
  f.setBold(bold);
  // These fonts end up as outlines that are centred at fractional positions, so fitting their
  // stems to the pixel grid would distort the letters without making them crisper.
  f.setHintingPreference(QFont::PreferNoHinting);
  if (spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return f;
}

// Chooses between two families and not only two sizes; small is meant for captions of about 10
// pixels, as on the Full check button.
QFont ArabicFont(double pixels, bool small = false) {
  QFont f(small ? g_arabicSmall : g_arabic);
  f.setPixelSize(int(std::lround(pixels)));
  f.setBold(true);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

// The outline of a text centred on a point (the centre of its ink box).
QPainterPath CentredText(const QString& text, const QFont& font, QPointF centre) {
  // The text is laid out with its baseline at the origin and then moved as a whole, so the font's
  // own line height and side margins have no influence on where it lands.
  QPainterPath path;
  path.addText(0, 0, font, text);
  const QRectF box = path.boundingRect();
  return path.translated(centre - box.center());
}

// Reports a failure on stderr and returns false without stopping the program, so main can go on
// with the remaining pictures and still exit with an error.
bool Save(const QImage& image, const QString& path) {
  // PNG stores straight alpha, so the premultiplied working format is converted here. An image
  // that is already ARGB32 passes unchanged, which the Start strip needs: its delta bands hold
  // colours under alpha 0.
  const QImage out = image.convertToFormat(QImage::Format_ARGB32);
  // PNG is lossless, so the quality argument affects the size of the file and not its pixels.
  if (!out.save(path, "PNG", 9)) {
    std::fprintf(stderr, "render_art: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

QImage NewImage(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it has to be cleared before anything translucent is
  // painted on it.
  image.fill(Qt::transparent);
  return image;
}

// ---------------------------------------------------------------- the window's outline

QPainterPath Silhouette() {
  // Builds one outline from overlapping pieces, symmetrical about the middle. Background uses it
  // twice, as the clip for the stone and as the line that BronzeRim follows, so the pieces must
  // merge without leaving inner edges.
  QPainterPath body;
  // Main slab with cut corners.
  const double l = 34, r = kWidth - 34, t = 132, b = 626, cut = 22;
  body.moveTo(l + cut, t);
  body.lineTo(r - cut, t);
  body.lineTo(r, t + cut);
  body.lineTo(r, b - cut);
  body.lineTo(r - cut, b);
  body.lineTo(l + cut, b);
  body.lineTo(l, b - cut);
  body.lineTo(l, t + cut);
  body.closeSubpath();

  // The crest above the middle that carries the name.
  const double cx = kWidth / 2.0;
  // The crest starts 8 pixels below the slab's upper edge. The overlap makes the union a single
  // outline; pieces that only touched could leave a seam.
  QPainterPath crest;
  crest.moveTo(cx - 236, t + 8);
  crest.cubicTo(cx - 214, t - 18, cx - 196, 86, cx - 168, 70);
  crest.lineTo(cx - 52, 44);
  crest.cubicTo(cx - 30, 38, cx - 14, 22, cx, 8);
  crest.cubicTo(cx + 14, 22, cx + 30, 38, cx + 52, 44);
  crest.lineTo(cx + 168, 70);
  crest.cubicTo(cx + 196, 86, cx + 214, t - 18, cx + 236, t + 8);
  crest.closeSubpath();

  // Two watch towers at the upper corners; the right one holds the language flags.
  auto tower = [](double x0, double x1) {
    // The roof's eaves stand out by 4 pixels on each side, and the shaft runs down to y = 140,
    // which is inside the slab. Background draws the roofs over these same points, so the numbers
    // there have to follow any change here.
    QPainterPath p;
    const double mid = (x0 + x1) / 2;
    p.moveTo(x0, 140);
    p.lineTo(x0, 30);
    p.lineTo(x0 - 4, 26);
    p.lineTo(mid, 4);
    p.lineTo(x1 + 4, 26);
    p.lineTo(x1, 30);
    p.lineTo(x1, 140);
    p.closeSubpath();
    return p;
  };

  // A pedestal under the Start button.
  QPainterPath pedestal;
  // Begins 4 pixels inside the slab so that the two join, and narrows to 3 pixels above the lower
  // edge of the picture.
  pedestal.moveTo(cx - 128, b - 4);
  pedestal.lineTo(cx + 128, b - 4);
  pedestal.lineTo(cx + 112, kHeight - 3);
  pedestal.lineTo(cx - 112, kHeight - 3);
  pedestal.closeSubpath();

  QPainterPath all = body.united(crest);
  all = all.united(tower(760, 803));
  // The left tower is the right one mirrored: with a width of 849 the range 760 to 803 becomes 46
  // to 89.
  all = all.united(tower(kWidth - 803, kWidth - 760));
  all = all.united(pedestal);
  return all.simplified();
}

// ---------------------------------------------------------------- the vista

// The painted moor at dusk seen through the window's upper opening.
QImage Vista(const QSize& size) {
  // Paints from far to near: sky pixel by pixel, then stars, moon, ridges with the keep, water,
  // foreground and finally the haze layers. All positions derive from the size passed in, but many
  // heights are fixed pixel amounts, so the scene suits an opening close to the present one.
  const int w = size.width(), h = size.height();
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  const QColor skyTop(0x07, 0x0B, 0x1A), skyMid(0x1B, 0x1E, 0x3A), skyLow(0x52, 0x34, 0x3C), horizon(0xC4, 0x7E, 0x48);
  // The horizon lies at 62 % of the height, and the sky gradient, ridges, keep and tarn are all
  // placed relative to it.
  const double horizonY = h * 0.62;
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    const double t = y / horizonY;
    // t is 0 at the top and 1 at the horizon, and the three ranges meet at 0.55 and 0.85. At t =
    // 0.7, for example, the colour is halfway between skyMid and skyLow.
    QColor base = t < 0.55 ? Mix(skyTop, skyMid, t / 0.55) : t < 0.85 ? Mix(skyMid, skyLow, (t - 0.55) / 0.3) : Mix(skyLow, horizon, (t - 0.85) / 0.15);
    for (int x = 0; x < w; ++x) {
      // Thin clouds: stretched noise, lit from the horizon below.
      const double n = Fbm(x / 170.0, y / 34.0, 11, 5);
      // Noise below 0.5 leaves clear sky, and a value of 0.6 gives a cover of 0.32. The second
      // factor thins the clouds downward, from full strength while t is at most 0.2 to nothing at
      // t = 1.2.
      const double cloud = std::clamp((n - 0.5) * 3.2, 0.0, 1.0) * std::clamp(1.2 - t, 0.0, 1.0);
      const QColor lit = Mix(QColor(0x2A, 0x22, 0x36), QColor(0x9A, 0x5E, 0x4A), std::clamp(t * 1.1, 0.0, 1.0));
      QColor c = Mix(base, lit, cloud * 0.7);
      // rgb() sets alpha to 255, so this loop leaves every pixel opaque. That is why the image
      // needs no clearing, and why straight values may be stored in a premultiplied format.
      row[x] = c.rgb();
    }
  }
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Stars in the upper sky.
  for (int i = 0; i < 260; ++i) {
    // The star's index and a small constant form the coordinates of the hash, so x, y, brightness
    // and size are unrelated values that are the same on every run.
    const double x = Unit(i, 1, 77) * w, y = Unit(i, 2, 77) * horizonY * 0.75;
    // The cube keeps the larger share of stars faint and a few bright. Stars also dim toward the
    // horizon; y reaches at most 0.75 of it, so the last factor stays above zero.
    const double a = 0.25 + 0.75 * std::pow(Unit(i, 3, 77), 3) * (1 - y / (horizonY * 0.8));
    const double r = 0.4 + 0.7 * std::pow(Unit(i, 4, 77), 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(1.0f, 0.96f, 0.88f, float(std::clamp(a, 0.0, 1.0))));
    p.drawEllipse(QPointF(x, y), r, r);
  }
  // The moon and its halo.
  const QPointF moon(w * 0.78, h * 0.2);
  // The halo ends at alpha 0 exactly at the radius of the circle drawn with it, so no rim shows
  // against the sky.
  QRadialGradient halo(moon, 120);
  halo.setColorAt(0, QColor(0xF4, 0xE2, 0xB8, 110));
  halo.setColorAt(0.25, QColor(0xC8, 0xA8, 0x80, 40));
  halo.setColorAt(1, QColor(0, 0, 0, 0));
  p.setBrush(halo);
  p.drawEllipse(moon, 120, 120);
  // The gradient's centre is moved up and left of the disc's centre, which makes the moon look
  // round instead of flat.
  QRadialGradient disc(moon + QPointF(-6, -6), 30);
  disc.setColorAt(0, QColor(0xFB, 0xF3, 0xDC));
  disc.setColorAt(1, QColor(0xD8, 0xC6, 0x9C));
  p.setBrush(disc);
  p.drawEllipse(moon, 22, 22);
  p.setBrush(QColor(0xB8, 0xA4, 0x7C, 60));
  p.drawEllipse(moon + QPointF(-7, -3), 5, 4);
  p.drawEllipse(moon + QPointF(6, 7), 4, 3);
  p.drawEllipse(moon + QPointF(8, -8), 2.5, 2.5);
  // A glow over the horizon.
  QRadialGradient sunset(QPointF(w * 0.42, horizonY + 20), w * 0.5);
  sunset.setColorAt(0, QColor(0xF0, 0xA0, 0x58, 120));
  sunset.setColorAt(0.4, QColor(0xC0, 0x60, 0x40, 40));
  sunset.setColorAt(1, QColor(0, 0, 0, 0));
  p.setBrush(sunset);
  p.drawRect(QRectF(0, 0, w, h));

  // Ridges, far to near; each has its own haze colour.
  struct Ridge {
    // base is the height around which the ridge line varies, amplitude its swing in pixels and
    // scale the number of pixels for one cell of noise. top and bottom are the ends of its
    // vertical colour gradient.
    double base, amplitude, scale;
    uint32_t seed;
    QColor top, bottom;
  };
  const Ridge ridges[] = {
      {horizonY - 30, 46, 150, 3, QColor(0x3C, 0x30, 0x48), QColor(0x5A, 0x3E, 0x46)},
      {horizonY - 4, 34, 110, 5, QColor(0x26, 0x20, 0x30), QColor(0x30, 0x26, 0x30)},
      {horizonY + 30, 30, 90, 8, QColor(0x17, 0x14, 0x1A), QColor(0x14, 0x11, 0x12)},
  };
  int rIndex = 0;
  // Called once from the ridge loop, between the second and the third ridge. It draws with the
  // painter p of the enclosing function and leaves that painter's pen and brush changed.
  auto drawKeep = [&]() {
  // The keep of Brindlemoor on its hill.
    const double kx = w * 0.24, ky = horizonY - 22;
    QPainterPath keep;
    auto towerShape = [&](double x, double width, double top, bool roof) {
      QPainterPath t;
      // The shaft goes 40 pixels below ky, deep enough for its foot to be covered by the ridge
      // painted afterwards.
      t.addRect(QRectF(x - width / 2, top, width, ky + 40 - top));
      if (roof) {
        QPainterPath cone;
        cone.moveTo(x - width / 2 - 3, top);
        cone.lineTo(x, top - width * 1.5);
        cone.lineTo(x + width / 2 + 3, top);
        cone.closeSubpath();
        t = t.united(cone);
      } else {
        // Battlements: blocks 2.2 wide every 4 pixels, standing on the flat top. The limit of one
        // pixel before the right edge prevents a sliver at the corner.
        for (double bx = x - width / 2; bx < x + width / 2 - 1; bx += 4) t.addRect(QRectF(bx, top - 3, 2.2, 3));
      }
      return t;
    };
    keep = keep.united(towerShape(kx, 16, ky - 58, true));
    keep = keep.united(towerShape(kx - 22, 12, ky - 34, true));
    keep = keep.united(towerShape(kx + 24, 13, ky - 40, false));
    keep = keep.united(towerShape(kx - 40, 9, ky - 18, true));
    keep.addRect(QRectF(kx - 44, ky - 14, 84, 60));
    for (double bx = kx - 44; bx < kx + 40; bx += 5) keep.addRect(QRectF(bx, ky - 17, 2.5, 3));
    p.fillPath(keep.simplified(), QColor(0x0F, 0x0D, 0x11));
    // Lit windows.
    p.setPen(Qt::NoPen);
    const QPointF windows[] = {{kx, ky - 44}, {kx - 22, ky - 24}, {kx + 24, ky - 28}, {kx - 12, ky - 4}, {kx + 10, ky - 2}, {kx + 26, ky - 10}};
    for (const QPointF& win : windows) {
      // Each window is a soft spot of light with a small bright rectangle on top, so it still
      // shows when the scene is seen at its real size.
      QRadialGradient wg(win, 3);
      wg.setColorAt(0, QColor(0xFF, 0xC8, 0x70, 200));
      wg.setColorAt(1, QColor(0xFF, 0x90, 0x40, 0));
      p.setBrush(wg);
      p.drawEllipse(win, 3, 3);
      p.setBrush(QColor(0xFF, 0xD8, 0x90));
      p.drawRect(QRectF(win.x() - 0.8, win.y() - 1.4, 1.6, 2.8));
    }
  };
  for (const Ridge& r : ridges) {
    // The keep has to be painted before the nearest ridge. Its walls reach down to horizonY + 24
    // while the hill rises above the horizon there, so the ridge hides the straight lower edge.
    if (rIndex == 2) drawKeep();
    QPainterPath ridge;
    ridge.moveTo(0, h);
    for (int x = 0; x <= w; x += 2) {
      // With the second coordinate fixed, Fbm gives a line instead of a surface. Subtracting 0.35
      // puts typical values, near 0.5, a little above base.
      double y = r.base - r.amplitude * (Fbm(x / r.scale, 0.5, r.seed, 4) - 0.35);
      // A bell-shaped rise of 42 pixels at the keep's position; 70 pixels to either side it has
      // fallen to 37 %, about 15 pixels.
      if (rIndex == 2) y -= 42 * std::exp(-std::pow((x - w * 0.24) / 70.0, 2));  // the castle's hill
      ridge.lineTo(x, y);
    }
    ridge.lineTo(w, h);
    ridge.closeSubpath();
    QLinearGradient g(0, r.base - r.amplitude, 0, h);
    g.setColorAt(0, r.top);
    g.setColorAt(1, r.bottom);
    p.fillPath(ridge, g);
    // Mist in front of the ridge.
    QLinearGradient mist(0, r.base - 6, 0, r.base + 40);
    mist.setColorAt(0, QColor(0xB0, 0x88, 0x80, 0));
    mist.setColorAt(0.5, QColor(0x9A, 0x78, 0x7A, rIndex == 0 ? 70 : 40));
    mist.setColorAt(1, QColor(0x9A, 0x78, 0x7A, 0));
    p.fillRect(QRectF(0, r.base - 6, w, 46), mist);
    ++rIndex;
  }

  // A tarn on the moor, holding the sunset, and a dark foreground with pines.
  {
    QPainterPath tarn;
    const double ty = horizonY + 44;
    tarn.moveTo(w * 0.40, ty + 4);
    tarn.cubicTo(w * 0.48, ty - 8, w * 0.70, ty - 9, w * 0.86, ty - 2);
    tarn.cubicTo(w * 0.93, ty + 2, w * 0.88, ty + 12, w * 0.74, ty + 14);
    tarn.cubicTo(w * 0.60, ty + 17, w * 0.46, ty + 14, w * 0.40, ty + 4);
    tarn.closeSubpath();
    QLinearGradient water(0, ty - 9, 0, ty + 17);
    water.setColorAt(0, QColor(0xD8, 0x96, 0x5C, 200));
    water.setColorAt(0.5, QColor(0x8A, 0x52, 0x48, 190));
    water.setColorAt(1, QColor(0x2A, 0x22, 0x30, 200));
    p.fillPath(tarn, water);
    // The clip to the tarn must not outlast this block, because the ground and the pines painted
    // next reach beyond the water.
    p.save();
    p.setClipPath(tarn);
    for (int i = 0; i < 40; ++i) {
      const double x = w * (0.40 + 0.5 * Unit(i, 9, 5)), y = ty - 8 + 24 * Unit(i, 10, 5);
      p.fillRect(QRectF(x, y, 6 + 20 * Unit(i, 11, 5), 0.8), QColor(0xFF, 0xE0, 0xB0, 60));
    }
    // The moon's path on the water.
    QLinearGradient path(w * 0.78 - 6, 0, w * 0.78 + 6, 0);
    path.setColorAt(0, QColor(255, 240, 210, 0));
    path.setColorAt(0.5, QColor(255, 240, 210, 90));
    path.setColorAt(1, QColor(255, 240, 210, 0));
    p.fillRect(QRectF(w * 0.78 - 6, ty - 10, 12, 30), path);
    p.restore();

    QPainterPath ground;
    ground.moveTo(0, h);
    // The ground's line is noise plus an 18 pixel rise at 90 % of the width. The pines below
    // repeat this formula to find their footing, so both have to be changed together.
    for (int x = 0; x <= w; x += 2) ground.lineTo(x, h * 0.86 - 22 * (Fbm(x / 80.0, 2.5, 17, 4) - 0.4) - 18 * std::exp(-std::pow((x - w * 0.9) / 60.0, 2)));
    ground.lineTo(w, h);
    ground.closeSubpath();
    QPainterPath pines;
    // The tiers of a pine overlap one another and those of its neighbours. Under the default
    // odd-even rule overlapping parts would cancel out and leave holes.
    pines.setFillRule(Qt::WindingFill);
    for (int i = 0; i < 46; ++i) {
      const double u = Unit(i, 20, 13);
      // Splits one random number into two groups that leave the middle of the view open. u = 0.25
      // gives 9 % of the width, and u = 0.75 gives 86 %; the groups cover 0 to 18 % and 72 to 100
      // %.
      const double x = u < 0.5 ? u * 0.36 * w : w * (0.72 + (u - 0.5) * 0.56);
      // The ground's height at this x, lowered by 4 pixels so that the trunk stands in the ground
      // and no gap shows on a slope.
      const double base = h * 0.86 - 22 * (Fbm(x / 80.0, 2.5, 17, 4) - 0.4) - 18 * std::exp(-std::pow((x - w * 0.9) / 60.0, 2)) + 4;
      const double height = 20 + 30 * Unit(i, 21, 13), half = height * 0.3;
      pines.addRect(QRectF(x - 0.8, base - 4, 1.6, 5));
      for (int tier = 0; tier < 4; ++tier) {
        // Each tier sits a fifth of the height above the last and is a fifth of the base width
        // narrower. A pine of height 30 has half widths of 9, 7.2, 5.4 and 3.6 pixels.
        const double tt = base - 3 - height * tier / 5.0, tw = half * (1.0 - tier * 0.2);
        QPainterPath t;
        t.moveTo(x - tw, tt);
        t.lineTo(x, tt - height * 0.5);
        t.lineTo(x + tw, tt);
        t.closeSubpath();
        pines.addPath(t);
      }
    }
    // Ground and trees are filled as one shape in a single colour, so no antialiased seam appears
    // where a trunk meets the soil.
    p.fillPath(ground.united(pines), QColor(0x0A, 0x09, 0x0B));
  }
  // A ground mist over the moor and darkness rising from below.
  QLinearGradient low(0, h * 0.72, 0, h);
  low.setColorAt(0, QColor(0, 0, 0, 0));
  low.setColorAt(0.3, QColor(0x6A, 0x56, 0x5C, 30));
  low.setColorAt(1, QColor(0x0B, 0x09, 0x08, 200));
  p.fillRect(QRectF(0, 0, w, h), low);
  // Vignette.
  QRadialGradient vignette(QPointF(w / 2.0, h * 0.45), w * 0.62);
  vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
  vignette.setColorAt(1, QColor(0, 0, 0, 170));
  p.fillRect(QRectF(0, 0, w, h), vignette);
  // Grain writes the pixels directly, so painting must be finished. Running it last puts the same
  // texture over every layer.
  p.end();
  Grain(img, 21, 3);
  return img;
}

// ---------------------------------------------------------------- background parts

// Stone: two scales of noise, a little colour drift, faint block joints.
QImage StoneTexture(const QSize& size, uint32_t seed, const QColor& dark, const QColor& light) {
  // Fills each pixel with an opaque colour, so callers shape the stone by clipping. The pattern
  // depends on pixel position and seed and not on the size, so a larger image merely shows more of
  // it.
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < size.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      // The broad noise gives large patches and the fine noise the surface grain. Different seeds
      // keep the two from rising and falling together.
      const double broad = Fbm(x / 110.0, y / 110.0, seed, 4);
      const double fine = Fbm(x / 9.0, y / 9.0, seed + 50, 3);
      double v = 0.65 * broad + 0.35 * fine;
      // Block joints every 46 × 23 pixels, staggered.
      const int course = y / 23;
      const int offset = (course % 2) * 23;
      const int jx = (x + offset) % 46, jy = y % 23;
      // The joint is darkened by noise instead of a constant, so it fades in and out as worn stone
      // does.
      if (jy == 0 || jx == 0) v -= 0.10 * Noise(x / 6.0, y / 6.0, seed + 7);
      // A lighter line right beside the dark joint gives each block a lit edge on its upper and
      // left side.
      if (jy == 1 || jx == 1) v += 0.04;
      row[x] = Mix(dark, light, v).rgb();
    }
  }
  return img;
}

// A bronze band along the inside of a shape: metal, then a dark groove and a highlight.
void BronzeRim(QPainter& p, const QPainterPath& shape, double width, const QRectF& span) {
  // A stroke lies half inside and half outside its path. Clipping to the shape keeps just the
  // inner half, which is why the pen widths below are doubled.
  p.save();
  p.setClipPath(shape);
  p.setBrush(Qt::NoBrush);
  // The dark stroke is 6 wider than the metal, so 3 pixels of it stay visible on the inside as a
  // groove. At width 4.5 the pens are 15 and 9, of which 7.5 and 4.5 show.
  p.setPen(QPen(QColor(0, 0, 0, 170), width * 2 + 6));
  p.drawPath(shape);
  // The gradient runs over span and not over the pen, so the light changes once from the top to
  // the bottom of the whole outline.
  p.setPen(QPen(QBrush(BronzeGradient(span.topLeft(), span.bottomLeft())), width * 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  p.drawPath(shape);
  p.setPen(QPen(QColor(0x2A, 0x1C, 0x0C), 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shape);
  p.restore();
  // Lit upper-left edge, shaded lower-right edge.
  QPainterPath inner = shape;
  p.save();
  p.setClipPath(shape);
  p.setPen(QPen(QColor(0xFF, 0xEA, 0xB0, 150), 2));
  p.setBrush(Qt::NoBrush);
  // The outline moved by one pixel down and right, still clipped to the shape, brightens the edges
  // that face the upper left.
  p.drawPath(inner.translated(1, 1));
  p.restore();
}

void Rivet(QPainter& p, QPointF c, double r) {
  // The light spot sits up and left of the centre, matching the light on the outline. Pen and
  // brush stay changed afterwards, so callers set their own before drawing on.
  QRadialGradient g(c + QPointF(-r * 0.35, -r * 0.35), r * 1.3);
  g.setColorAt(0, kBronzeHi);
  g.setColorAt(0.5, kBronze);
  g.setColorAt(1, kBronzeDark);
  p.setPen(QPen(QColor(0, 0, 0, 150), 0.8));
  p.setBrush(g);
  p.drawEllipse(c, r, r);
}

// A recessed dark field with a thin bronze lip.
void Recess(QPainter& p, const QRectF& r, double radius, int darkness) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  p.save();
  // darkness is an alpha value from 0 to 255, so the stone beneath still shows through the field.
  p.fillPath(path, QColor(0x06, 0x05, 0x04, darkness));
  p.setClipPath(path);
  // Inner shadow from the upper edge.
  QLinearGradient top(0, r.top(), 0, r.top() + 10);
  top.setColorAt(0, QColor(0, 0, 0, 150));
  top.setColorAt(1, QColor(0, 0, 0, 0));
  p.fillRect(r, top);
  p.restore();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0, 0, 0, 190), 1.2));
  p.drawPath(path);
  // The bronze line is drawn one pixel lower and the dark outline is then repeated at the original
  // place. What remains visible is a light lip under the lower edge, which makes the field look
  // sunken.
  p.setPen(QPen(QColor(0x8A, 0x68, 0x3A, 150), 1));
  p.drawPath(path.translated(0, 1.0));
  p.setPen(QPen(QColor(0, 0, 0, 200), 1));
  p.drawPath(path);
}

// The sunken channel in which a progress bar lies; the bar covers exactly r.
void Trough(QPainter& p, const QRect& r) {
  // The lip lies 2 pixels outside the bar's rectangle, dark above and light below. EmptyChannel
  // fills the rectangle itself and therefore has to follow this call.
  const QRectF outer = QRectF(r).adjusted(-2, -2, 2, 2);
  p.setPen(Qt::NoPen);
  QLinearGradient lip(0, outer.top(), 0, outer.bottom());
  lip.setColorAt(0, QColor(0x05, 0x04, 0x03));
  lip.setColorAt(1, QColor(0x9C, 0x76, 0x40));
  p.setBrush(lip);
  p.drawRoundedRect(outer, 3, 3);
  p.setBrush(QColor(0x0A, 0x08, 0x06));
  p.drawRect(QRectF(r).adjusted(-1, -1, 1, 1));
}

// What the trough holds when empty: drawn into the background and cut out again as the
// bar's Background picture, so both agree pixel for pixel.
void EmptyChannel(QPainter& p, const QRect& r, uint32_t seed) {
  // The gradient is opaque and covers all of r, so nothing of the trough below is left inside the
  // bar.
  QLinearGradient g(0, r.top(), 0, r.bottom());
  g.setColorAt(0, QColor(0x07, 0x06, 0x05));
  g.setColorAt(0.35, QColor(0x15, 0x12, 0x0E));
  g.setColorAt(1, QColor(0x1E, 0x1A, 0x14));
  p.fillRect(r, g);
  // Faint engraved ticks every tenth.
  for (int i = 1; i < 10; ++i) {
    // For a bar 661 wide the first tick is at 66.1 pixels from its left edge. BarPicture places
    // its ticks by the same formula, so they stay put as the bar fills over the channel.
    const double x = r.left() + r.width() * i / 10.0;
    p.fillRect(QRectF(x, r.top() + 4, 1, r.height() - 8), QColor(0x3A, 0x30, 0x22, 90));
  }
  (void)seed;
}

// The filled look of a bar: molten metal of the given hue with a lit crest.
QImage BarPicture(const QSize& size, const QColor& deep, const QColor& mid, const QColor& bright, uint32_t seed) {
  QImage img = NewImage(size.width(), size.height());
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, size.height());
  g.setColorAt(0, bright);
  g.setColorAt(0.18, Mix(bright, mid, 0.5));
  g.setColorAt(0.5, mid);
  g.setColorAt(0.8, deep);
  g.setColorAt(1, Mix(deep, QColor(0, 0, 0), 0.4));
  p.fillRect(QRect(QPoint(0, 0), size), g);
  // The loop below writes through scan lines, so the first painter is closed here and a second one
  // is opened afterwards.
  p.end();
  // Flowing streaks along the bar.
  for (int y = 0; y < size.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      // x is stretched eight times as much as y, so the noise forms streaks that run along the
      // bar.
      const double n = Fbm(x / 28.0, y / 3.5, seed, 3);
      // Between −0.25 and 0.25. Positive values pull the colour toward bright and negative ones
      // toward deep, by a quarter at most, so the vertical gradient stays recognisable.
      const double lift = (n - 0.5) * 0.5;
      QColor c = QColor::fromRgb(row[x]);
      c = lift > 0 ? Mix(c, bright, lift) : Mix(c, deep, -lift);
      row[x] = c.rgb();
    }
  }
  QPainter q(&img);
  // Dark first and last rows set the bar off from its trough, and the light second row is the
  // gleam on the crest. They come after the streaks so that they stay even lines.
  q.fillRect(QRect(0, 0, size.width(), 1), QColor(0, 0, 0, 120));
  q.fillRect(QRect(0, 1, size.width(), 1), QColor(0xFF, 0xF4, 0xD8, 110));
  q.fillRect(QRect(0, size.height() - 1, size.width(), 1), QColor(0, 0, 0, 140));
  for (int i = 1; i < 10; ++i) {
    const double x = size.width() * i / 10.0;
    q.fillRect(QRectF(x, 4, 1, size.height() - 8), QColor(0, 0, 0, 40));
  }
  q.end();
  Grain(img, seed + 3, 3);
  return img;
}

// The spark riding on the bar's leading edge: 15 × 18, transparent around a bright core.
QImage PeakPicture(const QColor& glow, const QColor& core) {
  // Main makes one for each bar in that bar's hue. Preview centres it on the leading edge and uses
  // an even part of its width, so the size matters to that arithmetic.
  QImage img = NewImage(15, 18);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QPointF c(7.5, 9);
  QRadialGradient halo(c, 8);
  halo.setColorAt(0, QColor(glow.red(), glow.green(), glow.blue(), 230));
  halo.setColorAt(0.5, QColor(glow.red(), glow.green(), glow.blue(), 90));
  // The outer stop keeps the glow's own colour and lowers only the alpha. Fading to transparent
  // black instead would leave a dirty ring.
  halo.setColorAt(1, QColor(glow.red(), glow.green(), glow.blue(), 0));
  p.setBrush(halo);
  p.drawRect(QRectF(0, 0, 15, 18));
  QLinearGradient beam(0, 0, 0, 18);
  beam.setColorAt(0, QColor(core.red(), core.green(), core.blue(), 0));
  beam.setColorAt(0.5, core);
  beam.setColorAt(1, QColor(core.red(), core.green(), core.blue(), 0));
  p.setBrush(beam);
  p.drawRoundedRect(QRectF(6.3, 1, 2.4, 16), 1.2, 1.2);
  QRadialGradient spark(c, 3.5);
  spark.setColorAt(0, QColor(255, 255, 255, 255));
  spark.setColorAt(1, QColor(255, 255, 255, 0));
  p.setBrush(spark);
  p.drawEllipse(c, 3.5, 3.5);
  return img;
}

// ---------------------------------------------------------------- buttons

enum class Look { Normal, Over, Down, Disabled };

// A round bronze medallion with a glyph, the link buttons' look.
using GlyphFn = std::function<void(QPainter&, const QRectF&, const QColor&)>;

// finalSizeGlyph, when given, is drawn on the reduced picture instead, for glyphs of
// thin lines that must fall on whole pixels.
using PixelGlyphFn = std::function<void(QPainter&, const QColor&)>;

// One of the two glyph functions is normally left empty. glyph works in the square area passed to
// it, while finalSizeGlyph uses pixel coordinates of the finished picture and so suits one button
// size only.
QImage Medallion(const QSize& size, Look look, const GlyphFn& glyph, const PixelGlyphFn& finalSizeGlyph = {}) {
  const int scale = 4;  // drawn large and reduced, for clean small shapes
  QImage big = NewImage(size.width() * scale, size.height() * scale);
  QPainter p(&big);
  p.setRenderHint(QPainter::Antialiasing);
  // From here on all coordinates are in pixels of the final picture, although the image has four
  // times as many in each direction.
  p.scale(scale, scale);
  const QPointF c(size.width() / 2.0, size.height() / 2.0);
  // The quarter pixel keeps the antialiased rim inside the picture. A size of 19 × 18 gives a
  // radius of 8.75 about (9.5, 9).
  const double r = std::min(size.width(), size.height()) / 2.0 - 0.25;
  const double bright = look == Look::Over ? 1.15 : look == Look::Down ? 0.7 : look == Look::Disabled ? 0.5 : 1.0;
  // BronzeGradient cannot brighten, so the factor is limited to 1 here and the hover look gets its
  // extra light from the stops set just below.
  QLinearGradient ring = BronzeGradient(QPointF(0, c.y() - r), QPointF(0, c.y() + r), std::min(bright, 1.0));
  if (look == Look::Over) {
    ring.setColorAt(0, QColor(0xFF, 0xF0, 0xC0));
    ring.setColorAt(0.5, QColor(0xC8, 0x98, 0x50));
    ring.setColorAt(1, QColor(0xE8, 0xC0, 0x70));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 220));
  // Three discs of falling radius: r in black, r − 0.5 in bronze and r − 2 for the face. This
  // leaves a dark contour of half a pixel and a ring of 1.5 pixels.
  p.drawEllipse(c, r, r);
  p.setBrush(ring);
  p.drawEllipse(c, r - 0.5, r - 0.5);
  // The light spot of the face sits above the centre, and below it when pressed, so the button
  // seems to turn from raised to hollow.
  QRadialGradient face(c + QPointF(0, look == Look::Down ? 1.5 : -2.5), r * 1.2);
  const QColor faceCentre = look == Look::Over ? QColor(0x4A, 0x34, 0x1C) : look == Look::Down ? QColor(0x14, 0x10, 0x0B) : QColor(0x30, 0x25, 0x18);
  face.setColorAt(0, faceCentre);
  face.setColorAt(1, QColor(0x0C, 0x0A, 0x07));
  p.setBrush(face);
  p.drawEllipse(c, r - 2.0, r - 2.0);
  if (look == Look::Over) {
    QRadialGradient glow(c, r);
    glow.setColorAt(0, QColor(0xFF, 0xC0, 0x60, 90));
    glow.setColorAt(1, QColor(0xFF, 0xC0, 0x60, 0));
    p.setBrush(glow);
    p.drawEllipse(c, r - 2, r - 2);
  }
  const QColor ink = look == Look::Over ? QColor(0xFF, 0xF3, 0xD0)
                     : look == Look::Down ? QColor(0xB0, 0x98, 0x68)
                     : look == Look::Disabled ? QColor(0x6A, 0x60, 0x50)
                                              : kParchment;
  // The square left for the glyph, 3.6 pixels inside the circle's bounding box. For a radius of
  // 8.75 it is 10.3 pixels wide, and the glyphs measure in tenths of that.
  QRectF area(c.x() - r + 3.6, c.y() - r + 3.6, 2 * r - 7.2, 2 * r - 7.2);
  if (look == Look::Down) area.translate(0, 0.5);
  // The check is needed because calling an empty std::function throws.
  if (glyph) glyph(p, area, ink);
  p.end();
  QImage out = big.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // Drawn after the reduction, since lines one pixel wide would be smeared by the smooth scaling.
  if (finalSizeGlyph) {
    QPainter q(&out);
    q.setRenderHint(QPainter::Antialiasing);
    q.translate(0, look == Look::Down ? 0.5 : 0);
    finalSizeGlyph(q, ink);
  }
  return out;
}

// A small square bronze plate (close and minimise), drawn pixel by pixel: at 9 × 9 a
// smoothed glyph turns into a blur.
enum class PlateGlyph { Close, Minimise };

QImage Plate(Look look, PlateGlyph glyph) {
  // Antialiasing stays off and every coordinate is whole, so each rectangle fills exact pixels.
  QImage img = NewImage(9, 9);
  QPainter p(&img);
  QLinearGradient rim(0, 0, 0, 9);
  rim.setColorAt(0, look == Look::Over ? QColor(0xFF, 0xE6, 0xA8) : look == Look::Down ? kBronzeDark : kBronzeHi);
  rim.setColorAt(1, look == Look::Over ? QColor(0xB8, 0x88, 0x48) : look == Look::Down ? kBronzeMid : kBronzeDark);
  // The rim fills the whole plate and the face then covers the inner 7 × 7, leaving a border of
  // one pixel.
  p.fillRect(QRect(0, 0, 9, 9), rim);
  const QColor face = look == Look::Over ? QColor(0x6A, 0x26, 0x12) : look == Look::Down ? QColor(0x10, 0x0C, 0x08) : QColor(0x22, 0x1A, 0x12);
  p.fillRect(QRect(1, 1, 7, 7), face);
  // Corners a shade darker, so the plate reads as bevelled.
  for (QPoint c : {QPoint(0, 0), QPoint(8, 0), QPoint(0, 8), QPoint(8, 8)}) p.fillRect(QRect(c, QSize(1, 1)), QColor(0x3A, 0x28, 0x12));
  const QColor ink = look == Look::Over ? QColor(0xFF, 0xF6, 0xDC) : look == Look::Down ? QColor(0xB8, 0x9C, 0x68) : kParchment;
  const QColor soft(ink.red(), ink.green(), ink.blue(), 90);
  // Pressing moves the glyph down by one pixel. The cross then occupies rows 3 to 7, and row 7 is
  // the last one of the face.
  const int dy = look == Look::Down ? 1 : 0;
  if (glyph == PlateGlyph::Close) {
    // Both diagonals run through rows 2 to 6 and meet at (4, 4). For i = 1 the pixels are (3, 3)
    // and (5, 3).
    for (int i = 0; i < 5; ++i) {
      p.fillRect(QRect(2 + i, 2 + i + dy, 1, 1), ink);
      p.fillRect(QRect(6 - i, 2 + i + dy, 1, 1), ink);
    }
    // Soft shoulders beside the diagonals give the cross some weight.
    for (int i = 0; i < 4; ++i) {
      // For i = 0 these are (3, 2) and (5, 2), just inside the arms of the cross. None of the soft
      // pixels falls on one of the diagonals.
      p.fillRect(QRect(3 + i, 2 + i + dy, 1, 1), soft);
      p.fillRect(QRect(5 - i, 2 + i + dy, 1, 1), soft);
    }
    p.fillRect(QRect(4, 4 + dy, 1, 1), ink);
  } else {
    p.fillRect(QRect(2, 5 + dy, 5, 2), ink);
  }
  p.end();
  return img;
}

// The globe of the website button, on the 19 × 18 picture; lines on pixel centres.
void GlyphGlobe(QPainter& p, const QColor& ink) {
  // A pen of width 1 centred on a half coordinate covers one whole pixel: the line at y = 9.5
  // fills row 9 exactly, where y = 9 would spread it over two rows at half strength.
  const QPointF c(9.5, 9.5);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(ink, 1.0));
  p.drawEllipse(c, 5.0, 5.0);
  p.drawLine(QPointF(4.5, 9.5), QPointF(14.5, 9.5));
  // The narrow ellipse is the meridian, slightly thinner and fainter so that the outline stays
  // dominant.
  p.setPen(QPen(QColor(ink.red(), ink.green(), ink.blue(), 200), 0.9));
  p.drawEllipse(c, 2.2, 5.0);
}

// Community: two heads and shoulders.
void GlyphPeople(QPainter& p, const QRectF& a, const QColor& ink) {
  p.setPen(Qt::NoPen);
  // u is a tenth of the area's width, so the figure scales with the button. The lambda's s sizes
  // one person, and every body ends at the lower edge of the area.
  const double u = a.width() / 10.0;
  auto person = [&](double cx, double top, double s, const QColor& c) {
    p.setBrush(c);
    p.drawEllipse(QPointF(cx, top + 1.9 * s * u), 1.8 * s * u, 1.8 * s * u);
    QPainterPath body;
    body.moveTo(cx - 3.4 * s * u, a.bottom());
    body.cubicTo(cx - 3.4 * s * u, top + 4.2 * s * u, cx + 3.4 * s * u, top + 4.2 * s * u, cx + 3.4 * s * u, a.bottom());
    body.closeSubpath();
    p.drawPath(body);
  };
  // The rear figure comes first, darker and smaller. The front one then overlaps it, which keeps
  // the two apart although they share one ink.
  person(a.left() + 6.8 * u, a.top() + 0.2 * u, 0.85, Mix(ink, QColor(0x20, 0x18, 0x10), 0.35));
  person(a.left() + 3.6 * u, a.top() + 1.6 * u, 0.95, ink);
}

// Account: one head and shoulders.
void GlyphPerson(QPainter& p, const QRectF& a, const QColor& ink) {
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  const QPointF c = a.center();
  const double u = a.width() / 10.0;
  // Head and shoulders are separate shapes in the same ink, both centred on the area, so that the
  // figure stays symmetrical at 15 × 16.
  p.drawEllipse(QPointF(c.x(), a.top() + 2.6 * u), 2.5 * u, 2.5 * u);
  QPainterPath body;
  body.moveTo(c.x() - 4.6 * u, a.bottom());
  body.cubicTo(c.x() - 4.6 * u, a.top() + 5.4 * u, c.x() + 4.6 * u, a.top() + 5.4 * u, c.x() + 4.6 * u, a.bottom());
  body.closeSubpath();
  p.drawPath(body);
}

// Chat: a speech balloon with three dots.
void GlyphChat(QPainter& p, const QRectF& a, const QColor& ink) {
  const double u = a.width() / 10.0;
  QPainterPath balloon;
  const QRectF box(a.left(), a.top() + 0.8 * u, a.width(), 6.6 * u);
  balloon.addRoundedRect(box, 2.6 * u, 2.6 * u);
  QPainterPath tail;
  // The tail starts one pixel inside the balloon, so the union has no gap or seam between them.
  tail.moveTo(a.left() + 2.2 * u, box.bottom() - 1);
  tail.lineTo(a.left() + 1.6 * u, a.bottom());
  tail.lineTo(a.left() + 5.0 * u, box.bottom() - 1);
  tail.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawPath(balloon.united(tail));
  p.setBrush(QColor(0x18, 0x12, 0x0C));
  // The dots lie at 2.6, 5.0 and 7.4 tenths of the width, evenly around the middle. They are
  // painted in the dark of the face and look like holes.
  for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(a.left() + (2.6 + 2.4 * i) * u, box.center().y()), 0.95 * u, 0.95 * u);
}

// ---------------------------------------------------------------- flags

QImage Flag(bool english, Look look) {
  // Drawn six times as large and reduced at the end, because the diagonals are less than three
  // pixels wide at the final size.
  const int scale = 6;
  QImage big = NewImage(19 * scale, 12 * scale);
  QPainter p(&big);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  const QRectF field(1, 1, 17, 10);
  p.save();
  // The thick diagonals start at the corners and would run over the frame's pixels. The clip keeps
  // them within the field and is lifted again before the frame is drawn.
  p.setClipRect(field);
  if (english) {
    const QColor blue(0x1A, 0x2B, 0x6A), red(0xC0, 0x1E, 0x2C), white(0xF4, 0xEE, 0xE0);
    p.fillRect(field, blue);
    // The order makes the layers: white diagonals, narrower red ones on top, then the upright
    // cross in white and red, which covers the middle of the diagonals.
    p.setPen(QPen(white, 2.4));
    p.drawLine(field.topLeft(), field.bottomRight());
    p.drawLine(field.topRight(), field.bottomLeft());
    p.setPen(QPen(red, 0.9));
    p.drawLine(field.topLeft(), field.bottomRight());
    p.drawLine(field.topRight(), field.bottomLeft());
    p.fillRect(QRectF(field.center().x() - 2, field.top(), 4, field.height()), white);
    p.fillRect(QRectF(field.left(), field.center().y() - 2, field.width(), 4), white);
    p.fillRect(QRectF(field.center().x() - 1.2, field.top(), 2.4, field.height()), red);
    p.fillRect(QRectF(field.left(), field.center().y() - 1.2, field.width(), 2.4), red);
  } else {
    QLinearGradient green(0, field.top(), 0, field.bottom());
    green.setColorAt(0, QColor(0x1E, 0x7A, 0x46));
    green.setColorAt(1, QColor(0x0E, 0x50, 0x2C));
    p.fillRect(field, green);
  }
  // Cloth shading: a soft fold.
  QLinearGradient fold(field.topLeft(), field.topRight());
  fold.setColorAt(0, QColor(255, 255, 255, 40));
  fold.setColorAt(0.4, QColor(0, 0, 0, 30));
  fold.setColorAt(0.7, QColor(255, 255, 255, 30));
  fold.setColorAt(1, QColor(0, 0, 0, 50));
  p.fillRect(field, fold);
  // The look is applied as a tint over the finished cloth, so both flags react alike. Normal gets
  // no tint.
  if (look == Look::Disabled) {
    p.fillRect(field, QColor(0x20, 0x1C, 0x18, 170));
  } else if (look == Look::Down) {
    p.fillRect(field, QColor(0, 0, 0, 90));
  } else if (look == Look::Over) {
    p.fillRect(field, QColor(255, 230, 180, 40));
  }
  p.restore();
  // Bronze frame.
  QPen frame(look == Look::Over ? QColor(0xFF, 0xE2, 0x9A) : look == Look::Disabled ? QColor(0x5A, 0x4C, 0x38) : kBronze, 1.0);
  p.setPen(frame);
  p.setBrush(Qt::NoBrush);
  // A pen of width 1 on half coordinates fills exactly the outermost ring of pixels in the 19 × 12
  // picture.
  p.drawRect(QRectF(0.5, 0.5, 18, 11));
  p.end();
  QImage flag = big.scaled(19, 12, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (!english) {
    // The letter is drawn at its final size with hinting, so its strokes stay crisp.
    QPainter q(&flag);
    q.setRenderHint(QPainter::TextAntialiasing);
    QFont f(g_arabicSmall);
    // Placed on the reduced picture with full hinting, in contrast to the other captions. The
    // rectangle is shifted up so that the letter looks centred, and half a pixel less when
    // pressed.
    f.setPixelSize(10);
    f.setHintingPreference(QFont::PreferFullHinting);
    q.setFont(f);
    q.setPen(look == Look::Disabled ? QColor(0x9A, 0x94, 0x86) : look == Look::Down ? QColor(0xD0, 0xC8, 0xB0) : QColor(0xFF, 0xFA, 0xEC));
    q.drawText(QRectF(1, look == Look::Down ? -1 : -1.5, 17, 12), Qt::AlignCenter, QString::fromUtf8("ع"));
  }
  return flag;
}

// ---------------------------------------------------------------- Start and Full check

struct Caption {
  // The flag goes with the text: it selects the font and the small offsets in StartFrame and
  // FullCheck, so it has to be true for Arabic text.
  QString text;
  bool arabic;
};

QPainterPath StartShape() {
  // A plaque with pointed ends, 158 × 36.
  QPainterPath s;
  // Half coordinates keep the antialiased edge inside the 158 × 36 picture at all four sides.
  s.moveTo(14, 0.5);
  s.lineTo(144, 0.5);
  s.lineTo(157.5, 18);
  s.lineTo(144, 35.5);
  s.lineTo(14, 35.5);
  s.lineTo(0.5, 18);
  s.closeSubpath();
  return s;
}

// One look of the Start button; glow in [0, 1] drives the pulse, sweep in [0, 1] the
// light passing over the face (negative: none).
QImage StartFrame(const Caption& caption, Look look, double glow, double sweep) {
  // Stacks rim, face, light effects, diamonds and caption. glow and sweep have no effect on the
  // disabled look, and hover ignores glow because it always shows the full ember.
  const QSize size(158, 36);
  QImage img = NewImage(size.width(), size.height());
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QPainterPath outer = StartShape();
  QPainterPath inner;
  // The face, with the same pointed form as the plaque and about 4 pixels inside it. What stays
  // visible between the two is the bronze rim.
  inner.moveTo(16, 4);
  inner.lineTo(142, 4);
  inner.lineTo(153, 18);
  inner.lineTo(142, 32);
  inner.lineTo(16, 32);
  inner.lineTo(5, 18);
  inner.closeSubpath();

  const bool disabled = look == Look::Disabled;
  // Rim.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x0A, 0x07, 0x04));
  p.drawPath(outer);
  QLinearGradient rim = BronzeGradient(QPointF(0, 0), QPointF(0, 36), disabled ? 0.55 : 1.0);
  // Replaces the stops at 0, 0.5 and 1 and leaves the ones between, so the hover rim is brighter
  // but still looks like the same metal.
  if (look == Look::Over) {
    rim.setColorAt(0, QColor(0xFF, 0xF2, 0xC4));
    rim.setColorAt(0.5, QColor(0xD0, 0x9C, 0x50));
    rim.setColorAt(1, QColor(0xF0, 0xC8, 0x78));
  }
  p.setBrush(rim);
  p.drawPath(outer.translated(0, 0));
  p.setBrush(QColor(0x0A, 0x07, 0x04));
  QPainterPath groove;
  groove.addPath(inner);
  p.save();
  p.translate(0, 0);
  p.setPen(QPen(QColor(0x1A, 0x10, 0x06), 1.4));
  p.drawPath(inner);
  p.restore();

  // Face.
  QColor top, bottom;
  switch (look) {
    case Look::Disabled: top = QColor(0x3A, 0x34, 0x2E); bottom = QColor(0x1C, 0x19, 0x16); break;
    case Look::Over: top = QColor(0xA8, 0x3A, 0x1C); bottom = QColor(0x4A, 0x12, 0x08); break;
    // The pressed face is darker at the top than at the bottom, the reverse of the other looks, so
    // it appears pushed in.
    case Look::Down: top = QColor(0x50, 0x16, 0x0A); bottom = QColor(0x6A, 0x22, 0x10); break;
    case Look::Normal: top = QColor(0x86, 0x2A, 0x14); bottom = QColor(0x38, 0x0E, 0x06); break;
  }
  QLinearGradient face(0, 4, 0, 32);
  face.setColorAt(0, top);
  face.setColorAt(1, bottom);
  p.setPen(Qt::NoPen);
  p.setBrush(face);
  p.drawPath(inner);

  p.save();
  // Ember, sweep and gloss are painted as plain rectangles and get their form from this clip. They
  // lie on an already opaque plaque, so they change colour and not alpha; StartStrip counts on
  // that when it reuses frame 0's alpha.
  p.setClipPath(inner);
  if (!disabled) {
    // The pulse: an ember glow from the middle of the face.
    const double strength = look == Look::Over ? 1.0 : 0.35 + 0.65 * glow;
    QRadialGradient ember(QPointF(79, 26), 70);
    ember.setColorAt(0, QColor(0xFF, 0xA0, 0x40, int(150 * strength)));
    ember.setColorAt(0.5, QColor(0xE0, 0x60, 0x20, int(70 * strength)));
    ember.setColorAt(1, QColor(0xE0, 0x60, 0x20, 0));
    p.setBrush(ember);
    p.drawRect(QRectF(0, 0, 158, 36));
    if (sweep >= 0) {
      // The band's centre travels from x = −40 to x = 200. At both ends it lies clear of the face,
      // so the light enters and leaves without a jump.
      const double x = -40 + sweep * 240;
      QLinearGradient band(QPointF(x - 18, 0), QPointF(x + 18, 36));
      band.setColorAt(0, QColor(255, 240, 200, 0));
      band.setColorAt(0.5, QColor(255, 240, 200, 70));
      band.setColorAt(1, QColor(255, 240, 200, 0));
      p.setBrush(band);
      p.drawRect(QRectF(0, 0, 158, 36));
    }
  }
  // Glassy upper half.
  QLinearGradient gloss(0, 4, 0, 18);
  gloss.setColorAt(0, QColor(255, 255, 255, disabled ? 25 : 60));
  gloss.setColorAt(1, QColor(255, 255, 255, 0));
  p.setBrush(gloss);
  p.drawRect(QRectF(0, 4, 158, 14));
  // Inner shadow.
  p.setBrush(Qt::NoBrush);
  // A stronger shadow along the inside of the edge supports the pressed look. As the clip is still
  // on, just half of the pen's 3 pixels shows.
  p.setPen(QPen(QColor(0, 0, 0, look == Look::Down ? 160 : 90), 3));
  p.drawPath(inner);
  p.restore();

  // Small diamonds at both ends.
  for (double x : {15.0, 143.0}) {
    QPainterPath d;
    d.moveTo(x, 14);
    d.lineTo(x + 4, 18);
    d.lineTo(x, 22);
    d.lineTo(x - 4, 18);
    d.closeSubpath();
    p.setPen(QPen(QColor(0, 0, 0, 160), 0.8));
    p.setBrush(QBrush(BronzeGradient(QPointF(0, 14), QPointF(0, 22), disabled ? 0.55 : 1.0)));
    p.drawPath(d);
  }

  // Caption.
  const QPointF centre(79, look == Look::Down ? 18.8 : 18);
  const QPainterPath text = caption.arabic ? CentredText(caption.text, ArabicFont(23), centre + QPointF(0, -1))
                                           : CentredText(caption.text, SerifFont(20, true, 3), centre);
  // The caption's halo follows the pulse with the ember, starting at 30 %. It goes beneath the
  // letters; drawn later, it would wash them out.
  if (!disabled) {
    const double g = look == Look::Over ? 1.0 : 0.3 + 0.7 * glow;
    p.drawImage(0, 0, Glow(img.size(), text, QColor(0xFF, 0xB8, 0x50, int(170 * g)), 3, 2));
  }
  p.setPen(QPen(QColor(0x1A, 0x08, 0x02, 220), 2.2));
  p.setBrush(Qt::NoBrush);
  // A dark outline one pixel lower serves as contour and shadow at once. The filled letters then
  // cover its inner half.
  p.drawPath(text.translated(0, 1));
  QLinearGradient ink(0, centre.y() - 9, 0, centre.y() + 9);
  if (disabled) {
    ink.setColorAt(0, QColor(0x8A, 0x82, 0x74));
    ink.setColorAt(1, QColor(0x5A, 0x54, 0x4A));
  } else if (look == Look::Over) {
    ink.setColorAt(0, QColor(0xFF, 0xFF, 0xF0));
    ink.setColorAt(1, QColor(0xFF, 0xD8, 0x88));
  } else {
    ink.setColorAt(0, QColor(0xFF, 0xF4, 0xC8));
    ink.setColorAt(0.55, QColor(0xF2, 0xCC, 0x78));
    ink.setColorAt(1, QColor(0xC8, 0x90, 0x40));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawPath(text);
  p.end();
  return img;
}

// The normal Start look as a 48-frame strip: band 0 is frame 0, band k the colour XOR of
// frame k with frame k − 1 (alpha zero, unused).
QImage StartStrip(const Caption& caption) {
  // Preview and Sheet slice the strip into bands 36 pixels high, and Sheet steps through 48 of
  // them, so they have to follow a change of the frame count or size.
  constexpr int kFrames = 48;
  std::vector<QImage> frames;
  for (int k = 0; k < kFrames; ++k) {
    // One full cosine period: 0 at frame 0, 0.5 at frame 12 and 1 at frame 24. Frame 47 is nearly
    // back at 0, so the loop from the last frame to the first shows no jump.
    const double glow = 0.5 - 0.5 * std::cos(2 * kPi * k / kFrames);
    // The light crosses the face during the first 20 frames, from 0 to 1 in steps of 1/19. The
    // other 28 frames rest.
    const double sweep = k < 20 ? k / 19.0 : -1;
    // XOR needs the same straight colours the reader of the PNG will see, so the conversion
    // happens here and not first in Save.
    frames.push_back(StartFrame(caption, Look::Normal, glow, sweep).convertToFormat(QImage::Format_ARGB32));
  }
  // Every frame keeps frame 0's alpha; make the colours agree with that.
  QImage strip(158, 36 * kFrames, QImage::Format_ARGB32);
  strip.fill(0);
  for (int y = 0; y < 36; ++y) {
    auto* out = reinterpret_cast<QRgb*>(strip.scanLine(y));
    const auto* f0 = reinterpret_cast<const QRgb*>(frames[0].constScanLine(y));
    for (int x = 0; x < 158; ++x) out[x] = qAlpha(f0[x]) == 0 ? 0 : f0[x];
  }
  for (int k = 1; k < kFrames; ++k) {
    for (int y = 0; y < 36; ++y) {
      auto* out = reinterpret_cast<QRgb*>(strip.scanLine(k * 36 + y));
      const auto* a = reinterpret_cast<const QRgb*>(frames[k].constScanLine(y));
      const auto* b = reinterpret_cast<const QRgb*>(frames[k - 1].constScanLine(y));
      const auto* f0 = reinterpret_cast<const QRgb*>(frames[0].constScanLine(y));
      // Unchanged pixels become 0, which compresses well. A byte going from 0xC8 to 0xCA is stored
      // as 0x02, and 0xC8 ^ 0x02 gives 0xCA again. Each frame builds on the one before, so a
      // reader has to apply the bands in order and start again from band 0 when it loops.
      for (int x = 0; x < 158; ++x) out[x] = qAlpha(f0[x]) == 0 ? 0 : ((a[x] ^ b[x]) & 0x00FFFFFFu);
    }
  }
  return strip;
}

QImage FullCheck(const Caption& caption, Look look) {
  // Tells apart Disabled, Over and everything else, so Down would come out like Normal. main asks
  // only for the first two and Normal.
  const QSize size(121, 16);
  QImage img = NewImage(size.width(), size.height());
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const bool disabled = look == Look::Disabled;
  QPainterPath outer;
  outer.addRoundedRect(QRectF(0.5, 0.5, 120, 15), 3, 3);
  QPainterPath inner;
  inner.addRoundedRect(QRectF(2, 2, 117, 12), 2, 2);
  p.setPen(QPen(QColor(0x08, 0x06, 0x04), 1));
  QLinearGradient rim(0, 0, 0, 16);
  rim.setColorAt(0, disabled ? QColor(0x6A, 0x5C, 0x48) : look == Look::Over ? QColor(0xFF, 0xE8, 0xB0) : kBronzeHi);
  rim.setColorAt(1, disabled ? QColor(0x30, 0x28, 0x1E) : kBronzeDark);
  p.setBrush(rim);
  p.drawPath(outer);
  QLinearGradient face(0, 2, 0, 14);
  if (disabled) {
    face.setColorAt(0, QColor(0x2C, 0x28, 0x24));
    face.setColorAt(1, QColor(0x18, 0x16, 0x13));
  } else if (look == Look::Over) {
    face.setColorAt(0, QColor(0x5E, 0x44, 0x24));
    face.setColorAt(1, QColor(0x2E, 0x1E, 0x0E));
  } else {
    face.setColorAt(0, QColor(0x3E, 0x2E, 0x1A));
    face.setColorAt(1, QColor(0x1C, 0x14, 0x0B));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(face);
  p.drawPath(inner);
  p.setBrush(QColor(255, 255, 255, disabled ? 10 : 28));
  // A faint white layer over the upper 5 of the face's 12 rows gives it a gloss without a gradient
  // of its own.
  p.drawRect(QRectF(2, 2, 117, 5));
  // A tiny check mark before the caption.
  const QColor ink = disabled ? QColor(0x70, 0x68, 0x5A) : look == Look::Over ? QColor(0xFF, 0xF2, 0xCC) : QColor(0xE6, 0xD6, 0xA8);
  const QPainterPath text = caption.arabic ? CentredText(caption.text, ArabicFont(10, true), QPointF(63, 8))
                                           : CentredText(caption.text, SerifFont(11.5, true, 0.8), QPointF(65, 8));
  // The mark stands where reading begins: right of an Arabic caption, left of a Latin one. It is 7
  // pixels wide, so starting 11 to the left leaves a gap of 4. It follows the measured text and
  // needs no change when the wording does.
  const double markX = caption.arabic ? text.boundingRect().right() + 5 : text.boundingRect().left() - 11;
  QPainterPath mark;
  mark.moveTo(markX, 8);
  mark.lineTo(markX + 2.5, 10.5);
  mark.lineTo(markX + 7, 5);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(disabled ? ink : QColor(0xE8, 0xB8, 0x58), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(mark);
  // The halo has to lie under the shadow and the letters that are drawn next.
  if (look == Look::Over) p.drawImage(0, 0, Glow(img.size(), text, QColor(0xFF, 0xC0, 0x60, 120), 2));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 200));
  // A dark copy one pixel lower lifts the small letters off the face.
  p.drawPath(text.translated(0, 1));
  p.setBrush(ink);
  p.drawPath(text);
  p.end();
  return img;
}

// ---------------------------------------------------------------- background

QImage Background() {
  // The order of the blocks is the order of depth: stone, vista, console and fittings, the bronze
  // rim over their edges, then emblem and title on top.
  QImage bg = NewImage(kWidth, kHeight);
  const QPainterPath shape = Silhouette();
  QPainter p(&bg);
  p.setRenderHint(QPainter::Antialiasing);
  // Limits the stone and its lighting to the silhouette, so the picture stays transparent around
  // the window. The clip is dropped afterwards, since the later blocks set their own.
  p.setClipPath(shape);
  p.drawImage(0, 0, StoneTexture(bg.size(), 5, QColor(0x12, 0x10, 0x0D), QColor(0x33, 0x2D, 0x25)));
  // Light falling from above, shadow at the foot.
  QLinearGradient light(0, 0, 0, kHeight);
  light.setColorAt(0, QColor(0xFF, 0xE0, 0xA0, 18));
  light.setColorAt(0.5, QColor(0, 0, 0, 0));
  light.setColorAt(1, QColor(0, 0, 0, 110));
  p.fillRect(bg.rect(), light);
  p.setClipping(false);

  // The vista: an arched opening in the upper part of the slab.
  const QRectF vistaRect(64, 170, kWidth - 128, 262);
  QPainterPath vista;
  vista.moveTo(vistaRect.left(), vistaRect.bottom());
  vista.lineTo(vistaRect.left(), vistaRect.top() + 18);
  vista.quadTo(vistaRect.left(), vistaRect.top(), vistaRect.left() + 18, vistaRect.top());
  vista.lineTo(vistaRect.center().x() - 120, vistaRect.top());
  // A quadratic curve rises half as far as its control point, so the arch stands 11 pixels above
  // the straight edge and not 22.
  vista.quadTo(vistaRect.center().x(), vistaRect.top() - 22, vistaRect.center().x() + 120, vistaRect.top());
  vista.lineTo(vistaRect.right() - 18, vistaRect.top());
  vista.quadTo(vistaRect.right(), vistaRect.top(), vistaRect.right(), vistaRect.top() + 18);
  vista.lineTo(vistaRect.right(), vistaRect.bottom());
  vista.closeSubpath();
  {
    // The scene is made for the bounding box of the arch, raised part included, and drawn at its
    // corner. Sizing it by vistaRect would leave the top of the arch without sky.
    const QRect box = vista.boundingRect().toAlignedRect();
    const QImage scene = Vista(box.size());
    p.save();
    p.setClipPath(vista);
    p.drawImage(box.topLeft(), scene);
    // Inner shadow of the opening.
    p.setPen(QPen(QColor(0, 0, 0, 140), 10));
    p.setBrush(Qt::NoBrush);
    p.drawPath(vista);
    p.restore();
    // Bronze frame of the opening.
    p.setBrush(Qt::NoBrush);
    // Without the clip the frame straddles the edge and hides where scene and stone meet. The dark
    // stroke is 3 wider than the bronze and outlines it on both sides.
    p.setPen(QPen(QColor(0, 0, 0, 200), 7));
    p.drawPath(vista);
    p.setPen(QPen(QBrush(BronzeGradient(QPointF(0, vistaRect.top() - 22), QPointF(0, vistaRect.bottom()))), 4));
    p.drawPath(vista);
    p.setPen(QPen(QColor(0xFF, 0xE6, 0xB0, 90), 1));
    p.drawPath(vista.translated(0, -1.5));
    for (double x : {vistaRect.left(), vistaRect.right()})
      for (double y : {vistaRect.top() + 30, vistaRect.bottom() - 12}) Rivet(p, QPointF(x, y), 3.2);
  }

  // The console below the vista: labels, troughs, Start and the link buttons.
  Recess(p, QRectF(78, 444, 693, 98), 6, 150);
  // Each trough has to come before its channel, because it fills the bar's rectangle as well.
  Trough(p, kFileBar);
  Trough(p, kTotalBar);
  EmptyChannel(p, kFileBar, 31);
  EmptyChannel(p, kTotalBar, 32);

  // The Start button's setting: a bronze cradle with wings.
  {
    // The cradle is derived from kStart, so it follows the button. With the present values it
    // spans x = 339 to 511, and the wings reach 46 pixels further on both sides.
    const QRectF s = QRectF(kStart).adjusted(-7, -6, 7, 6);
    QPainterPath cradle;
    cradle.moveTo(s.left() - 46, s.center().y());
    cradle.lineTo(s.left() + 6, s.top());
    cradle.lineTo(s.right() - 6, s.top());
    cradle.lineTo(s.right() + 46, s.center().y());
    cradle.lineTo(s.right() - 6, s.bottom());
    cradle.lineTo(s.left() + 6, s.bottom());
    cradle.closeSubpath();
    p.drawImage(0, 0, Glow(bg.size(), cradle, QColor(0, 0, 0, 200), 4));
    p.setPen(QPen(QColor(0, 0, 0, 220), 1.2));
    p.setBrush(QBrush(BronzeGradient(QPointF(0, s.top()), QPointF(0, s.bottom()))));
    p.drawPath(cradle);
    QPainterPath well;
    // A dark well 2 pixels larger than the button stays visible around it as a gap, also at the
    // pointed ends where the button is transparent.
    well.addRoundedRect(QRectF(kStart).adjusted(-2, -2, 2, 2), 3, 3);
    p.setBrush(QColor(0x08, 0x06, 0x04));
    p.setPen(Qt::NoPen);
    p.drawPath(well);
    Rivet(p, QPointF(s.left() - 30, s.center().y()), 2.6);
    Rivet(p, QPointF(s.right() + 30, s.center().y()), 2.6);
    // Engraved lines running out from the wings, fading towards the sides.
    for (bool left : {true, false}) {
      // On the left the line runs from right to left. The gradients follow from and to and
      // therefore fade outward on both sides, while the rectangle needs the smaller x and a
      // positive width.
      const double from = left ? s.left() - 50 : s.right() + 50, to = left ? 104 : 660;
      QLinearGradient fade(from, 0, to, 0);
      fade.setColorAt(0, QColor(0xB0, 0x84, 0x48, 150));
      fade.setColorAt(1, QColor(0xB0, 0x84, 0x48, 0));
      QLinearGradient groove(from, 0, to, 0);
      groove.setColorAt(0, QColor(0, 0, 0, 200));
      groove.setColorAt(1, QColor(0, 0, 0, 0));
      const QRectF line(std::min(from, to), s.center().y() - 0.5, std::abs(to - from), 1);
      p.fillRect(line, groove);
      // The light line one pixel below the dark one makes the pair look cut into the stone.
      p.fillRect(line.translated(0, 1), fade);
    }
    // Engraved lines along the wings.
    p.setPen(QPen(QColor(0x3A, 0x26, 0x10, 200), 1));
    p.drawLine(QPointF(s.left() - 22, s.center().y()), QPointF(s.left() - 4, s.center().y()));
    p.drawLine(QPointF(s.right() + 4, s.center().y()), QPointF(s.right() + 22, s.center().y()));
  }

  // Sockets of the link buttons.
  for (const QRect& b : {kWebsite, kForum, kDiscord}) {
    // The conversion to QRectF matters: it gives the true centre, 684.5 for the website button,
    // where the integer rectangle would round to 684 and set the socket off centre.
    const QPointF c = QRectF(b).center();
    QRadialGradient g(c, 13);
    // Evenly dark up to 0.6 × 13 = 7.8 pixels, then fading out. The medallions cover the middle,
    // so a soft shadow shows around them.
    g.setColorAt(0.6, QColor(0, 0, 0, 200));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, 13, 13);
  }
  // Plate of the window buttons.
  {
    const QRectF plate(753, 144, 41, 20);
    QPainterPath path;
    path.addRoundedRect(plate, 4, 4);
    p.setPen(QPen(QColor(0, 0, 0, 220), 1));
    p.setBrush(QBrush(BronzeGradient(plate.topLeft(), plate.bottomLeft(), 0.8)));
    p.drawPath(path);
    p.setBrush(QColor(0x0C, 0x0A, 0x08));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(plate.adjusted(2.5, 2.5, -2.5, -2.5), 2.5, 2.5);
  }

  // The right tower's slots for the language flags; the left tower's lantern.
  for (const QRect& f : {kEng, kSecond}) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 200));
    p.drawRoundedRect(QRectF(f).adjusted(-2, -2, 2, 2), 2, 2);
  }
  {
    // x is the middle of the left tower, (46 + 89) / 2 = 67.5.
    const QPointF c(kWidth - 781.5, 62);
    QRadialGradient lamp(c, 16);
    lamp.setColorAt(0, QColor(0xFF, 0xC0, 0x60, 230));
    lamp.setColorAt(0.35, QColor(0xE0, 0x80, 0x30, 120));
    lamp.setColorAt(1, QColor(0xE0, 0x80, 0x30, 0));
    p.setBrush(QColor(0x06, 0x05, 0x04));
    p.drawRoundedRect(QRectF(c.x() - 6, c.y() - 14, 12, 26), 6, 6);
    p.setBrush(lamp);
    p.drawEllipse(c, 16, 16);
  }

  // Bronze roofs on the towers, each with a finial.
  for (double x0 : {kWidth - 803.0, 760.0}) {
    // These are the tower's own numbers from Silhouette, 43 pixels wide with eaves 4 pixels out.
    // They have to match, or the roof would not cover the outline's point.
    const double x1 = x0 + 43, mid = (x0 + x1) / 2;
    QPainterPath roof;
    roof.moveTo(x0 - 4, 26);
    roof.lineTo(mid, 4);
    roof.lineTo(x1 + 4, 26);
    roof.lineTo(x1, 30);
    roof.lineTo(x0, 30);
    roof.closeSubpath();
    QLinearGradient metal(x0, 0, x1, 0);
    metal.setColorAt(0, kBronzeDark);
    metal.setColorAt(0.35, kBronzeHi);
    metal.setColorAt(0.6, kBronze);
    metal.setColorAt(1, kBronzeDark);
    p.setPen(QPen(QColor(0, 0, 0, 200), 1));
    p.setBrush(metal);
    p.drawPath(roof);
    p.setPen(QPen(QColor(0x3A, 0x26, 0x10, 160), 0.8));
    for (int i = 1; i < 4; ++i) {
      // The lines widen with the slope of the roof: 22 pixels down the half width is 25.5, so at y
      // = 10 it is 25.5 × 6 / 22, about 7 pixels.
      const double y = 4 + i * 6.0, half = (mid - x0 + 4) * (y - 4) / 22;
      p.drawLine(QPointF(mid - half, y), QPointF(mid + half, y));
    }
  }
  // Bronze along the whole outline.
  BronzeRim(p, shape, 4.5, QRectF(0, 0, kWidth, kHeight));
  // Rivets along the slab's upper edge and the crest.
  for (double x : {70.0, 200.0, 649.0, 779.0}) Rivet(p, QPointF(x, 142.5), 2.6);
  for (double x : {60.0, 789.0}) Rivet(p, QPointF(x, 608), 2.6);

  // An emblem under the crest's point: a crescent moon over a bronze boss.
  {
    const QPointF c(kWidth / 2.0, 40);
    p.drawImage(0, 0, Glow(bg.size(), [&] { QPainterPath e; e.addEllipse(c, 11, 11); return e; }(), QColor(0, 0, 0, 200), 3));
    QRadialGradient boss(c + QPointF(-3, -4), 14);
    boss.setColorAt(0, kBronzeHi);
    boss.setColorAt(0.6, kBronze);
    boss.setColorAt(1, kBronzeDark);
    p.setPen(QPen(QColor(0, 0, 0, 220), 1));
    p.setBrush(boss);
    p.drawEllipse(c, 10, 10);
    p.setBrush(QColor(0x12, 0x0E, 0x0A));
    p.drawEllipse(c, 7, 7);
    QPainterPath moon;
    moon.addEllipse(c, 5, 5);
    QPainterPath bite;
    // Taking a slightly smaller circle, moved up and right, out of the moon leaves a crescent that
    // opens toward the upper right.
    bite.addEllipse(c + QPointF(2.4, -1.4), 4.2, 4.2);
    const QPainterPath crescent = moon.subtracted(bite);
    p.drawImage(0, 0, Glow(bg.size(), crescent, QColor(0xFF, 0xC8, 0x70, 200), 2));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xF8, 0xE8, 0xC0));
    p.drawPath(crescent);
  }
  // The name on the crest.
  {
    const QPointF centre(kWidth / 2.0, 96);
    const QPainterPath title = CentredText("Brindlemoor", SerifFont(62, true, 1.5), centre);
    // Two blurred copies lie under the title: a wide warm halo and, 4 pixels lower, a tight dark
    // shadow. In the reverse order the halo would lighten the shadow.
    p.drawImage(0, 0, Glow(bg.size(), title, QColor(0xFF, 0xA8, 0x40, 120), 9, 4));
    p.drawImage(0, 4, Glow(bg.size(), title, QColor(0, 0, 0, 230), 3, 3));
    p.setPen(QPen(QColor(0x1A, 0x0E, 0x04), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(title);
    const QRectF box = title.boundingRect();
    QLinearGradient gold(0, box.top(), 0, box.bottom());
    // The jump from light to dark between 0.42 and 0.55 imitates a horizon mirrored in polished
    // metal. It is measured on the text's own box and so fits other lettering too.
    gold.setColorAt(0, QColor(0xFF, 0xF6, 0xD6));
    gold.setColorAt(0.42, QColor(0xF0, 0xC8, 0x70));
    gold.setColorAt(0.55, QColor(0xA8, 0x70, 0x30));
    gold.setColorAt(0.75, QColor(0xD8, 0xA4, 0x58));
    gold.setColorAt(1, QColor(0x8A, 0x5A, 0x24));
    p.setPen(Qt::NoPen);
    p.setBrush(gold);
    p.drawPath(title);
    p.setPen(QPen(QColor(0xFF, 0xF8, 0xE0, 110), 0.8));
    p.setBrush(Qt::NoBrush);
    p.save();
    // The thin gleam is kept to the upper 45 % of the letters, above that horizon, where light
    // would strike.
    p.setClipRect(QRectF(box.left(), box.top(), box.width(), box.height() * 0.45));
    p.drawPath(title.translated(0, 0.6));
    p.restore();
    // An ornament line under the name.
    const double y = box.bottom() + 12;
    QLinearGradient line(centre.x() - 150, 0, centre.x() + 150, 0);
    line.setColorAt(0, QColor(0xC8, 0x98, 0x50, 0));
    line.setColorAt(0.5, QColor(0xE8, 0xC0, 0x70, 230));
    line.setColorAt(1, QColor(0xC8, 0x98, 0x50, 0));
    p.fillRect(QRectF(centre.x() - 150, y, 300, 1.2), line);
    QPainterPath diamond;
    diamond.moveTo(centre.x(), y - 5);
    diamond.lineTo(centre.x() + 6, y + 0.6);
    diamond.lineTo(centre.x(), y + 6);
    diamond.lineTo(centre.x() - 6, y + 0.6);
    diamond.closeSubpath();
    p.setPen(QPen(QColor(0, 0, 0, 180), 1));
    p.setBrush(QBrush(BronzeGradient(QPointF(0, y - 5), QPointF(0, y + 6))));
    p.drawPath(diamond);
  }
  p.end();
  // Last step, so the grain covers painted and generated parts alike. It depends on the position
  // in the window, a reason why the bars' empty look is cut from this picture.
  Grain(bg, 99, 2);
  return bg;
}

// ---------------------------------------------------------------- icon

QImage Icon() {
  // One 256 × 256 picture. Unlike the background it gets no grain and ends with the painter's last
  // layer.
  QImage img = NewImage(256, 256);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shield;
  shield.moveTo(128, 10);
  shield.cubicTo(168, 34, 206, 36, 232, 30);
  shield.cubicTo(236, 130, 206, 200, 128, 246);
  shield.cubicTo(50, 200, 20, 130, 24, 30);
  shield.cubicTo(50, 36, 88, 34, 128, 10);
  shield.closeSubpath();
  p.drawImage(0, 0, Glow(img.size(), shield.translated(0, 4), QColor(0, 0, 0, 200), 4));
  p.setPen(QPen(QColor(0x10, 0x0A, 0x04), 3));
  p.setBrush(QBrush(BronzeGradient(QPointF(0, 10), QPointF(0, 246))));
  p.drawPath(shield);
  QTransform inset;
  // These calls take effect in reverse order: the point (128, 122) goes to the origin, the shape
  // shrinks to 86 %, and the origin goes to (128, 128). The tip at y = 10 lands at about 31.7,
  // which leaves a bronze border around the inner shield.
  inset.translate(128, 128);
  inset.scale(0.86, 0.86);
  inset.translate(-128, -122);
  const QPainterPath inner = inset.map(shield);
  p.setClipPath(inner);
  p.drawImage(0, 0, StoneTexture(img.size(), 41, QColor(0x16, 0x12, 0x0E), QColor(0x3A, 0x30, 0x26)));
  QRadialGradient warm(QPointF(128, 120), 120);
  warm.setColorAt(0, QColor(0xE0, 0x80, 0x30, 60));
  warm.setColorAt(1, QColor(0, 0, 0, 120));
  p.fillRect(img.rect(), warm);
  p.setClipping(false);
  p.setPen(QPen(QColor(0, 0, 0, 200), 2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(inner);
  const QPainterPath letter = CentredText("B", SerifFont(150, true), QPointF(128, 124));
  p.drawImage(0, 0, Glow(img.size(), letter, QColor(0xFF, 0xA8, 0x40, 150), 8, 4));
  p.setPen(QPen(QColor(0x1A, 0x0E, 0x04), 5));
  // The brush is still off, so this draws just the dark contour. The gold fill afterwards covers
  // its inner half.
  p.drawPath(letter);
  QLinearGradient gold(0, 50, 0, 200);
  gold.setColorAt(0, QColor(0xFF, 0xF6, 0xD6));
  gold.setColorAt(0.45, QColor(0xF0, 0xC8, 0x70));
  gold.setColorAt(0.6, QColor(0xA8, 0x70, 0x30));
  gold.setColorAt(1, QColor(0xD8, 0xA4, 0x58));
  p.setPen(Qt::NoPen);
  p.setBrush(gold);
  p.drawPath(letter);
  p.end();
  return img;
}

// ---------------------------------------------------------------- preview

// The window as a player sees it: every picture at its control's place, mid-update.
QImage Preview(const QString& dir) {
  // Reads the pictures back from the output directory, so it may run only after they have been
  // saved.
  auto load = [&](const char* name) { return QImage(dir + "/" + name).convertToFormat(QImage::Format_ARGB32_Premultiplied); };
  QImage canvas(kWidth + 40, kHeight + 40, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(QColor(0x5A, 0x6A, 0x7A));  // a desktop behind the window
  QPainter p(&canvas);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Leaves a margin of 20 pixels on each side, after which the control rectangles can be used as
  // they are.
  p.translate(20, 20);
  p.drawImage(0, 0, load("background.png"));
  auto bar = [&](const QRect& r, const char* bgName, const char* barName, const char* peakName, double fraction) {
    p.drawImage(r.topLeft(), load(bgName));
    // The picture is cut off at the fraction and not squeezed: source and target have the same
    // width, so the ticks keep their places. For 0.64 this is int(423.04) = 423 pixels.
    const int w = int(r.width() * fraction);
    p.drawImage(QRect(r.left(), r.top(), w, r.height()), load(barName), QRect(0, 0, w, r.height()));
    const QImage peak = load(peakName);
    const int pw = peak.width(), ph = peak.height();
    // Halving and doubling in whole numbers makes the size even, so the 15 × 18 spark is drawn 14
    // × 18. With w = 423 it covers 415 to 429 from the bar's left edge.
    p.drawImage(QRect(r.left() + w - pw / 2 - 1, r.top() + (r.height() - ph) / 2, 2 * (pw / 2), 2 * (ph / 2)), peak);
  };
  bar(kFileBar, "progress_background.png", "progress_bar.png", "progress_peak.png", 0.64);
  bar(kTotalBar, "total_background.png", "total_bar.png", "total_peak.png", 0.37);
  p.drawImage(kClose.topLeft(), load("close_picture.png"));
  p.drawImage(kMin.topLeft(), load("min_picture.png"));
  p.drawImage(kWebsite.topLeft(), load("website_picture.png"));
  p.drawImage(kForum.topLeft(), load("forum_over.png"));
  p.drawImage(kDiscord.topLeft(), load("discord_picture.png"));
  p.drawImage(kEng.topLeft(), load("eng_picture.png"));
  p.drawImage(kSecond.topLeft(), load("second_picture.png"));
  // Takes band 0 alone, a complete frame. The other bands hold differences, which load has already
  // lost by converting to premultiplied.
  p.drawImage(kStart.topLeft(), load("start_normal.png"), QRect(0, 0, 158, 36));
  p.drawImage(kFullCheck.topLeft(), load("fullcheck_normal.png"));
  auto label = [&](const QRect& r, const QString& text, int pixels, const QColor& colour, Qt::Alignment align) {
    QFont f(g_serif);
    f.setPixelSize(pixels);
    p.setFont(f);
    p.setPen(colour);
    p.drawText(r, align | Qt::AlignTop, text);
  };
  const QColor dim(0x88, 0x7E, 0x68), bright(0xCC, 0xC3, 0xA8);
  label(QRect(94, 451, 120, 17), "File Progress", 15, bright, Qt::AlignLeft);
  label(QRect(94, 483, 120, 17), "Total Progress", 15, bright, Qt::AlignLeft);
  label(QRect(94, 515, 542, 17), "Downloading data/maps/moorland.pak", 15, dim, Qt::AlignLeft);
  label(QRect(601, 487, 155, 12), "18.2 MB / 49.6 MB", 11, dim, Qt::AlignRight);
  label(QRect(631, 455, 125, 12), "2.4 MB/s", 11, dim, Qt::AlignRight);
  p.end();
  return canvas;
}


// Every button look enlarged, for review: one row per button, four times the size.
QImage Sheet(const QString& dir) {
  // The rows hold file names without the extension. A shorter row is padded with nullptr, which
  // ends the inner loop.
  const char* rows[][5] = {
      {"close_picture", "close_over", "close_down", "close_up", nullptr},
      {"min_picture", "min_over", "min_down", "min_up", nullptr},
      {"website_picture", "website_over", "website_down", "website_up", nullptr},
      {"forum_picture", "forum_over", "forum_down", "forum_up", nullptr},
      {"discord_picture", "discord_over", "discord_down", "discord_up", nullptr},
      {"account_up", "account_over", "account_down", nullptr, nullptr},
      {"eng_picture", "eng_over", "eng_down", "eng_up", "eng_dis"},
      {"second_picture", "second_over", "second_down", "second_up", "second_dis"},
      {"fullcheck_disabled", "fullcheck_normal", "fullcheck_hover", nullptr, nullptr},
      {"fullcheck_disabled_ar", "fullcheck_normal_ar", "fullcheck_hover_ar", nullptr, nullptr},
      {"start_disabled", "start_hover", "start_disabled_ar", "start_hover_ar", nullptr},
      {"progress_peak", "total_peak", nullptr, nullptr, nullptr},
  };
  const int zoom = 3;
  // 1060 pixels wide. The height is a generous guess that is cut to the used part at the end.
  QImage canvas(4 * 170 * zoom / 2 + 40, 1400, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(QColor(0x2A, 0x26, 0x22));
  QPainter p(&canvas);
  int y = 10;
  for (const auto& row : rows) {
    int x = 10, tallest = 0;
    for (const char* name : row) {
      if (!name) break;
      const QImage img(dir + "/" + name + ".png");
      // Narrow pictures are enlarged six times and those wider than 60 pixels twice, so a row of
      // wide buttons still fits the sheet.
      const int z = img.width() > 60 ? 2 : 4 * zoom / 2;
      p.drawImage(QRect(x, y, img.width() * z, img.height() * z), img);
      x += img.width() * z + 14;
      tallest = std::max(tallest, img.height() * z);
    }
    y += tallest + 12;
  }
  // Frames of the Start strips, decoded as the button does.
  for (const char* name : {"start_normal", "start_normal_ar"}) {
    const QImage strip = QImage(dir + "/" + name + ".png").convertToFormat(QImage::Format_ARGB32);
    // Band 0 is the starting frame; each further band is applied to it in place.
    QImage frame = strip.copy(0, 0, 158, 36);
    int x = 10;
    for (int k = 0; k < 48; ++k) {
      if (k > 0)
        for (int yy = 0; yy < 36; ++yy) {
          auto* out = reinterpret_cast<QRgb*>(frame.scanLine(yy));
          const auto* band = reinterpret_cast<const QRgb*>(strip.constScanLine(k * 36 + yy));
          // The mask leaves the frame's alpha alone, so frame 0's outline holds for the whole
          // animation.
          for (int xx = 0; xx < 158; ++xx) out[xx] ^= band[xx] & 0x00FFFFFFu;
        }
      // Every band has to be applied even though few frames are shown, since each holds only the
      // change from its predecessor. Frames 0, 12 and 24 fit the width, after which the loop ends.
      if (k % 12 == 0) {
        p.drawImage(QRect(x, y, 316, 72), frame);
        x += 330;
        if (x > canvas.width() - 316) break;
      }
    }
    y += 84;
  }
  p.end();
  // Cuts off the unused lower part. The limit matters if the rows should ever need more than the
  // canvas holds.
  return canvas.copy(0, 0, canvas.width(), std::min(y + 10, canvas.height()));
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be set before the application object is made, because its constructor chooses the
  // platform plugin. With this one the program runs without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QString previewPath, sheetPath;
  // Options come in pairs after the program name and OUTDIR, so a valid argc is even: 2, 4 or 6.
  // With 3, an option lacks its file name.
  bool usage = argc < 2 || argc % 2 != 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (QString(argv[i]) == "--preview") previewPath = QString::fromLocal8Bit(argv[i + 1]);
    else if (QString(argv[i]) == "--sheet") sheetPath = QString::fromLocal8Bit(argv[i + 1]);
    else usage = true;
  }
  if (usage) {
    std::fprintf(stderr, "usage: render_art OUTDIR [--preview FILE] [--sheet FILE]\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  auto addFont = [](const char* path) {
    const int id = QFontDatabase::addApplicationFont(path);
    // Ends the program with status 1, because Qt would otherwise draw the text in some other font
    // and the pictures would come out different without notice.
    if (id < 0) {
      std::fprintf(stderr, "render_art: cannot load the font %s\n", path);
      std::exit(1);
    }
    return QFontDatabase::applicationFontFamilies(id).value(0);
  };
  g_serif = addFont(kCaladeaRegular);
  // The family name is the same as for the regular face, so the result is not kept. The file must
  // be registered all the same, for SerifFont's bold captions to use the real bold face.
  addFont(kCaladeaBold);
  g_arabic = addFont(kAmiriBold);
  g_arabicSmall = addFont(kDejaVuBold);

  bool ok = true;
  // Save stands before && so that it runs even after an earlier failure. One failed picture makes
  // the exit status 1 but does not hold up the others.
  auto save = [&](const QImage& image, const QString& name) { ok = Save(image, dir + "/" + name) && ok; };

  const QImage background = Background();
  save(background, "background.png");
  save(Icon(), "icon.png");

  // Progress bars: the empty look is cut from the background so that the two agree.
  save(background.copy(kFileBar), "progress_background.png");
  save(background.copy(kTotalBar), "total_background.png");
  // The two bars differ in seed as well as in hue, so their streaks do not run in parallel.
  save(BarPicture(kFileBar.size(), QColor(0x5A, 0x2A, 0x06), QColor(0xC8, 0x7A, 0x1E), QColor(0xFF, 0xDC, 0x8A), 61), "progress_bar.png");
  save(BarPicture(kTotalBar.size(), QColor(0x0C, 0x3A, 0x34), QColor(0x2A, 0x8C, 0x72), QColor(0xB8, 0xF0, 0xD0), 62), "total_bar.png");
  save(PeakPicture(QColor(0xFF, 0xB0, 0x40), QColor(0xFF, 0xF4, 0xD0)), "progress_peak.png");
  save(PeakPicture(QColor(0x50, 0xE0, 0xB0), QColor(0xE8, 0xFF, 0xF4)), "total_peak.png");

  struct Link {
    // name is the start of the file names. size comes from the control's rectangle, and one of the
    // two glyph members stays empty, which Medallion tests. hasPicture tells whether a _picture
    // file is written too.
    const char* name;
    QSize size;
    GlyphFn glyph;
    PixelGlyphFn pixelGlyph;
    bool hasPicture;
  };
  const Link links[] = {
      {"website", kWebsite.size(), {}, GlyphGlobe, true},
      {"forum", kForum.size(), GlyphPeople, {}, true},
      {"discord", kDiscord.size(), GlyphChat, {}, true},
      {"account", kAccount.size(), GlyphPerson, {}, false},
  };
  for (const Link& l : links) {
    const QString n = l.name;
    // The _picture and _up files are drawn with the same arguments and are therefore identical;
    // both names are written.
    if (l.hasPicture) save(Medallion(l.size, Look::Normal, l.glyph, l.pixelGlyph), n + "_picture.png");
    save(Medallion(l.size, Look::Over, l.glyph, l.pixelGlyph), n + "_over.png");
    save(Medallion(l.size, Look::Down, l.glyph, l.pixelGlyph), n + "_down.png");
    save(Medallion(l.size, Look::Normal, l.glyph, l.pixelGlyph), n + "_up.png");
  }
  for (auto [name, glyph] : {std::pair<const char*, PlateGlyph>{"close", PlateGlyph::Close}, {"min", PlateGlyph::Minimise}}) {
    const QString n = name;
    save(Plate(Look::Normal, glyph), n + "_picture.png");
    save(Plate(Look::Over, glyph), n + "_over.png");
    save(Plate(Look::Down, glyph), n + "_down.png");
    save(Plate(Look::Normal, glyph), n + "_up.png");
  }
  for (auto [name, english] : {std::pair<const char*, bool>{"eng", true}, {"second", false}}) {
    const QString n = name;
    save(Flag(english, Look::Normal), n + "_picture.png");
    save(Flag(english, Look::Over), n + "_over.png");
    save(Flag(english, Look::Down), n + "_down.png");
    save(Flag(english, Look::Normal), n + "_up.png");
    save(Flag(english, Look::Disabled), n + "_dis.png");
  }

  struct Language {
    // The suffix is put between the look's name and the extension, so each language gets its own
    // set of Start and Full check files.
    const char* suffix;
    Caption start, check;
  };
  const Language languages[] = {
      {"", {"START", false}, {"Full Check", false}},
      {"_ar", {QString::fromUtf8("ابدأ"), true}, {QString::fromUtf8("فحص كامل"), true}},
  };
  for (const Language& lang : languages) {
    const QString s = lang.suffix;
    save(FullCheck(lang.check, Look::Disabled), "fullcheck_disabled" + s + ".png");
    save(FullCheck(lang.check, Look::Normal), "fullcheck_normal" + s + ".png");
    save(FullCheck(lang.check, Look::Over), "fullcheck_hover" + s + ".png");
    // A negative sweep switches the passing light off. The single pictures are still images, and
    // only the normal look is animated.
    save(StartFrame(lang.start, Look::Disabled, 0, -1), "start_disabled" + s + ".png");
    save(StartStrip(lang.start), "start_normal" + s + ".png");
    save(StartFrame(lang.start, Look::Over, 1, -1), "start_hover" + s + ".png");
  }

  // The pictures are on disk by now, which both functions need because they load them by name from
  // dir.
  if (!previewPath.isEmpty()) ok = Save(Preview(dir), previewPath) && ok;
  if (!sheetPath.isEmpty()) ok = Save(Sheet(dir), sheetPath) && ok;
  // 0 when every file was written and 1 when at least one failed; wrong arguments have already
  // returned 2.
  return ok ? 0 : 1;
}
