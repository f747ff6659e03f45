// Throughput of cutting (ContentChunker) and of cutting with hashing (ChunkDigester) on
// incompressible and on text-like input, 64 MiB fed in 1 MiB pieces as publish reads.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Units/chunks/ContentChunker.h"

namespace {

// A whole multiple of kPiece (64 pieces): the feeding loops pass kPiece bytes each time without
// clamping the last piece, so any other size would read past the end of the input.
constexpr size_t kInputSize = 64u << 20;
constexpr size_t kPiece = 1u << 20;

// Both inputs are built on the first call, whichever is asked for, and kept until exit. The
// benchmarks call this before their timed loop, so building is not measured, and the fixed seeds
// give the same bytes in every run.
const std::vector<uint8_t>& Input(bool text) {
  static const std::vector<uint8_t> random_bytes = [] {
    std::mt19937_64 random(1);
    std::vector<uint8_t> bytes(kInputSize);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  }();
  static const std::vector<uint8_t> text_bytes = [] {
    static const char* const kWords[] = {"[unit]\n", "name=", "Grunt ", "hitpoints=38\n", "{ATTACK blade}\n"};
    std::mt19937 random(2);
    std::vector<uint8_t> bytes;
    // The last word can overshoot by at most 14 bytes (the longest has 15), so the spare 32 avoid
    // a reallocation.
    bytes.reserve(kInputSize + 32);
    while (bytes.size() < kInputSize) {
      const std::string word = kWords[random() % std::size(kWords)];
      bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(kInputSize);
    return bytes;
  }();
  return text ? text_bytes : random_bytes;
}

void Cut(benchmark::State& state) {
  const std::vector<uint8_t>& input = Input(state.range(0) != 0);
  std::vector<uint64_t> cuts;
  for (auto _ : state) {
    units::chunks::ContentChunker chunker(units::chunks::kDefaultChunking);
    // Clearing keeps the capacity, so later passes reuse the memory, while the chunker starts
    // afresh each pass.
    cuts.clear();
    for (size_t at = 0; at < input.size(); at += kPiece) chunker.Feed({input.data() + at, kPiece}, cuts);
    chunker.Finish(cuts);
    benchmark::DoNotOptimize(cuts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void CutAndHash(benchmark::State& state) {
  const std::vector<uint8_t>& input = Input(state.range(0) != 0);
  std::vector<units::chunks::Chunk> chunks;
  for (auto _ : state) {
    units::chunks::ChunkDigester digester(units::chunks::kDefaultChunking);
    chunks.clear();
    for (size_t at = 0; at < input.size(); at += kPiece) digester.Feed({input.data() + at, kPiece}, chunks);
    digester.Finish(chunks);
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// Argument 0 runs on the random bytes, 1 on the text.
BENCHMARK(Cut)->ArgName("text")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CutAndHash)->ArgName("text")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
