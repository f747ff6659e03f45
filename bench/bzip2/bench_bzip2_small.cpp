// Small files as batches bring them (1 to 20 KB of text each, one bzip2 stream per file):
// our block decoder against libbzip2 decoding the same streams the way the serial sink
// does, one decompressor per stream through a 65,536-byte buffer. Small files keep the
// serial sink (libbzip2) unless ours is clearly faster here.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Units/bzip2/StreamDecoder.h"
#include "tests/bzip2/DecodeReference.h"
#include "tests/bzip2/Samples.h"

namespace {

const std::string& SmallStreams() {
  static const std::string streams = [] {
    std::string all;
    uint32_t state = 1;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int file = 0; file < 2000; ++file) {
      const size_t size = 1000 + next() % 19000;
      std::string text;
      while (text.size() < size) text += std::to_string(next() % 9973) + "\tgoblin_cave\t" + std::to_string(next() % 97) + '\n';
      text.resize(size);
      all += bzip2_test::Compress(text, 9);
    }
    return all;
  }();
  return streams;
}

void OwnDecoder(benchmark::State& state) {
  const std::string& input = SmallStreams();
  for (auto _ : state) {
    size_t total = 0;
    units::bzip2::StreamsOutcome outcome = units::bzip2::DecodeStreams(input, SIZE_MAX, [&](const char*, size_t n) {
      total += n;
      return true;
    });
    if (outcome.failure) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(OwnDecoder)->Unit(benchmark::kMillisecond);

void Libbzip2(benchmark::State& state) {
  const std::string& input = SmallStreams();
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    size_t total = 0;
    bz_stream s{};
    bool live = false;
    s.next_in = const_cast<char*>(input.data());
    s.avail_in = static_cast<unsigned>(input.size());
    while (s.avail_in > 0) {
      if (!live) {
        bzip2_test::StartStream(s);
        live = true;
      }
      s.next_out = buffer.data();
      s.avail_out = static_cast<unsigned>(buffer.size());
      const int result = BZ2_bzDecompress(&s);
      total += buffer.size() - s.avail_out;
      if (result == BZ_STREAM_END) {
        bzip2_test::EndStream(s);
        live = false;
      } else if (result != BZ_OK) {
        state.SkipWithError("decoding failed");
        break;
      }
    }
    if (live) BZ2_bzDecompressEnd(&s);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(Libbzip2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
