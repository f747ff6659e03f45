// Every MD5 lane kernel this processor runs against OpenSSL's MD5 on arbitrary streams:
// each lane must end with the digest of its own bytes, however the blocks are split
// over calls.
//
// Input: byte 0 sets how many blocks each call takes (1 to 8); the rest is the base of
// every lane's stream. Lane i hashes the base with each byte XORed with i, its whole
// blocks through the kernel and, as its tail, the next (i mod 65) bytes where the base
// has them, through the scalar digest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/digest/Md5.h"
#include "platform/digest/Md5Lanes.h"
#include "platform/digest/MultiFileMd5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t perCall = data[0] % 8 + 1;
  const std::string base(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t blocks = base.size() / 64;
  for (const platform::Md5LaneKernel& kernel : platform::Md5LaneKernels()) {
    std::vector<std::string> streams;
    for (size_t lane = 0; lane < kernel.lanes; ++lane) {
      std::string stream = base;
      for (char& c : stream) c = static_cast<char>(c ^ static_cast<char>(lane));
      streams.push_back(std::move(stream));
    }
    alignas(64) uint32_t words[4 * platform::MultiFileMd5::kMaxLanes];
    for (size_t w = 0; w < 4; ++w) {
      for (size_t lane = 0; lane < kernel.lanes; ++lane) words[w * kernel.lanes + lane] = platform::kMd5InitialWords[w];
    }
    for (size_t done = 0; done < blocks;) {
      const size_t count = std::min(perCall, blocks - done);
      const uint8_t* at[platform::MultiFileMd5::kMaxLanes];
      for (size_t lane = 0; lane < kernel.lanes; ++lane) {
        at[lane] = reinterpret_cast<const uint8_t*>(streams[lane].data()) + done * 64;
      }
      kernel.compress(words, at, count);
      done += count;
    }
    for (size_t lane = 0; lane < kernel.lanes; ++lane) {
      const size_t tail = std::min(lane % 65, base.size() - blocks * 64);
      uint32_t own[4];
      for (size_t w = 0; w < 4; ++w) own[w] = words[w * kernel.lanes + lane];
      std::optional<platform::Md5> lanes = platform::Md5::Restore(platform::LaneState(own, blocks * 64));
      if (!lanes) abort();
      lanes->Update(streams[lane].data() + blocks * 64, tail);
      platform::Md5 whole;
      whole.Update(streams[lane].data(), blocks * 64 + tail);
      if (lanes->Final() != whole.Final()) {
        fprintf(stderr, "kernel %.*s, lane %zu: digest differs from OpenSSL's\n", static_cast<int>(kernel.name.size()),
                kernel.name.data(), lane);
        abort();
      }
    }
  }
  return 0;
}
