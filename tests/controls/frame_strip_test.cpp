/*
 * Checks how a button turns a tall PNG strip into animation frames and plays them on timer ticks.
 * MakeAnimation builds the expected frames together with their strip; tests hand the strip to a
 * button through a TPicture and compare what it decodes or shows with those frames. Strips of the
 * wrong size are reported in message boxes, which a recorder shared by the tests collects, so the
 * fixture empties it before each test. Most tests call OnTimer themselves to make ticks exact; one
 * lets the real timer run.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "Support.h"
#include "controls/FrameStrip.h"
#include "controls/ImgBtn.h"

namespace {

using controls::TBitmap;
using controls::TImgBtn;
using controls::TPicture;
using controls::TPngImage;
using controls_test::PixelOf;
using controls_test::Rgba;
using controls_test::Solid;

// Frames of an animation and the strip that encodes them: band 0 is frame 0, band k the
// XOR of frames k and k − 1, with alpha noise in bands 1.. that decoding must ignore.
struct Animation {
  std::vector<TPngImage> frames;
  TPngImage strip;
};

// Builds the frames first, then the strip from neighbouring frames. The patches below leave alpha
// alone, so all frames share the alpha of frame 0, and a decoder that took alpha from a later band
// would produce wrong pixels.
Animation MakeAnimation(int w, int h, int count, bool alpha) {
  const int type = alpha ? controls::COLOR_RGBALPHA : controls::COLOR_RGB;
  Animation a;
  TPngImage first = TPngImage::CreateBlank(type, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = first.Scanline(y) + x * first.BytesPerPixel();
      px[0] = static_cast<uint8_t>(x * 7 + y), px[1] = static_cast<uint8_t>(y * 13), px[2] = static_cast<uint8_t>(x ^ y);
      // Fully clear pixels keep their colour bytes, so the comparison also catches a decoder that
      // drops colour under zero alpha.
      if (alpha) px[3] = static_cast<uint8_t>((x + y) % 3 == 0 ? 0 : 100 + x);
    }
  }
  a.frames.push_back(first);
  for (int k = 1; k < count; ++k) {
    TPngImage next = a.frames.back();
    // Every third frame repeats the previous one; the others change a small patch only.
    if (k % 3 != 0) {
      // The patch starts at row k % h and column k * 3 % w and is clipped at the edges. In a 4 × 2
      // picture, frame 1 changes just the pixel at column 3, row 1. The XOR on blue guarantees
      // that a patched pixel differs from the previous frame.
      for (int y = k % h; y < std::min(h, k % h + 6); ++y) {
        for (int x = (k * 3) % w; x < std::min(w, (k * 3) % w + 8); ++x) {
          uint8_t* px = next.Scanline(y) + x * next.BytesPerPixel();
          px[0] = static_cast<uint8_t>(k * 5), px[1] = static_cast<uint8_t>(255 - k), px[2] ^= 0x5a;
        }
      }
    }
    a.frames.push_back(next);
  }
  a.strip = TPngImage::CreateBlank(type, w, h * count);
  const int bpp = a.strip.BytesPerPixel();
  for (int k = 0; k < count; ++k) {
    for (int y = 0; y < h; ++y) {
      uint8_t* out = a.strip.Scanline(k * h + y);
      const uint8_t* cur = a.frames[k].Scanline(y);
      const uint8_t* prev = k ? a.frames[k - 1].Scanline(y) : nullptr;
      for (int i = 0; i < w * bpp; ++i) {
        const bool alphaByte = alpha && i % 4 == 3;
        // An unchanged colour byte becomes 0 in the band, and XOR with the previous frame restores
        // a changed one: 12 after 10 is stored as 6, and 10 ^ 6 is 12.
        out[i] = !prev ? cur[i] : alphaByte ? static_cast<uint8_t>(i * 31 + k) : static_cast<uint8_t>(cur[i] ^ prev[i]);
      }
    }
  }
  // Through the PNG codec, as the launcher gets it.
  TPngImage decoded;
  decoded.LoadFromStream(a.strip.SaveToBytes());
  a.strip = decoded;
  return a;
}

// Compares raw bytes, so colours under clear pixels count too. The size and alpha checks come
// first because they make the row lengths equal for memcmp.
bool SamePixels(const TPngImage& a, const TPngImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.HasAlpha() != b.HasAlpha()) return false;
  for (int y = 0; y < a.Height(); ++y) {
    if (std::memcmp(a.Scanline(y), b.Scanline(y), static_cast<size_t>(a.Width() * a.BytesPerPixel())) != 0) return false;
  }
  return true;
}

class FrameStrip : public testing::Test {
 protected:
  void SetUp() override { controls_test::Recorder().boxes.clear(); }
  const std::vector<controls_test::ShownBox>& Boxes() { return controls_test::Recorder().boxes; }
};

TEST_F(FrameStrip, StartButtonStripGives48Frames) {
  for (bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "RGBA" : "RGB");
    const Animation a = MakeAnimation(158, 36, 48, alpha);
    ASSERT_EQ(a.strip.Height(), 1728);
    TImgBtn btn;
    btn.resize(158, 36);
    btn.SetFramesCount(48);
    TPicture picture;
    picture.Assign(&a.strip);
    btn.SetUpPict(&picture);
    EXPECT_TRUE(Boxes().empty());
    // ASSERT rather than EXPECT: with fewer frames the loop below would index past the end.
    ASSERT_EQ(btn.UpFrames().size(), 48u);
    for (int k = 0; k < 48; ++k) {
      const TPngImage* frame = btn.UpFrames()[k]->Png();
      ASSERT_NE(frame, nullptr);
      EXPECT_TRUE(SamePixels(*frame, a.frames[k])) << "frame " << k;
    }
    // Frame 3 repeats frame 2: block 3 is all zero colour.
    EXPECT_TRUE(SamePixels(*btn.UpFrames()[3]->Png(), *btn.UpFrames()[2]->Png()));
  }
}

TEST_F(FrameStrip, WrongSizedStripIsReportedAndLeavesSinglePicture) {
  TImgBtn btn;
  btn.setObjectName("StartBtn");
  btn.resize(158, 36);
  btn.SetFramesCount(48);
  TPicture picture;
  const TPngImage wrong = Solid(158, 100, Qt::red);
  picture.Assign(&wrong);
  btn.SetUpPict(&picture);
  // Once from the look's own change notification, once from the setter's own build.
  ASSERT_EQ(Boxes().size(), 2u);
  for (const auto& box : Boxes()) {
    // The text names the control by its object name. The caption gives the picture's size, then
    // the size wanted: 36 rows times 48 frames is 1728.
    EXPECT_EQ(box.text, "Wymiarowości się nie zgadzają w \"StartBtn\".");
    EXPECT_EQ(box.caption, "158x100; 158x1728");
  }
  EXPECT_TRUE(btn.UpFrames().empty());
  // The first tick builds every look again, and reports again.
  btn.SetEnabled(true);
  btn.OnTimer();
  EXPECT_EQ(Boxes().size(), 3u);
  EXPECT_EQ(btn.Picture()->Height(), 100);
  // Assigning straight into the look reports it once.
  btn.UpPict()->Assign(&wrong);
  EXPECT_EQ(Boxes().size(), 4u);
}

// No case may raise a box, even with 40 frames set. The bitmap is 20 × 400, exactly 40 frames of
// 10 rows, but is no PNG; the blue PNG has the control's own size and counts as a plain picture.
TEST_F(FrameStrip, PicturesThatAreNotStripsGiveNoFrames) {
  TBitmap bitmap;
  bitmap.SetSize(20, 400);
  const TPngImage exact = Solid(20, 10, Qt::blue);
  struct Case {
    const char* name;
    const controls::TGraphic* graphic;
  };
  for (const Case& c : {Case{"control's size", &exact}, Case{"not a PNG", &bitmap}, Case{"none", nullptr}}) {
    for (uint32_t count : {1u, 40u}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(count));
      TImgBtn btn;
      btn.resize(20, 10);
      btn.SetFramesCount(count);
      TPicture picture;
      picture.Assign(c.graphic);
      btn.SetOverPict(&picture);
      btn.OnTimer();
      EXPECT_TRUE(btn.OverFrames().empty());
      EXPECT_TRUE(Boxes().empty());
    }
  }
}

TEST_F(FrameStrip, DecodingNeedsTheExactStripSize) {
  const TPngImage strip = Solid(4, 12, Qt::red);
  // Four frames of 3 rows fill the 12 rows. The next calls each change one argument: three frames
  // need 9 rows, a frame height of 4 needs 16, and a width of 3 does not match 4.
  EXPECT_EQ(controls::DecodeFrameStrip(strip, 4, 3, 4).size(), 4u);
  EXPECT_TRUE(controls::DecodeFrameStrip(strip, 4, 3, 3).empty());
  EXPECT_TRUE(controls::DecodeFrameStrip(strip, 4, 4, 4).empty());
  EXPECT_TRUE(controls::DecodeFrameStrip(strip, 3, 3, 4).empty());
  // A count whose product with the height wraps 32 bits must not pass for a match.
  EXPECT_FALSE(controls::IsFrameStrip(strip, 4, 3, 0x55555559u));  // 3 · n ≡ 12 mod 2³²
}

// A 4 × 2 button with three-frame strips for its normal and hover looks.
class AnimatedBtn : public FrameStrip {
 protected:
  // Size and frame count are set before the pictures, because the setters build frames from them
  // at once. The up strip has alpha and the over strip has none, which lets SamePixels tell the
  // two looks apart although their colours are the same.
  void SetUp() override {
    FrameStrip::SetUp();
    up = MakeAnimation(4, 2, 3, true);
    over = MakeAnimation(4, 2, 3, false);
    btn.resize(4, 2);
    btn.SetFramesCount(3);
    TPicture picture;
    picture.Assign(&up.strip);
    btn.SetUpPict(&picture);
    picture.Assign(&over.strip);
    btn.SetOverPict(&picture);
    btn.SetEnabled(true);
  }

  // Which frame of the animation is shown, or −1.
  int ShownFrame(const Animation& a) const {
    const TPngImage* png = btn.Picture()->Png();
    for (size_t k = 0; png && k < a.frames.size(); ++k) {
      if (SamePixels(*png, a.frames[k])) return static_cast<int>(k);
    }
    return -1;
  }

  Animation up, over;
  TImgBtn btn;
};

TEST_F(AnimatedBtn, TicksPlayTheLoopAndLooksShareThePhase) {
  EXPECT_EQ(btn.Picture()->Height(), 6);  // SetEnabled shows the look's own picture
  std::vector<int> shown;
  for (int i = 0; i < 4; ++i) {
    btn.OnTimer();
    shown.push_back(ShownFrame(up));
  }
  // A tick shows the frame at the current index and then advances it, so four ticks leave the
  // index at 1. Entering switches the look without advancing, which is why the next tick shows
  // frame 1 again.
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 0}));
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(&btn, &enter);
  EXPECT_EQ(ShownFrame(over), 1);  // the index the next tick would show
  btn.OnTimer();
  EXPECT_EQ(ShownFrame(over), 1);
  btn.OnTimer();
  EXPECT_EQ(ShownFrame(over), 2);
}

TEST_F(AnimatedBtn, ZeroFramesCountKeepsTheFrames) {
  btn.OnTimer();
  btn.OnTimer();
  btn.SetFramesCount(0);
  // Zero is stored as one, and the index returns to 0. The three decoded frames stay, but with a
  // count of one each tick wraps back to frame 0.
  EXPECT_EQ(btn.FramesCount(), 1u);
  EXPECT_EQ(btn.FrameIndex(), 0u);
  EXPECT_EQ(btn.UpFrames().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    btn.OnTimer();
    EXPECT_EQ(ShownFrame(up), 0);
  }
}

TEST_F(AnimatedBtn, NewFramesCountRebuildsAtTheNextTick) {
  btn.SetFramesCount(2);
  EXPECT_EQ(btn.UpFrames().size(), 3u);
  btn.OnTimer();
  // 4 × 6 strips are not two frames of 4 × 2: both animated looks report it.
  EXPECT_TRUE(btn.UpFrames().empty());
  EXPECT_TRUE(btn.OverFrames().empty());
  EXPECT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(btn.Picture()->Height(), 6);
  // The look still holds its strip, so restoring the count is enough: the next tick decodes it
  // again and shows frame 0 at once.
  btn.SetFramesCount(3);
  btn.OnTimer();
  EXPECT_EQ(btn.UpFrames().size(), 3u);
  EXPECT_EQ(ShownFrame(up), 0);
}

TEST_F(AnimatedBtn, AutoSizeTakesTheWholeStripThenBuildsNoFrames) {
  btn.OnTimer();
  btn.SetAutoSize(true);
  EXPECT_EQ(btn.height(), 2);
  // The tick left a frame of height 2 on show, so auto-size changed nothing until now. The strip
  // makes the control 4 × 6, and the same strip then counts as a picture of the control's own
  // size: no frames and no report.
  btn.Picture()->Assign(&up.strip);
  EXPECT_EQ(btn.height(), 6);
  TPicture picture;
  picture.Assign(&up.strip);
  btn.SetUpPict(&picture);
  EXPECT_TRUE(btn.UpFrames().empty());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(AnimatedBtn, TheTimerDrivesTheAnimation) {
  btn.SetInterval(5);
  EXPECT_EQ(btn.Interval(), 5u);
  // qWaitFor runs the event loop, so the button's timer can fire. Index 2 is reached after two
  // ticks.
  EXPECT_TRUE(QTest::qWaitFor([&] { return btn.FrameIndex() == 2; }, 10000));
  EXPECT_GE(ShownFrame(up), 0);
}

}  // namespace
