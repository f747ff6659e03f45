// Serial libbzip2 decoding as the decode sink does it, and the parallel decoder fed the
// same arrivals, reduced to what a caller can observe: the decoded bytes, where each
// stream ended, and where and how decoding failed. Shared by the tests and the fuzz
// target.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Units/bzip2/ArrivalLog.h"
#include "Units/bzip2/Decompressor.h"
#include "Units/bzip2/ParallelDecoder.h"
#include "Units/bzip2/StreamDecoder.h"

namespace bzip2_test {

struct Outcome {
  std::string output;
  // Serial only: the output plus what the failing call produced but the loop did not
  // write (a block that fails its CRC, or complete blocks decoded in the same call).
  std::string produced;
  std::vector<uint64_t> streamEnds;  // input offset just after each stream
  std::optional<int> failureCode;
  uint64_t failureConsumed = 0;      // input bytes taken in when it failed
  // As the decode sink shows a failure: the bytes it counts as used, the piece it fails
  // in, and that piece from where the failing call began (a reply's text).
  uint64_t received = 0;
  std::string failingPiece;
  std::string failingCallText;
  bool atStreamStart = true;         // the input ended between streams
};

// Arrival sizes that cover `size` bytes, from a seed (0: one arrival).
inline std::vector<size_t> Arrivals(size_t size, uint32_t seed, size_t largest = 70000) {
  std::vector<size_t> sizes;
  if (seed == 0) {
    if (size) sizes.push_back(size);
    return sizes;
  }
  uint32_t state = seed;
  for (size_t at = 0; at < size;) {
    state = state * 1103515245u + 12345u;
    size_t piece = std::min<size_t>(1 + (state >> 8) % largest, size - at);
    sizes.push_back(piece);
    at += piece;
  }
  return sizes;
}

// Begins a libbzip2 stream at the input where the previous one left off.
inline void StartStream(bz_stream& s) {
  char* next = s.next_in;
  unsigned avail = s.avail_in;
  s = bz_stream{};
  s.next_in = next;
  s.avail_in = avail;
  BZ2_bzDecompressInit(&s, 0, 0);
}

// Ends a libbzip2 stream and keeps the place in the input for the next one.
inline void EndStream(bz_stream& s) {
  char* next = s.next_in;
  unsigned avail = s.avail_in;
  BZ2_bzDecompressEnd(&s);
  s.next_in = next;
  s.avail_in = avail;
}

// libbzip2 behind the interface of our serial decoder (a BZ2_bzDecompress loop on it).
class Libbzip2Stream {
 public:
  const char* next_in = nullptr;
  unsigned avail_in = 0;
  char* next_out = nullptr;
  unsigned avail_out = 0;

  void Start() { decompressor_.Init(); }
  int Decompress() {
    bz_stream& s = decompressor_.strm;
    s.next_in = const_cast<char*>(next_in);
    s.avail_in = avail_in;
    s.next_out = next_out;
    s.avail_out = avail_out;
    const int result = BZ2_bzDecompress(&s);
    next_in = s.next_in;
    avail_in = s.avail_in;
    next_out = s.next_out;
    avail_out = s.avail_out;
    return result;
  }
  uint64_t totalIn() const {
    return uint64_t{decompressor_.strm.total_in_hi32} << 32 | decompressor_.strm.total_in_lo32;
  }

 private:
  units::bzip2::Decompressor decompressor_;
};

// A serial decoder (libbzip2 or ours) fed arrival by arrival, each taken in whole through
// a 65,536-byte buffer, as the decode sink feeds it; a new stream starts where one ends.
// After `maxStreams` streams any further byte fails with BZ_PARAM_ERROR.
template <typename Stream>
Outcome SerialDecodeWith(std::string_view input, const std::vector<size_t>& arrivals, size_t maxStreams) {
  Outcome out;
  Stream s;
  bool live = false;
  std::vector<char> buffer(65536);
  uint64_t offset = 0;
  for (size_t size : arrivals) {
    s.next_in = input.data() + offset;
    s.avail_in = static_cast<unsigned>(size);
    uint64_t end = offset + size;
    auto fail = [&](int code, uint64_t consumed, unsigned call_start_avail) {
      out.failureCode = code;
      out.failureConsumed = consumed;
      out.failingPiece = std::string(input.substr(offset, size));
      uint64_t call_start = end - call_start_avail;
      out.received = code == BZ_DATA_ERROR_MAGIC ? call_start : offset;
      out.failingCallText = std::string(input.substr(call_start, end - call_start));
      out.atStreamStart = false;
    };
    bool full = false;
    while (s.avail_in > 0 || full) {
      if (!live) {
        if (out.streamEnds.size() >= maxStreams) {
          fail(BZ_PARAM_ERROR, end - s.avail_in + 1, s.avail_in);
          return out;
        }
        s.Start();
        live = true;
      }
      unsigned before = s.avail_in;
      s.next_out = buffer.data();
      s.avail_out = static_cast<unsigned>(buffer.size());
      int result = s.Decompress();
      size_t produced = buffer.size() - s.avail_out;
      full = s.avail_out == 0;
      if (result == BZ_OK) {
        out.output.append(buffer.data(), produced);
        if (produced == 0 && s.avail_in == before) break;
      } else if (result == BZ_STREAM_END) {
        full = false;
        out.output.append(buffer.data(), produced);
        out.streamEnds.push_back(end - s.avail_in);
        live = false;
      } else {
        fail(result, end - s.avail_in, before);
        out.produced = out.output + std::string(buffer.data(), produced);
        return out;
      }
    }
    offset = end;
  }
  out.atStreamStart = !live || s.totalIn() == 0;
  return out;
}

inline Outcome SerialDecode(std::string_view input, const std::vector<size_t>& arrivals, size_t maxStreams) {
  return SerialDecodeWith<Libbzip2Stream>(input, arrivals, maxStreams);
}

// libbzip2's outcome for the input arriving in other pieces, from its outcome for the
// whole input at once: libbzip2 takes its input in byte by byte, so the arrivals only
// decide in which piece a failure falls, and so what the decode sink shows of it.
inline Outcome InPieces(const Outcome& whole, std::string_view input, const std::vector<size_t>& arrivals) {
  Outcome out = whole;
  if (!whole.failureCode) return out;
  if (out.produced.empty()) out.produced = whole.output;
  const uint64_t failingByte = whole.failureConsumed - 1;
  uint64_t streamStart = 0;
  for (uint64_t end : whole.streamEnds) {
    if (end <= failingByte) streamStart = end;
  }
  uint64_t offset = 0;
  for (size_t size : arrivals) {
    if (failingByte < offset + size) {
      const uint64_t callStart = std::max(offset, streamStart);
      out.failingPiece = std::string(input.substr(offset, size));
      out.received = *whole.failureCode == BZ_DATA_ERROR_MAGIC ? callStart : offset;
      out.failingCallText = std::string(input.substr(callStart, offset + size - callStart));
      break;
    }
    offset += size;
  }
  return out;
}

// Arrivals of `chunk` bytes each (0: the whole input at once).
inline std::vector<size_t> Chunks(size_t size, size_t chunk) {
  if (chunk == 0) return size ? std::vector<size_t>{size} : std::vector<size_t>{};
  std::vector<size_t> sizes(size / chunk, chunk);
  if (size % chunk) sizes.push_back(size % chunk);
  return sizes;
}

class CollectingConsumer : public units::bzip2::DecodeConsumer {
 public:
  CollectingConsumer(Outcome& out, size_t maxStreams) : out_(out), maxStreams_(maxStreams) {}
  bool Output(const char* data, size_t size) override {
    out_.output.append(data, size);
    return true;
  }
  Next StreamEnd(uint64_t end) override {
    out_.streamEnds.push_back(end);
    return out_.streamEnds.size() < maxStreams_ ? Next::Stream : Next::None;
  }

 private:
  Outcome& out_;
  size_t maxStreams_;
};

inline Outcome ParallelDecode(std::string_view input, const std::vector<size_t>& arrivals, size_t maxStreams,
                              units::bzip2::ParallelDecoderOptions options = {}) {
  Outcome out;
  CollectingConsumer consumer(out, maxStreams);
  units::bzip2::ParallelDecoder decoder(consumer, std::move(options));
  units::bzip2::ArrivalLog log;
  uint64_t offset = 0;
  bool ok = true;
  for (size_t size : arrivals) {
    log.Add(input.substr(offset, size));
    ok = decoder.Write(input.data() + offset, size);
    offset += size;
    if (!ok) break;
    log.Forget(decoder.Settled());
  }
  if (ok) ok = decoder.Finish();
  if (!ok && decoder.failure()) {
    out.failureCode = decoder.failure()->code;
    out.failureConsumed = decoder.failure()->consumed;
    units::bzip2::SerialFailure shown = log.Describe(*decoder.failure());
    out.received = shown.received;
    out.failingPiece = shown.piece;
    out.failingCallText = shown.fromFailingCall;
  }
  out.atStreamStart = ok && decoder.AtStreamStart();
  return out;
}

// Empty when the parallel outcome is the serial one, else what differs. On a failure,
// each side's output must be a prefix of what libbzip2 decoded: the serial loop drops
// what the failing call produced, the parallel decoder holds back a failing block.
inline std::string Compare(const Outcome& serial, const Outcome& parallel) {
  std::string diff;
  if (serial.failureCode != parallel.failureCode) {
    diff += "failure code " + std::to_string(serial.failureCode.value_or(0)) + " vs " +
            std::to_string(parallel.failureCode.value_or(0)) + "; ";
  }
  if (serial.failureConsumed != parallel.failureConsumed) {
    diff += "failed after " + std::to_string(serial.failureConsumed) + " vs " +
            std::to_string(parallel.failureConsumed) + " bytes; ";
  }
  if (serial.received != parallel.received) {
    diff += "counted " + std::to_string(serial.received) + " vs " + std::to_string(parallel.received) + " bytes; ";
  }
  if (serial.failingPiece != parallel.failingPiece) diff += "failing piece differs; ";
  if (serial.failureCode == BZ_DATA_ERROR_MAGIC && serial.failingCallText != parallel.failingCallText) {
    diff += "reply text differs; ";
  }
  if (serial.streamEnds != parallel.streamEnds) {
    diff += "stream ends differ (" + std::to_string(serial.streamEnds.size()) + " vs " +
            std::to_string(parallel.streamEnds.size()) + "); ";
  }
  if (serial.atStreamStart != parallel.atStreamStart) diff += "end state differs; ";
  if (serial.failureCode) {
    // Before a failure, the serial loop's output depends on how decoding calls fell
    // across blocks; both decoders deliver a prefix of what libbzip2 decoded.
    const std::string& all = serial.produced.empty() ? serial.output : serial.produced;
    if (parallel.output.size() > all.size() || all.compare(0, parallel.output.size(), parallel.output) != 0) {
      size_t same = 0;
      while (same < parallel.output.size() && same < all.size() && parallel.output[same] == all[same]) ++same;
      diff += "output is not a prefix of the serial output (" + std::to_string(parallel.output.size()) + " vs " +
              std::to_string(all.size()) + " bytes, equal up to " + std::to_string(same) + "); ";
    }
  } else if (serial.output != parallel.output) {
    diff += "output differs (" + std::to_string(serial.output.size()) + " vs " +
            std::to_string(parallel.output.size()) + " bytes); ";
  }
  return diff;
}

// Our own decoder over the whole input at once.
inline Outcome OwnDecode(std::string_view input, size_t maxStreams) {
  Outcome out;
  units::bzip2::StreamsOutcome result = units::bzip2::DecodeStreams(input, maxStreams, [&](const char* data, size_t size) {
    out.output.append(data, size);
    return true;
  });
  out.failureCode = result.failure;
  out.failureConsumed = result.consumed;
  out.streamEnds = result.streamEnds;
  out.atStreamStart = result.atStreamStart;
  return out;
}

// Empty when our decoder's outcome is exactly libbzip2's, else what differs: every byte
// libbzip2 wrote (also of a block it then rejects), the stream ends, and the failure with
// the input bytes taken in.
inline std::string CompareExact(const Outcome& serial, const Outcome& own) {
  std::string diff;
  if (serial.failureCode != own.failureCode) {
    diff += "failure code " + std::to_string(serial.failureCode.value_or(0)) + " vs " +
            std::to_string(own.failureCode.value_or(0)) + "; ";
  }
  if (serial.failureConsumed != own.failureConsumed) {
    diff += "failed after " + std::to_string(serial.failureConsumed) + " vs " + std::to_string(own.failureConsumed) +
            " bytes; ";
  }
  if (serial.streamEnds != own.streamEnds) diff += "stream ends differ; ";
  if (serial.atStreamStart != own.atStreamStart) diff += "end state differs; ";
  const std::string& all = serial.produced.empty() ? serial.output : serial.produced;
  // When a block's last run is cut short, libbzip2 leaves the bytes that its failing call
  // wrote (at most one 65,536-byte buffer) out of its count: then what it reports must
  // begin what we wrote, and only that call's bytes may be missing.
  const bool cutRun = serial.failureCode && all.size() < own.output.size() &&
                      own.output.size() - all.size() <= 65536 && own.output.compare(0, all.size(), all) == 0;
  if (all != own.output && !cutRun) {
    size_t same = 0;
    while (same < own.output.size() && same < all.size() && own.output[same] == all[same]) ++same;
    diff += "output differs (" + std::to_string(all.size()) + " vs " + std::to_string(own.output.size()) +
            " bytes, equal up to " + std::to_string(same) + "); ";
  }
  return diff;
}

}  // namespace bzip2_test
