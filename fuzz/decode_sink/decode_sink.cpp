// The decode sink fed arbitrary reply bytes in arbitrary block sizes: the first two
// input bytes seed the block sizes, the rest is the reply. The phase expects three
// files; whatever arrives, the sink must neither crash nor lose track of its counters.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Units/DecodeSink.h"
#include "fuzz/decode_sink/FuzzEngine.h"
#include "platform/Clock.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz_engine::Engine& engine = fuzz_engine::Get();
  fuzz_engine::InFolder in_folder(engine.folder);
  units::TDownloaderThread& run = *engine.run;

  // The digests of "hello\n", "" and "world\n"; the sizes only steer the display.
  std::vector<units::File> files = {
      units::File(false, false, u"a.txt", "b1946ac92492d2347c6235b4d2611184", 40, {}),
      units::File(false, false, u"empty.txt", "d41d8cd98f00b204e9800998ecf8427e", 0, {}),
      units::File(false, false, u"c.txt", "591785b794601e212b260e25925636fd", 40, {}),
      units::File(),
  };
  run.fileList = &files;
  run.currentFile = 0;
  run.totalBytes = static_cast<int64_t>(size);
  // Every input starts from the same state, so that a finding reproduces on its own.
  units::BeginDecodePhase(run);
  run.lastDecodeResult = 0;
  run.serverText.clear();
  for (const units::File& entry : files) {
    if (!entry.path.empty()) std::filesystem::remove(platform::Utf16ToUtf8(entry.path));
  }
  run.lastTick = platform::QueryPerformanceCounter();

  uint32_t state = static_cast<uint32_t>(data[0]) << 8 | data[1];
  std::string reply(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t accepted = 0;
  for (size_t at = 0; at < reply.size();) {
    state = state * 1103515245u + 12345u;
    size_t block = std::min<size_t>(1 + (state >> 16) % 4096, reply.size() - at);
    std::string piece = reply.substr(at, block);
    size_t taken = units::DecodeSink(piece.data(), 1, piece.size(), &run);
    fuzz_engine::Check(taken == 0 || taken == piece.size());
    if (taken == 0) break;
    accepted += taken;
    at += block;
  }

  fuzz_engine::Check(run.currentFile < files.size());
  fuzz_engine::Check(run.receivedBytes >= 0 && static_cast<size_t>(run.receivedBytes) <= reply.size());
  if (accepted == reply.size()) fuzz_engine::Check(static_cast<size_t>(run.receivedBytes) == reply.size());
  if (run.lastDecodeResult == -5) fuzz_engine::Check(!run.serverText.empty());

  units::AbandonPartialFile(run);
  run.fileList = nullptr;
  return 0;
}
