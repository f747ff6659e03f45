// The decode phase (a sink) fed arbitrary reply bytes in arbitrary block sizes: the first two
// input bytes seed the block sizes, the rest is the reply. The phase expects three
// files; whatever arrives, the sink must neither crash nor lose track of its counters.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Units/fetch/DecodePhase.h"
#include "fuzz/support/FuzzEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz_engine::Engine& engine = fuzz_engine::Get();
  units::TDownloaderThread& run = *engine.run;

  // The digests of "hello\n", "" and "world\n"; the sizes only steer the display. The
  // last one also bounds what its stream may decode to.
  std::vector<units::File> files = {
      *units::File::FromList(false, false, "a.txt", "b1946ac92492d2347c6235b4d2611184", 40, {}),
      *units::File::FromList(false, false, "empty.txt", "d41d8cd98f00b204e9800998ecf8427e", 0, {}),
      *units::File::FromList(false, false, "c.txt", "591785b794601e212b260e25925636fd", 40, {}),
      units::File(),
  };
  files[2].usize = 6;
  // Every input starts from the same state, so that a finding reproduces on its own.
  for (const char* name : {"a.txt", "empty.txt", "c.txt"}) std::filesystem::remove(engine.folder / name);
  units::DecodePhase phase(files, run.Settings().installDir, run.Display(), static_cast<int64_t>(size));
  phase.BeginReply();

  uint32_t state = static_cast<uint32_t>(data[0]) << 8 | data[1];
  std::string reply(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t accepted = 0;
  for (size_t at = 0; at < reply.size();) {
    state = state * 1103515245u + 12345u;
    size_t block = std::min<size_t>(1 + (state >> 16) % 4096, reply.size() - at);
    std::string piece = reply.substr(at, block);
    size_t taken = phase.Write(piece.data(), piece.size());
    fuzz_engine::Check(taken == 0 || taken == piece.size());
    if (taken == 0) break;
    accepted += taken;
    at += block;
  }

  fuzz_engine::Check(phase.Cursor() < files.size());
  fuzz_engine::Check(phase.Received() >= 0 && static_cast<size_t>(phase.Received()) <= reply.size());
  if (accepted == reply.size()) fuzz_engine::Check(static_cast<size_t>(phase.Received()) == reply.size());
  if (phase.ReplyWasNotBzip2()) fuzz_engine::Check(!phase.ServerText().empty());
  phase.Abort();
  // Nothing but complete, checked files is ever in place; no temporary file stays.
  for (const auto& item : std::filesystem::directory_iterator(engine.folder)) {
    const std::string name = item.path().filename().string();
    fuzz_engine::Check(name == "a.txt" || name == "empty.txt" || name == "c.txt");
  }
  return 0;
}
