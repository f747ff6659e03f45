// Decodes bzip2 streams held whole in memory, one after another, with BlockDecoder on the
// calling thread. The outcome is libbzip2's when fed the same bytes: the same decoded
// bytes (including what libbzip2 writes of a block before it finds the block's CRC
// wrong), the same stream ends, and the same failure after the same number of input
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace units::bzip2 {

struct StreamsOutcome {
  std::optional<int> failure;       // BZ_DATA_ERROR_MAGIC, BZ_DATA_ERROR or BZ_PARAM_ERROR
  uint64_t consumed = 0;            // input bytes taken in when it failed
  std::vector<uint64_t> streamEnds; // input offset just after each complete stream
  bool atStreamStart = true;        // the input ended between streams
};

// Decoded bytes in order; false stops decoding (the outcome then ends there, no failure).
using OutputSink = std::function<bool(const char* data, size_t size)>;

// After `maxStreams` complete streams any further byte fails with BZ_PARAM_ERROR.
StreamsOutcome DecodeStreams(std::string_view input, size_t maxStreams, const OutputSink& output);

}  // namespace units::bzip2
