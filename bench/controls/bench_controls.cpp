// The window animates the Start button every 30 ms and repaints both progress bars on
// every progress report; these measure one tick and one bar repaint against that
// budget, plus the one-time costs of decoding a strip and loading a pack.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "controls/ALProgressBar.h"
#include "controls/FrameStrip.h"
#include "controls/ImgBtn.h"
#include "controls/PngPack.h"
#include "platform/Desktop.h"
#include "platform/format/ImagePack.h"

namespace {

using controls::TPngImage;

// A strip of `frames` frames where each frame changes a band of the previous one.
TPngImage Strip(int w, int h, int frames) {
  TPngImage strip = TPngImage::CreateBlank(controls::COLOR_RGBALPHA, w, h * frames);
  for (int y = 0; y < strip.Height(); ++y) {
    uint8_t* row = strip.Scanline(y);
    const int band = y / h;
    for (int x = 0; x < w; ++x) {
      uint8_t* px = row + x * 4;
      const bool changed = band == 0 || (x / 8) % frames == band % (w / 8);
      px[0] = changed ? static_cast<uint8_t>(x + band) : 0;
      px[1] = changed ? static_cast<uint8_t>(y) : 0;
      px[2] = changed ? static_cast<uint8_t>(x ^ y) : 0;
      px[3] = static_cast<uint8_t>(200 + (x % 50));
    }
  }
  return strip;
}

TPngImage Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  TPngImage png = TPngImage::CreateBlank(controls::COLOR_RGBALPHA, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = png.Scanline(y) + x * 4;
      px[0] = r, px[1] = g, px[2] = b, px[3] = a;
    }
  }
  return png;
}

void StartButton(controls::TImgBtn& btn) {
  btn.resize(158, 36);
  btn.SetFramesCount(48);
  btn.SetInterval(30);
  controls::TPicture picture;
  const TPngImage strip = Strip(158, 36, 48);
  picture.Assign(&strip);
  btn.SetUpPict(&picture);
  btn.SetOverPict(&picture);
  btn.SetDownPict(&picture);
  btn.SetDisPict(&picture);
  btn.SetEnabled(true);
  btn.OnTimer();  // the first tick builds the frame lists
}

void BM_StartButtonTick(benchmark::State& state) {
  controls::TImgBtn btn;
  StartButton(btn);
  for (auto _ : state) btn.OnTimer();
}
BENCHMARK(BM_StartButtonTick);

// A tick followed by the repaint it asks for, on a shown window.
void BM_StartButtonTickAndRepaint(benchmark::State& state) {
  QWidget window;
  window.resize(200, 60);
  auto* btn = new controls::TImgBtn(&window);
  StartButton(*btn);
  window.show();
  QCoreApplication::processEvents();  // let the window become exposed
  for (auto _ : state) {
    btn->OnTimer();
    btn->repaint();
  }
}
BENCHMARK(BM_StartButtonTickAndRepaint);

void DressBar(controls::TALProgressBar& bar) {
  bar.SetBackground(Solid(661, 18, 20, 20, 60, 255));
  bar.SetBar(Solid(661, 18, 200, 120, 0, 255));
  bar.SetPeak(Solid(15, 18, 255, 255, 255, 128));
  bar.SetPeakX(-1);
  bar.SetMax(661);
}

void BM_ProgressBarPaint(benchmark::State& state) {
  controls::TALProgressBar bar;
  DressBar(bar);
  bar.SetPosition(330);
  for (auto _ : state) bar.Paint();
}
BENCHMARK(BM_ProgressBarPaint);

// What a progress report costs: a new position, its Paint, and the screen update.
void BM_ProgressBarSetPositionAndRepaint(benchmark::State& state) {
  QWidget window;
  window.resize(700, 40);
  auto* bar = new controls::TALProgressBar(&window);
  DressBar(*bar);
  window.show();
  QCoreApplication::processEvents();
  int64_t position = 0;
  for (auto _ : state) {
    bar->SetPosition(position++ % 661);
    bar->repaint();
  }
}
BENCHMARK(BM_ProgressBarSetPositionAndRepaint);

void BM_DecodeStartButtonStrip(benchmark::State& state) {
  const TPngImage strip = Strip(158, 36, 48);
  for (auto _ : state) benchmark::DoNotOptimize(controls::DecodeFrameStrip(strip, 158, 36, 48));
}
BENCHMARK(BM_DecodeStartButtonStrip)->Unit(benchmark::kMicrosecond);

// Descrambling and hashing a pack of about a megabyte, the size of the launcher's.
void BM_LoadOneMegabytePack(benchmark::State& state) {
  std::vector<platform::imagepack::PackImage> images;
  for (int id = 0; id < 8; ++id) {
    images.push_back({id, 0, std::vector<uint8_t>(128 * 1024, static_cast<uint8_t>(id))});
  }
  const std::vector<uint8_t> resource = platform::imagepack::SealPack(*platform::imagepack::BuildPackPayload(images));
  controls::TPngPack pack;
  for (auto _ : state) {
    if (!pack.LoadBytes(resource).ok()) state.SkipWithError("the pack did not load");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(resource.size()));
}
BENCHMARK(BM_LoadOneMegabytePack)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  platform::SilentDesktop desktop;
  platform::InstallDesktop(&desktop);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
