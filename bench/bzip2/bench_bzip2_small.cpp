// Small files as batches bring them (1 to 20 KB of text each, one bzip2 stream per file):
// our block decoder against libbzip2 decoding the same streams the way the serial sink
// does, one decompressor per stream through a 65,536-byte buffer; and our serial decoder
// against libbzip2, both fed as the serial sink feeds them.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Units/bzip2/SerialDecoder.h"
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

// The serial sink's loop: the streams arrive in pieces of 16,384 bytes (libcurl's
// writes), each taken in whole through a 65,536-byte buffer, a new stream where one ends.
template <typename Stream>
void AsTheSinkFeedsIt(benchmark::State& state) {
  const std::string& input = SmallStreams();
  constexpr size_t kPiece = 16384;
  std::vector<char> buffer(65536);
  Stream s;
  for (auto _ : state) {
    size_t total = 0;
    bool live = false;
    for (size_t at = 0; at < input.size(); at += kPiece) {
      s.next_in = input.data() + at;
      s.avail_in = static_cast<unsigned>(std::min(kPiece, input.size() - at));
      bool full = false;
      while (s.avail_in > 0 || full) {
        if (!live) {
          s.Start();
          live = true;
        }
        s.next_out = buffer.data();
        s.avail_out = static_cast<unsigned>(buffer.size());
        const int result = s.Decompress();
        total += buffer.size() - s.avail_out;
        full = s.avail_out == 0;
        if (result == BZ_STREAM_END) {
          live = false;
          full = false;
        } else if (result != BZ_OK) {
          state.SkipWithError("decoding failed");
          return;
        }
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(AsTheSinkFeedsIt<units::bzip2::SerialDecoder>)->Name("SerialDecoderIn16KPieces")->Unit(benchmark::kMillisecond);
BENCHMARK(AsTheSinkFeedsIt<bzip2_test::Libbzip2Stream>)->Name("Libbzip2In16KPieces")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
