// Bytes hashed per second on one core: each lane kernel with every lane busy on its own
// 64 KiB part (the checkers' read size), and the same kernel's speed for one of its
// lanes, against OpenSSL's MD5 over one stream. A lane is slower than OpenSSL alone; a
// full pass is several times faster.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/digest/Md5.h"
#include "platform/digest/Md5Lanes.h"
#include "platform/digest/MultiFileMd5.h"

namespace {

constexpr size_t kPart = 64 * 1024;

void KernelPass(benchmark::State& state, const platform::Md5LaneKernel& kernel) {
  std::vector<uint8_t> data(kPart * kernel.lanes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  const uint8_t* lanes[platform::MultiFileMd5::kMaxLanes];
  for (size_t lane = 0; lane < kernel.lanes; ++lane) lanes[lane] = data.data() + lane * kPart;
  alignas(64) uint32_t words[4 * platform::MultiFileMd5::kMaxLanes] = {};
  for (auto _ : state) {
    kernel.compress(words, lanes, kPart / 64);
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["lane_MB_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kPart) / 1e6,
                                                       benchmark::Counter::kIsRate);
}

void OpenSslMd5(benchmark::State& state) {
  std::vector<uint8_t> data(kPart, 0x5a);
  platform::Md5 md5;
  for (auto _ : state) {
    md5.Update(data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPart));
}
BENCHMARK(OpenSslMd5);

const bool kRegistered = [] {
  for (const platform::Md5LaneKernel& kernel : platform::Md5LaneKernels()) {
    benchmark::RegisterBenchmark(("Md5LanePass/" + std::string(kernel.name)).c_str(),
                                 [&kernel](benchmark::State& state) { KernelPass(state, kernel); });
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
